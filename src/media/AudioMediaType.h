// Media-type strings: the extension rule for input files and the parser of
// linear-PCM media types ("audio/L16;rate=44100;channels=2").
#pragma once

#include <string_view>
#include <win/types.h>

// True when the last four characters of the path (the whole path when it is
// shorter) are ".mp3", ".wav" or ".rmp" in any letter case.
bool IsAcceptedExtension(std::u16string_view path);

class CAudioMediaType {
public:
    // Raises E_INVALIDARG unless the first nine characters are "audio/L16"
    // or "audio/L24" in any letter case. Parameters are taken as written:
    // no trimming, first value wins, "rate" defaults to 44,100 and
    // "channels" to 1.
    explicit CAudioMediaType(std::u16string_view mediaType);

    LONG GetSampleRate() const { return m_lSampleRate; }
    LONG GetChannelCount() const { return m_lChannelCount; }
    LONG GetBitsPerSample() const { return m_lBitsPerSample; }

private:
    LONG m_lSampleRate = 0;
    LONG m_lChannelCount = 0;
    LONG m_lBitsPerSample = 0;
};

// The test applied to the media type of an "LPCM" profile: it parses and
// gives 44,100 or 48,000 Hz, 2 channels and 16 bits per sample.
bool IsAcceptedPcmMediaType(std::u16string_view mediaType);
