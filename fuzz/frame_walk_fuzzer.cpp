// The frame walk CMp3Handler::FindSampleOffset on arbitrary file contents.
// The input starts with the walk's parameters (16 bytes, little-endian):
//   flags (1: stop at frame start), buffer blocks (2), start offset (4),
//   target samples (8, of which the low 5 bytes count, sign-extended),
//   spare (1);
// the file is the rest.
#include <algorithm>
#include <win/kernel.h>
#include <win/winerror.h>

#include "FuzzSupport.h"
#include "media/Mp3FrameHeader.h"
#include "media/Mp3Handler.h"

namespace {

// The cap on the walk's buffer, whatever the block count asks for.
constexpr uint64_t kMaxBufferBytes = 16u << 20;

struct Walk {
    bool found;
    LONGLONG samples;
    LONGLONG offset;
    bool operator==(const Walk&) const = default;
};

LONGLONG FilePointer(HANDLE file) {
    LARGE_INTEGER zero{}, now{};
    FUZZ_CHECK(SetFilePointerEx(file, zero, &now, FILE_CURRENT));
    return now.QuadPart;
}

// The walk over the whole file in memory, with the file parser's own header
// decoding: a valid header advances by its frame length, anything else by
// one byte; a frame the buffer cannot hold, or the end of the file, stops it.
// Samples count PCM bytes of every frame so far, divided by 2 when the
// frame that reaches the target is mono and by 4 otherwise.
Walk Model(const uint8_t* file, size_t size, LONGLONG target, LONGLONG start, DWORD blocks, bool stopAtFrameStart) {
    const uint64_t buffer = std::min<uint64_t>(uint64_t{blocks} * 128, kMaxBufferBytes);
    Walk none{false, 0, 0};
    if (start < 0 || buffer == 0) return none;
    uint64_t p = static_cast<uint64_t>(start);
    uint64_t total = 0;
    for (;;) {
        if (p + 4 > size) return none;
        CMp3FrameHeader h;
        if (h.Parse(file + p, 4) != S_OK) {
            ++p;
            continue;
        }
        const uint32_t length = h.GetFrameLength();
        if (length > buffer || p + length > size) return none;
        const uint32_t pcm = h.GetPcmBytesPerFrame();
        const uint64_t perSample = h.GetChannels() == 1 ? 2 : 4;
        total += pcm;
        p += length;
        const auto samples = static_cast<LONGLONG>(total / perSample);
        if (samples >= target) {
            if (stopAtFrameStart) return {true, static_cast<LONGLONG>((total - pcm) / perSample), static_cast<LONGLONG>(p - length)};
            return {true, samples, static_cast<LONGLONG>(p)};
        }
    }
}

Walk Run(HANDLE file, LONGLONG target, LONGLONG start, DWORD blocks, bool stopAtFrameStart, LONGLONG size) {
    constexpr LONGLONG kUntouched = -0x5A5A5A5A5A5ALL;
    Walk w{false, kUntouched, kUntouched};
    w.found = CMp3Handler().FindSampleOffset(file, target, start, blocks, stopAtFrameStart, w.samples, w.offset);
    if (!w.found) {
        FUZZ_CHECK(w.samples == kUntouched && w.offset == kUntouched);
        return Walk{false, 0, 0};
    }
    FUZZ_CHECK(w.offset >= start && w.offset <= size);
    FUZZ_CHECK(w.samples >= 0);
    FUZZ_CHECK(FilePointer(file) == w.offset);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvo::fuzz::ParamReader params(data, size);
    const uint8_t flags = params.Take<uint8_t>();
    const DWORD blocks = params.Take<uint16_t>();
    const LONGLONG start = static_cast<LONGLONG>(params.Take<uint32_t>());
    // Five bytes, sign-extended: up to ±2^39 samples, past every 32-bit wrap.
    const uint64_t raw = params.Take<uint64_t>();
    const LONGLONG target = static_cast<LONGLONG>(raw << 24) >> 24;
    params.Take<uint8_t>();
    const bool stopAtFrameStart = (flags & 1) != 0;

    static const std::filesystem::path path = kvo::fuzz::ScratchFile("walk.mp3");
    kvo::fuzz::WriteBytes(path, params.data(), params.size());
    const std::u16string wide = kvo::fuzz::Wide(path);
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FUZZ_CHECK(file != INVALID_HANDLE_VALUE);
    const auto fileSize = static_cast<LONGLONG>(params.size());

    const Walk w = Run(file, target, start, blocks, stopAtFrameStart, fileSize);
    FUZZ_CHECK(w == Model(params.data(), params.size(), target, start, blocks, stopAtFrameStart));
    CloseHandle(file);
    return 0;
}
