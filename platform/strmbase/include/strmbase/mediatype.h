// An owning AM_MEDIA_TYPE and the audio formats the filters speak.
#pragma once

#include <optional>
#include <win/dshow.h>

namespace kvo::strm {

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    // Deep copies; a copy that runs out of memory throws std::bad_alloc.
    explicit CMediaType(const AM_MEDIA_TYPE& mt);
    CMediaType(const CMediaType& o);
    CMediaType(CMediaType&& o) noexcept;
    CMediaType& operator=(const CMediaType& o);
    CMediaType& operator=(CMediaType&& o) noexcept;
    ~CMediaType();

    void Clear();
    // Replaces the format block with a copy of cb bytes.
    void SetFormat(const void* format, ULONG cb);
    // Every field of `partial` that is not GUID_NULL equals ours.
    bool MatchesPartial(const AM_MEDIA_TYPE* partial) const;
    bool IsComplete() const;
    // A CoTaskMemAlloc'ed copy for IEnumMediaTypes and IMediaSample; null when out of memory.
    AM_MEDIA_TYPE* Duplicate() const;
};

bool SameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);

// Linear PCM as the wave formats describe it.
struct PcmFormat {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;  // 8 (unsigned), 16, 24, 32 (signed) or 32 float
    bool isFloat = false;

    uint32_t BlockAlign() const { return uint32_t{channels} * (bitsPerSample / 8u); }
    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// MEDIATYPE_Audio, PCM or IEEE float, FORMAT_WaveFormatEx (plain or extensible).
std::optional<PcmFormat> PcmFormatOf(const AM_MEDIA_TYPE& mt);
// A plain WAVEFORMATEX type (extensible for more than two channels or 24/32-bit).
CMediaType PcmMediaType(const PcmFormat& format);

}  // namespace kvo::strm
