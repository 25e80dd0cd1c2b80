#include "media/Mp3Handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <win/kernel.h>

#include "media/Mp3FrameHeader.h"
#include "media/Mp3Tables.h"

namespace {

// Any buffer at least the largest frame (2,881 bytes) gives the same walk;
// the cap only keeps a wild block count from reserving gigabytes.
constexpr uint64_t kMaxBufferBytes = 16u << 20;

bool SeekTo(HANDLE file, LONGLONG offset) {
    LARGE_INTEGER li{};
    li.QuadPart = offset;
    return SetFilePointerEx(file, li, nullptr, FILE_BEGIN) != FALSE;
}

}  // namespace

bool CMp3Handler::FindSampleOffset(HANDLE file, LONGLONG targetSamples, LONGLONG startOffset, DWORD bufferBlocks,
                                   bool stopAtFrameStart, LONGLONG& samplesAtOffset, LONGLONG& offset) const noexcept {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(uint64_t{bufferBlocks} * 128, kMaxBufferBytes));
    if (startOffset < 0 || size == 0 || !SeekTo(file, startOffset)) return false;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer) return false;

    size_t pos = 0;    // the byte being decoded
    size_t avail = 0;  // bytes from pos to the end of the data read
    // Moves what is left to the front and reads into the free space.
    auto refill = [&]() {
        std::memmove(buffer.get(), buffer.get() + pos, avail);
        pos = 0;
        DWORD got = 0;
        if (avail >= size || !ReadFile(file, buffer.get() + avail, static_cast<DWORD>(size - avail), &got, nullptr) ||
            got == 0)
            return false;
        avail += got;
        return true;
    };
    if (!refill()) return false;

    LONGLONG filePosition = startOffset;
    ULONGLONG pcmTotal = 0;
    for (;;) {
        if (avail < 4) {
            if (!refill()) return false;
            continue;
        }
        CMp3FrameHeader h;
        if (h.Parse(buffer.get() + pos, avail) != S_OK) {
            ++pos;
            --avail;
            ++filePosition;
            // Search for the next sync among the bytes that have 3 more behind them.
            for (;;) {
                const BYTE* data = buffer.get() + pos;
                size_t i = 0;
                while (i + 3 < avail && !(data[i] == 0xFF && Mp3Tables::IsSyncByte(data[i + 1]))) ++i;
                pos += i;
                avail -= i;
                filePosition += static_cast<LONGLONG>(i);
                if (avail > 3) break;
                if (!refill()) return false;
            }
            continue;
        }
        const uint32_t frameLength = h.GetFrameLength();
        const uint32_t pcmBytesPerFrame = h.GetPcmBytesPerFrame();
        if (frameLength > avail) {
            if (!refill()) return false;
            continue;
        }
        pcmTotal += pcmBytesPerFrame;
        filePosition += frameLength;
        const unsigned bytesPerSample = h.GetChannels() == 1 ? 2 : 4;
        const auto samples = static_cast<LONGLONG>(pcmTotal / bytesPerSample);
        if (samples >= targetSamples) {
            buffer.reset();
            LONGLONG at, before;
            if (stopAtFrameStart) {
                at = filePosition - frameLength;
                before = static_cast<LONGLONG>((pcmTotal - pcmBytesPerFrame) / bytesPerSample);
            } else {
                at = filePosition;
                before = samples;
            }
            if (!SeekTo(file, at)) return false;
            offset = at;
            samplesAtOffset = before;
            return true;
        }
        pos += frameLength;
        avail -= frameLength;
    }
}
