// CMp3FileInfo::Open and the whole-file scan on arbitrary file contents.
#include <win/winerror.h>

#include "FuzzSupport.h"
#include "media/Mp3FileInfo.h"

namespace {

// Every accessor of an unopened object refuses with E_FAIL.
void CheckUnopened(CMp3FileInfo& info) {
    try {
        info.GetFirstFrameOffset();
        FUZZ_CHECK(!"an unopened object answered");
    } catch (HRESULT hr) {
        FUZZ_CHECK(hr == E_FAIL);
    }
    try {
        info.GetDurationMs();
        FUZZ_CHECK(!"an unopened object scanned");
    } catch (HRESULT hr) {
        FUZZ_CHECK(hr == E_FAIL);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::u16string path = kvo::fuzz::Wide(kvo::fuzz::ScratchFile("input.mp3"));
    kvo::fuzz::WriteBytes(kvo::fuzz::ScratchFile("input.mp3"), data, size);

    CMp3FileInfo info;
    try {
        info.Open(path);
    } catch (HRESULT hr) {
        FUZZ_CHECK(hr == E_FAIL || hr == E_INVALIDARG || hr == E_UNEXPECTED);
        CheckUnopened(info);
        return 0;
    }

    FUZZ_CHECK(info.GetFileSize() == size);
    FUZZ_CHECK(!(info.IsWave() && info.IsRiffMp3()));
    FUZZ_CHECK(!info.HasFixedId3Tag() || info.HasId3v2Tag());
    FUZZ_CHECK(info.HasId3v2Tag() || info.GetDataOffset() == 0);
    FUZZ_CHECK(!info.HasId3v1Tag() || size >= 128);
    FUZZ_CHECK(info.GetFirstFrameOffset() >= info.GetDataOffset());
    // The first frame was found whole inside the file, with bytes behind it.
    const CMp3FrameHeader& first = info.GetFirstFrame();
    FUZZ_CHECK(first.IsValid());
    FUZZ_CHECK(uint64_t{info.GetFirstFrameOffset()} + first.GetFrameLength() + 4 < size);
    FUZZ_CHECK(first.GetFrameLength() > 0);
    FUZZ_CHECK(first.GetSampleRate() > 0 && first.GetBitrate() > 0);
    FUZZ_CHECK(first.GetChannels() == 1 || first.GetChannels() == 2);

    const LONG duration = info.GetDurationMs();
    const DWORD frames = info.GetFrameCount();
    const DWORD bitrate = info.GetAverageBitrate();
    if (size >= CMp3FileInfo::kScanLimit) {
        FUZZ_CHECK(duration == -1);
    } else if (frames == 0) {
        FUZZ_CHECK(duration == -1 && bitrate == 0 && !info.IsVbr());
    } else {
        // No frame is shorter than 384 samples at 48 kHz (8 ms).
        FUZZ_CHECK(duration >= 8);
        FUZZ_CHECK(bitrate > 0);
        FUZZ_CHECK(uint64_t{frames} <= size);
        FUZZ_CHECK(!info.IsVbr() || frames >= 2);
    }
    // The scan is a pure function of the file: a second object agrees.
    CMp3FileInfo again;
    again.Open(path);
    FUZZ_CHECK(again.GetDurationMs() == duration);
    FUZZ_CHECK(again.GetFrameCount() == frames);
    return 0;
}
