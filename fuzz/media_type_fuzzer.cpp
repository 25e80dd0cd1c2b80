// The media-type parser CAudioMediaType, IsAcceptedPcmMediaType and the
// extension rule on arbitrary UTF-16 text. The first byte chooses how the
// rest becomes text: even, UTF-16 little-endian; odd, one byte a character.
#include <win/winerror.h>

#include "FuzzSupport.h"
#include "media/AudioMediaType.h"
#include "media/ProfileVocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::u16string text = (data[0] & 1) ? kvo::fuzz::Widened(data + 1, size - 1) : kvo::fuzz::Utf16Le(data + 1, size - 1);

    bool parsed = false;
    LONG rate = 0, channels = 0, bits = 0;
    try {
        const CAudioMediaType type(text);
        parsed = true;
        rate = type.GetSampleRate();
        channels = type.GetChannelCount();
        bits = type.GetBitsPerSample();
    } catch (HRESULT hr) {
        FUZZ_CHECK(hr == E_INVALIDARG);
    }
    if (parsed) {
        FUZZ_CHECK(bits == 16 || bits == 24);
        FUZZ_CHECK(text.size() >= 9);
    }

    const bool accepted = IsAcceptedPcmMediaType(text);
    FUZZ_CHECK(accepted == (parsed && (rate == 44100 || rate == 48000) && channels == 2 && bits == 16));
    // The two media types of the LPCM profiles are always accepted; a later
    // value of a parameter never overrides the first.
    if (text == kMediaTypeL16Rate44100 || text == kMediaTypeL16Rate48000) FUZZ_CHECK(accepted);
    if (accepted) {
        FUZZ_CHECK(IsAcceptedPcmMediaType(text + u";channels=1"));
        FUZZ_CHECK(!IsMpegMediaType(text));
    }

    const bool extension = IsAcceptedExtension(text);
    if (extension) FUZZ_CHECK(text.size() >= 4);
    FUZZ_CHECK(IsAcceptedExtension(text + u".MP3"));
    FUZZ_CHECK(IsAcceptedExtension(text + u".rMp"));
    FUZZ_CHECK(!IsAcceptedExtension(text + u".mp4"));
    return 0;
}
