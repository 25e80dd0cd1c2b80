/*
 * Owns the format block that an AM_MEDIA_TYPE points to and translates between such types and
 * PcmFormat. Each constructor starts from an all-zero structure, so the destructor and Clear can
 * free an object that was never filled. Moves transfer the raw bytes and zero the source, which
 * leaves one owner for what the structure points to. PcmFormatOf and PcmMediaType are
 * counterparts: what the second builds is read back by the first, provided the format lies within
 * the limits checked there.
 */
#include <strmbase/mediatype.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kvo::strm {

CMediaType::CMediaType() { std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE)); }

CMediaType::CMediaType(const AM_MEDIA_TYPE& mt) : CMediaType() {
    // The delegated constructor has already finished, so this throw runs the destructor on the
    // object.
    if (FAILED(CopyMediaType(this, &mt))) throw std::bad_alloc();
}

CMediaType::CMediaType(const CMediaType& o) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(o)) {}

CMediaType::CMediaType(CMediaType&& o) noexcept : CMediaType() {
    std::memcpy(static_cast<AM_MEDIA_TYPE*>(this), static_cast<AM_MEDIA_TYPE*>(&o), sizeof(AM_MEDIA_TYPE));
    std::memset(static_cast<AM_MEDIA_TYPE*>(&o), 0, sizeof(AM_MEDIA_TYPE));
}

CMediaType& CMediaType::operator=(const CMediaType& o) {
    if (this != &o) {
        // Copying before anything is released means that a std::bad_alloc leaves the target with
        // its old value.
        CMediaType copy(o);
        *this = std::move(copy);
    }
    return *this;
}

CMediaType& CMediaType::operator=(CMediaType&& o) noexcept {
    if (this != &o) {
        // The old block has to go before the bytes are overwritten, or its pointer is lost.
        // Zeroing the source afterwards keeps its destructor from freeing the same block again.
        Clear();
        std::memcpy(static_cast<AM_MEDIA_TYPE*>(this), static_cast<AM_MEDIA_TYPE*>(&o), sizeof(AM_MEDIA_TYPE));
        std::memset(static_cast<AM_MEDIA_TYPE*>(&o), 0, sizeof(AM_MEDIA_TYPE));
    }
    return *this;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

void CMediaType::Clear() {
    FreeMediaType(*this);
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
}

// The new block is filled before the old one is freed, so a throw leaves the type unchanged and
// format may even point into the current block. With cb 0 the block becomes null and format is not
// read. formattype stays as it was; the caller sets it.
void CMediaType::SetFormat(const void* format, ULONG cb) {
    BYTE* block = nullptr;
    if (cb != 0) {
        block = static_cast<BYTE*>(CoTaskMemAlloc(cb));
        if (!block) throw std::bad_alloc();
        std::memcpy(block, format, cb);
    }
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = cb;
}

// The format block counts only when partial names a format type and that type agrees; an empty
// block in partial then accepts whatever ours holds.
bool CMediaType::MatchesPartial(const AM_MEDIA_TYPE* partial) const {
    if (!partial) return true;
    if (partial->majortype != GUID_NULL && partial->majortype != majortype) return false;
    if (partial->subtype != GUID_NULL && partial->subtype != subtype) return false;
    if (partial->formattype != GUID_NULL) {
        if (partial->formattype != formattype) return false;
        if (partial->cbFormat != 0 &&
            (partial->cbFormat != cbFormat || std::memcmp(partial->pbFormat, pbFormat, cbFormat) != 0))
            return false;
    }
    return true;
}

bool CMediaType::IsComplete() const {
    return majortype != GUID_NULL && subtype != GUID_NULL && formattype != GUID_NULL;
}

AM_MEDIA_TYPE* CMediaType::Duplicate() const { return CreateMediaType(this); }

bool SameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
    return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
           a.cbFormat == b.cbFormat && (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

std::optional<PcmFormat> PcmFormatOf(const AM_MEDIA_TYPE& mt) {
    if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return std::nullopt;
    // The 16 bytes before cbSize are enough, which admits plain PCM blocks that end without that
    // field.
    if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX) - sizeof(WORD)) return std::nullopt;
    WAVEFORMATEX wfx{};
    std::memcpy(&wfx, mt.pbFormat, std::min<size_t>(sizeof wfx, mt.cbFormat));
    if (mt.cbFormat < sizeof wfx) wfx.cbSize = 0;
    bool isFloat;
    if (wfx.wFormatTag == WAVE_FORMAT_PCM) {
        isFloat = false;
    } else if (wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        isFloat = true;
    } else if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE)) {
        WAVEFORMATEXTENSIBLE ext;
        std::memcpy(&ext, mt.pbFormat, sizeof ext);
        if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) isFloat = false;
        else if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) isFloat = true;
        else return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Subtype and wave tag must agree: a float tag under MEDIASUBTYPE_PCM is refused.
    if (mt.subtype != (isFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM)) return std::nullopt;
    // wBitsPerSample is the container size. An extensible block's valid bits are not consulted, so
    // 24 valid bits in a 32-bit container come out as 32.
    PcmFormat f{wfx.nSamplesPerSec, wfx.nChannels, wfx.wBitsPerSample, isFloat};
    const bool bitsOk = isFloat ? f.bitsPerSample == 32
                                : (f.bitsPerSample == 8 || f.bitsPerSample == 16 || f.bitsPerSample == 24 || f.bitsPerSample == 32);
    if (!bitsOk || f.channels == 0 || f.channels > 8 || f.sampleRate < 1000 || f.sampleRate > 384000) return std::nullopt;
    // Rejects padded layouts: two channels of 24 bits must give 6 bytes, not 8.
    if (wfx.nBlockAlign != f.BlockAlign()) return std::nullopt;
    return f;
}

CMediaType PcmMediaType(const PcmFormat& f) {
    CMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = f.isFloat ? MEDIASUBTYPE_IEEE_FLOAT : MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = f.BlockAlign();
    WAVEFORMATEXTENSIBLE ext{};
    WAVEFORMATEX& wfx = ext.Format;
    wfx.wFormatTag = f.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    wfx.nChannels = f.channels;
    wfx.nSamplesPerSec = f.sampleRate;
    wfx.nBlockAlign = static_cast<WORD>(f.BlockAlign());
    wfx.nAvgBytesPerSec = f.sampleRate * f.BlockAlign();
    wfx.wBitsPerSample = f.bitsPerSample;
    // 32-bit float lands here too, even in mono, so its plain tag set above gets replaced. For
    // 16-bit stereo at 44100 Hz the plain form stays, with 4-byte blocks and 176400 bytes per
    // second.
    const bool extensible = f.channels > 2 || f.bitsPerSample > 16;
    if (extensible) {
        wfx.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        // cbSize counts only the bytes beyond WAVEFORMATEX: 40 - 18 = 22.
        wfx.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        ext.Samples.wValidBitsPerSample = f.bitsPerSample;
        ext.SubFormat = f.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
        mt.SetFormat(&ext, sizeof ext);
    } else {
        mt.SetFormat(&wfx, sizeof wfx);
    }
    return mt;
}

}  // namespace kvo::strm
