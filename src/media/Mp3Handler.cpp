#include "media/Mp3Handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <win/kernel.h>

#include "media/Mp3Tables.h"

namespace {

// Any buffer at least the largest frame (2,881 bytes) gives the same walk;
// the cap only keeps a wild block count from reserving gigabytes.
constexpr uint64_t kMaxBufferBytes = 16u << 20;

// The working record of one decode, filled in place in the buffer.
struct FrameRecord {
    uint32_t frameLength;
    uint32_t pcmBytesPerFrame;
    bool mono;
};

bool DecodeFrame(const BYTE* p, FrameRecord& r) {
    const BYTE b1 = p[1], b2 = p[2];
    if (p[0] != 0xFF || !Mp3Tables::IsSyncByte(b1)) return false;
    const unsigned version = (b1 >> 3) & 1, layer = (b1 >> 1) & 3;
    const unsigned bitrateIndex = b2 >> 4, rateIndex = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
    if (layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    Mp3Tables::Geometry g{};
    // Reserved versions have no geometry: they are no frame here either.
    if (!Mp3Tables::GeometryOf(b1, g)) return false;
    const uint32_t bitrate = Mp3Tables::kBitrateKbps[version * 4 + layer][bitrateIndex] * 1000u;
    const uint32_t sampleRate = (b1 & 0xF0) == 0xE0 ? Mp3Tables::kSampleRateMpeg25[rateIndex]
                                : version         ? Mp3Tables::kSampleRateMpeg1[rateIndex]
                                                  : Mp3Tables::kSampleRateMpeg2[rateIndex];
    r.mono = (p[3] >> 6) == 3;
    r.frameLength = Mp3Tables::FrameLength(g, bitrate, sampleRate, padding);
    r.pcmBytesPerFrame = g.samplesPerFrame * 2 * (r.mono ? 1 : 2);
    return true;
}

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
        FrameRecord r{};
        if (avail < 4) {
            if (!refill()) return false;
            continue;
        }
        if (!DecodeFrame(buffer.get() + pos, r)) {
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
        if (r.frameLength > avail) {
            if (!refill()) return false;
            continue;
        }
        pcmTotal += r.pcmBytesPerFrame;
        filePosition += r.frameLength;
        const unsigned bytesPerSample = r.mono ? 2 : 4;
        const auto samples = static_cast<LONGLONG>(pcmTotal / bytesPerSample);
        if (samples >= targetSamples) {
            buffer.reset();
            LONGLONG at, before;
            if (stopAtFrameStart) {
                at = filePosition - r.frameLength;
                before = static_cast<LONGLONG>((pcmTotal - r.pcmBytesPerFrame) / bytesPerSample);
            } else {
                at = filePosition;
                before = samples;
            }
            if (!SeekTo(file, at)) return false;
            offset = at;
            samplesAtOffset = before;
            return true;
        }
        pos += r.frameLength;
        avail -= r.frameLength;
    }
}
