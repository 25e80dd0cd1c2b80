// The "MPEG-I Stream Splitter": pulls an MPEG audio stream from a source's
// IAsyncReader, cuts it into frames on its one streaming thread, stamps each
// frame with its time and pushes it out of its "Audio" pin. It accepts only
// a stream that starts with its first frame as the file analysis finds it
// (one the next frame confirms), or with an ID3v2 tag and then that frame.
//
// The stream is walked once, lazily: a seek walks as far as its target, a
// duration to the end, and each carries the same walk further, so a stream
// played from the start reads only what it plays.
//
// Every frame the walk finds keeps its place on the time line, but only a
// trusted frame reaches the decoder: one that the next frame follows
// directly, or that directly follows a trusted frame, or that ends the
// stream. A lone header found by resynchronising inside junk or damage is
// sent without its bytes, so it becomes silence of its own length instead
// of noise decoded from garbage.
//
// Seeking starts the stream a few frames before the target, so that a Layer
// III decoder has its bit reservoir and overlap filled again by the time it
// reaches the target; the new segment starts at the target, so downstream
// drops the samples before it and the first sample it keeps is the one at
// the target time.
//
// An encoder's tag frame at the start (Xing, Info, VBRI) is no audio and is
// never sent. Where its LAME extension gives the encoder's delay and
// padding, the time line is the music's: time 0 is the first sample the
// encoder was given (the decoder's own delay counted in), what comes before
// is pre-roll, and the segment stops after the last one.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <strmbase/filter.h>
#include <strmbase/mpeginfotag.h>
#include "framewalker.h"
#include "graphclasses.h"

namespace kvo::graph {
namespace {

using strm::CMediaType;
using strm::MpegHeader;

constexpr int kIndexStride = 64;  // frames between two entries of the seek index
constexpr int64_t kFirstFrameProbe = 64 * 1024;  // as much as the analysis searches for the first frame

struct IndexEntry {
    int64_t pos;
    int64_t fine;
};

class CMpegSplitter;

class CSplitterInputPin final : public strm::CBasePin {
public:
    explicit CSplitterInputPin(CMpegSplitter* filter);
    HRESULT CheckMediaType(const CMediaType& mt) override;

protected:
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT CompleteConnect(IPin* pin) override;
    void BreakConnect() override;

private:
    CMpegSplitter* splitter_;
};

class CSplitterOutputPin final : public strm::CBaseOutputPin {
public:
    explicit CSplitterOutputPin(CMpegSplitter* filter);
    HRESULT GetMediaType(int index, CMediaType& mt) override;
    HRESULT CheckMediaType(const CMediaType& mt) override;

protected:
    HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES& request) override {
        request.cBuffers = std::max<LONG>(request.cBuffers, 8);
        request.cbBuffer = std::max<LONG>(request.cbBuffer, 4096);  // the largest frame is 2,881 bytes
        return S_OK;
    }

private:
    CMpegSplitter* splitter_;
};

class CMpegSplitter final : public strm::CBaseFilter, public IMediaSeeking {
public:
    KVO_STRM_IUNKNOWN

    CMpegSplitter() : CBaseFilter(CLSID_MPEG1Splitter), input_(this), output_(this) {}

    int GetPinCount() override { return input_.IsConnected() && hasStream_ ? 2 : 1; }
    strm::CBasePin* GetPin(int index) override {
        if (index == 0) return &input_;
        if (index == 1 && GetPinCount() == 2) return &output_;
        return nullptr;
    }

    // --- IMediaSeeking
    // Without a stream there is nothing to seek: the graph then leaves this filter out.
    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pCapabilities) override {
        if (!pCapabilities) return E_POINTER;
        std::lock_guard guard(stateLock_);
        *pCapabilities = hasStream_ ? kCapabilities : 0;
        return hasStream_ ? S_OK : VFW_E_NOT_CONNECTED;
    }
    HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* pCapabilities) override {
        if (!pCapabilities) return E_POINTER;
        const DWORD asked = *pCapabilities;
        *pCapabilities &= kCapabilities;
        if (*pCapabilities == asked) return S_OK;
        return *pCapabilities ? S_FALSE : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* pFormat) override {
        if (!pFormat) return E_POINTER;
        return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* pFormat) override { return GetTimeFormat(pFormat); }
    HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* pFormat) override {
        if (!pFormat) return E_POINTER;
        *pFormat = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* pFormat) override {
        if (!pFormat) return E_POINTER;
        return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* pFormat) override {
        if (!pFormat) return E_POINTER;
        return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* pDuration) override {
        if (!pDuration) return E_POINTER;
        *pDuration = 0;
        std::lock_guard guard(stateLock_);
        if (!hasStream_) return VFW_E_NOT_CONNECTED;
        // The tag's own count of frames gives the music's length without a walk.
        if (endFine_ < 0) {
            HRESULT hr = EnsureIndex();
            if (FAILED(hr)) return hr;
        }
        *pDuration = TimeOfFineRoundedUp(std::max<int64_t>(MusicEndFine() - originFine_, 0));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) override {
        if (!pStop) return E_POINTER;
        std::lock_guard guard(stateLock_);
        if (stop_ != MAX_TIME) {
            *pStop = stop_;
            return S_OK;
        }
        return GetDuration(pStop);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* pCurrent) override {
        if (!pCurrent) return E_POINTER;
        std::lock_guard guard(stateLock_);
        if (!hasStream_) return VFW_E_NOT_CONNECTED;
        *pCurrent = std::max(start_, delivered_.load(std::memory_order_acquire));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                const GUID* pSourceFormat) override {
        if (!pTarget) return E_POINTER;
        auto isMediaTime = [](const GUID* f) { return !f || *f == TIME_FORMAT_MEDIA_TIME; };
        if (!isMediaTime(pTargetFormat) || !isMediaTime(pSourceFormat)) return E_INVALIDARG;
        *pTarget = Source;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) override;
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override {
        if (pCurrent) {
            HRESULT hr = GetCurrentPosition(pCurrent);
            if (FAILED(hr)) return hr;
        }
        if (pStop) return GetStopPosition(pStop);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override {
        if (pEarliest) *pEarliest = 0;
        if (pLatest) return GetDuration(pLatest);
        return S_OK;
    }
    // Without a clock in this graph every rate plays as fast as it is read: only 1.0 means anything.
    HRESULT STDMETHODCALLTYPE SetRate(double dRate) override { return dRate == 1.0 ? S_OK : E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) override {
        if (!pdRate) return E_POINTER;
        *pdRate = 1.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) override {
        if (!pllPreroll) return E_POINTER;
        *pllPreroll = 0;
        return S_OK;
    }

    // --- used by the pins, with the state lock held
    HRESULT OpenStream(IAsyncReader* reader);
    void CloseStream();
    const CMediaType& OutputType() const { return outputType_; }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == IID_IMediaSeeking) return static_cast<IMediaSeeking*>(this);
        return CBaseFilter::GetInterface(riid);
    }
    HRESULT OnStartStreaming() override { return StartThread(); }
    void OnStopStreaming() override { StopThread(); }

private:
    ~CMpegSplitter() override { StopThread(); }

    static constexpr DWORD kCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                           AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                           AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

    // The walk of the stream goes only as far as a question needs: up to the
    // first index entry past target (in fine units × UNITS), or to the end.
    HRESULT ExtendIndex(__int128 target);
    HRESULT EnsureIndex() { return ExtendIndex(static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1)); }
    // Where the music ends on the stream's own count of fine units: the
    // tag's end, or the stream's when the walk ended first.
    int64_t MusicEndFine() const {
        if (!indexed_) return endFine_;
        return std::min(endFine_ < 0 ? totalFine_ - trailingFine_ : endFine_, totalFine_);
    }
    // A stream position in fine units on the time line the graph sees.
    REFERENCE_TIME TimeOfStreamFine(int64_t fine) const { return TimeOfFine(fine - originFine_); }
    // Where streaming for a segment starting at t begins: a few frames before
    // the frame holding t. S_FALSE when t lies at or past the end.
    HRESULT FindStart(REFERENCE_TIME t, int64_t& pos, int64_t& fine);
    HRESULT StartThread();
    void StopThread();
    void Stream(int64_t pos, int64_t fine, REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop);

    CSplitterInputPin input_;
    CSplitterOutputPin output_;

    kvo::ComPtr<IAsyncReader> reader_;
    bool hasStream_ = false;
    int64_t total_ = 0;        // bytes in the source's stream
    int64_t streamStart_ = 0;  // the first frame, after an ID3v2 tag
    int64_t streamEnd_ = 0;    // last position a frame may start at
    MpegHeader first_;
    CMediaType outputType_;
    // The music on the stream's count of fine units: where its first sample
    // lies (after the encoder's and the decoder's delay) and where it ends
    // (-1: at the end of the stream).
    int64_t originFine_ = 0;
    int64_t endFine_ = -1;
    int64_t trailingFine_ = 0;  // padding to cut where the tag does not count the frames

    // The seek index, built by one walk that each question carries further:
    // walked_ is where it goes on, at walkedFine_ after walkedFrames_ frames.
    bool indexed_ = false;  // the walk reached the end
    std::vector<IndexEntry> index_;
    int64_t walked_ = 0;
    int64_t walkedFine_ = 0;
    int64_t walkedFrames_ = 0;
    int64_t totalFine_ = 0;

    REFERENCE_TIME start_ = 0;
    REFERENCE_TIME stop_ = MAX_TIME;
    std::atomic<REFERENCE_TIME> delivered_{0};

    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
};

// --- pins

CSplitterInputPin::CSplitterInputPin(CMpegSplitter* filter)
    : CBasePin(filter, u"Input", PINDIR_INPUT), splitter_(filter) {}

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType& mt) {
    if (mt.majortype != MEDIATYPE_Stream) return S_FALSE;
    if (mt.subtype == MEDIASUBTYPE_MPEG1Audio || mt.subtype == GUID_NULL || mt.subtype == MEDIASUBTYPE_MPEG1Packet ||
        mt.subtype == MEDIASUBTYPE_MPEG1Payload)
        return S_OK;
    return S_FALSE;
}

HRESULT CSplitterInputPin::CheckConnect(IPin* pin) {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) return hr;
    kvo::ComPtr<IAsyncReader> reader;
    return SUCCEEDED(pin->QueryInterface(IID_IAsyncReader, reader.put_void())) ? S_OK : VFW_E_NO_TRANSPORT;
}

HRESULT CSplitterInputPin::CompleteConnect(IPin* pin) {
    kvo::ComPtr<IAsyncReader> reader;
    HRESULT hr = pin->QueryInterface(IID_IAsyncReader, reader.put_void());
    if (FAILED(hr)) return VFW_E_NO_TRANSPORT;
    return splitter_->OpenStream(reader.get());
}

void CSplitterInputPin::BreakConnect() { splitter_->CloseStream(); }

CSplitterOutputPin::CSplitterOutputPin(CMpegSplitter* filter) : CBaseOutputPin(filter, u"Audio"), splitter_(filter) {}

HRESULT CSplitterOutputPin::GetMediaType(int index, CMediaType& mt) {
    if (index != 0 || splitter_->OutputType().majortype == GUID_NULL) return VFW_S_NO_MORE_ITEMS;
    mt = splitter_->OutputType();
    return S_OK;
}

HRESULT CSplitterOutputPin::CheckMediaType(const CMediaType& mt) {
    const CMediaType& own = splitter_->OutputType();
    if (own.majortype == GUID_NULL) return VFW_E_NOT_CONNECTED;
    return strm::SameMediaType(mt, own) ? S_OK : S_FALSE;
}

// --- stream analysis

CMediaType MpegAudioType(const MpegHeader& h) {
    CMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.bFixedSizeSamples = FALSE;
    mt.lSampleSize = 0;
    WAVEFORMATEX wfx{};
    wfx.nChannels = h.channels;
    wfx.nSamplesPerSec = h.sampleRate;
    wfx.nAvgBytesPerSec = h.bitrate / 8;
    wfx.wBitsPerSample = 0;
    static const WORD kModes[4] = {ACM_MPEG_STEREO, ACM_MPEG_JOINTSTEREO, ACM_MPEG_DUALCHANNEL, ACM_MPEG_SINGLECHANNEL};
    if (h.layer == 3) {
        mt.subtype = MEDIASUBTYPE_MP3;
        MPEGLAYER3WAVEFORMAT f{};
        f.wfx = wfx;
        f.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
        f.wfx.nBlockAlign = 1;
        f.wfx.cbSize = sizeof f - sizeof(WAVEFORMATEX);
        f.wID = MPEGLAYER3_ID_MPEG;
        f.fdwFlags = MPEGLAYER3_FLAG_PADDING_ISO;
        f.nBlockSize = static_cast<WORD>(h.frameBytes);
        f.nFramesPerBlock = 1;
        f.nCodecDelay = 0;
        mt.SetFormat(&f, sizeof f);
    } else {
        mt.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
        MPEG1WAVEFORMAT f{};
        f.wfx = wfx;
        f.wfx.wFormatTag = WAVE_FORMAT_MPEG;
        f.wfx.nBlockAlign = static_cast<WORD>(h.frameBytes);
        f.wfx.cbSize = sizeof f - sizeof(WAVEFORMATEX);
        f.fwHeadLayer = h.layer == 1 ? ACM_MPEG_LAYER1 : ACM_MPEG_LAYER2;
        f.dwHeadBitrate = h.bitrate;
        f.fwHeadMode = kModes[h.channelMode];
        f.fwHeadModeExt = static_cast<WORD>(1u << h.modeExtension);
        f.wHeadEmphasis = static_cast<WORD>(h.emphasis + 1);
        f.fwHeadFlags = static_cast<WORD>((h.privateBit ? ACM_MPEG_PRIVATEBIT : 0) | (h.copyright ? ACM_MPEG_COPYRIGHT : 0) |
                                          (h.original ? ACM_MPEG_ORIGINALHOME : 0) | (h.crc ? ACM_MPEG_PROTECTIONBIT : 0) |
                                          (h.version == 1 ? ACM_MPEG_ID_MPEG1 : 0));
        mt.SetFormat(&f, sizeof f);
    }
    return mt;
}

HRESULT CMpegSplitter::OpenStream(IAsyncReader* reader) {
    LONGLONG total = 0, available = 0;
    HRESULT hr = reader->Length(&total, &available);
    if (FAILED(hr)) return hr;
    uint8_t probe[10] = {};
    const LONG head = static_cast<LONG>(std::min<LONGLONG>(total, sizeof probe));
    if (head < 4) return VFW_E_UNSUPPORTED_STREAM;
    hr = reader->SyncRead(0, head, probe);
    if (FAILED(hr)) return hr;
    int64_t start = strm::Id3v2Size(probe, static_cast<size_t>(head));
    if (start + 4 > total) return VFW_E_UNSUPPORTED_STREAM;
    // The stream must start with its first frame as the analysis finds it:
    // a header that junk holds by chance is no start.
    std::vector<uint8_t> first;
    try {
        first.resize(static_cast<size_t>(std::min<int64_t>(kFirstFrameProbe, total - start)));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    hr = reader->SyncRead(start, static_cast<LONG>(first.size()), first.data());
    if (FAILED(hr)) return hr;
    MpegHeader h;
    // A RIFF container, or anything else that does not start with a frame, is not ours.
    if (!strm::DecodeMpegHeader(first.data(), h)) return VFW_E_UNSUPPORTED_STREAM;
    MpegHeader confirmed;
    const ptrdiff_t at = strm::FindFirstFrame(first.data(), first.size(), &confirmed);
    if (at > 0) return VFW_E_UNSUPPORTED_STREAM;
    if (at == 0) h = confirmed;

    auto read = [](void* r, int64_t pos, uint8_t* buffer, uint32_t len) -> HRESULT {
        return static_cast<IAsyncReader*>(r)->SyncRead(pos, static_cast<LONG>(len), buffer);
    };
    int64_t tagsStart = total;
    hr = strm::TrailingTagsStart(total, start, read, reader, tagsStart);
    if (FAILED(hr)) return hr;
    const int64_t end = tagsStart - 1;
    int64_t origin = 0, musicEnd = -1, trailing = 0;
    strm::MpegInfoTag tag;
    if (start + h.frameBytes <= end && strm::ParseMpegInfoTag(first.data(), first.size(), h, tag)) {
        const int64_t tagStart = start;
        start += h.frameBytes;
        if (tag.gapless) {
            const int64_t unit = kFineUnitsPerSecond / h.sampleRate;
            origin = (int64_t{tag.encoderDelay} + strm::kLayer3DecoderDelay) * unit;
            // The padding is cut only at the end of the stream the encoder
            // wrote: where another frame follows it (spliced, appended
            // audio), everything is kept.
            bool asWritten = true;
            const int64_t written = tagStart + tag.bytes;
            if (tag.bytes > h.frameBytes && written <= end && written + 4 <= total) {
                uint8_t next[4] = {};
                hr = reader->SyncRead(written, 4, next);
                if (FAILED(hr)) return hr;
                MpegHeader following;
                asWritten = !strm::DecodeMpegHeader(next, following);
            }
            const int64_t samples = int64_t{tag.frames} * h.samples;
            if (asWritten && tag.frames != 0)
                musicEnd = std::max<int64_t>(samples - tag.encoderPadding + strm::kLayer3DecoderDelay, origin / unit) * unit;
            else if (asWritten)
                trailing = (int64_t{tag.encoderPadding} - strm::kLayer3DecoderDelay) * unit;
        }
    }
    try {
        outputType_ = MpegAudioType(h);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    reader_ = kvo::ComPtr<IAsyncReader>(reader);
    total_ = total;
    streamStart_ = start;
    streamEnd_ = end;
    first_ = h;
    originFine_ = origin;
    endFine_ = musicEnd;
    trailingFine_ = trailing;
    hasStream_ = true;
    indexed_ = false;
    index_.clear();
    walked_ = start;
    walkedFine_ = 0;
    walkedFrames_ = 0;
    totalFine_ = 0;
    start_ = 0;
    stop_ = MAX_TIME;
    return S_OK;
}

void CMpegSplitter::CloseStream() {
    // The "Audio" pin goes with the stream: break its connection on both sides.
    if (output_.IsConnected()) {
        if (IPin* peer = output_.ConnectedPin()) peer->Disconnect();
        output_.Disconnect();
    }
    reader_.reset();
    hasStream_ = false;
    indexed_ = false;
    index_.clear();
    walked_ = walkedFine_ = walkedFrames_ = 0;
    outputType_.Clear();
}

HRESULT CMpegSplitter::ExtendIndex(__int128 target) {
    if (!hasStream_) return VFW_E_NOT_CONNECTED;
    CFrameWalker walker(reader_.get(), total_, streamEnd_);
    walker.SeekTo(walked_);
    while (!indexed_ && (index_.empty() || static_cast<__int128>(index_.back().fine) * UNITS <= target)) {
        MpegHeader h;
        int64_t pos = 0;
        HRESULT hr = walker.Next(h, pos);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) {
            totalFine_ = walkedFine_;
            indexed_ = true;
            break;
        }
        try {
            if (walkedFrames_ % kIndexStride == 0) index_.push_back(IndexEntry{pos, walkedFine_});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        walkedFine_ += FrameFineUnits(h);
        ++walkedFrames_;
        walked_ = pos + h.frameBytes;
    }
    return S_OK;
}

HRESULT CMpegSplitter::FindStart(REFERENCE_TIME t, int64_t& pos, int64_t& fine) {
    pos = streamStart_;
    fine = 0;
    if (t <= 0) return S_OK;  // the frames before the music are its pre-roll
    // t in the stream's fine units × UNITS
    const __int128 target = static_cast<__int128>(t) * kFineUnitsPerSecond + static_cast<__int128>(originFine_) * UNITS;
    HRESULT hr = ExtendIndex(target);
    if (FAILED(hr)) return hr;
    auto fineAtOrBefore = [&](const IndexEntry& e) { return static_cast<__int128>(e.fine) * UNITS <= target; };
    size_t e = 0;
    while (e + 1 < index_.size() && fineAtOrBefore(index_[e + 1])) ++e;
    if (e > 0) --e;  // an entry's worth of frames behind, for the pre-roll

    struct Recent {
        int64_t pos;
        int64_t fine;
        uint32_t payload;
    };
    std::vector<Recent> recent;
    recent.reserve(2 * kIndexStride + 2);
    CFrameWalker walker(reader_.get(), total_, streamEnd_);
    walker.SeekTo(index_.empty() ? streamStart_ : index_[e].pos);
    int64_t f = index_.empty() ? 0 : index_[e].fine;
    uint32_t reservoir = 511;
    int layer = 3;
    for (;;) {
        MpegHeader h;
        int64_t p = 0;
        hr = walker.Next(h, p);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) return S_FALSE;  // t is at or past the end
        const int64_t next = f + FrameFineUnits(h);
        recent.push_back(Recent{p, f, h.PayloadBytes()});
        if (static_cast<__int128>(next) * UNITS > target) {
            layer = h.layer;
            reservoir = h.version == 1 ? 511 : 255;
            break;
        }
        f = next;
    }
    // recent.back() holds t. The frame before it must decode exactly, so its
    // reservoir must be in: walk back until the frames before it hold enough
    // main data, then one frame more for the decoder's overlap.
    const ptrdiff_t k = static_cast<ptrdiff_t>(recent.size()) - 1;
    ptrdiff_t j = k - 1;
    if (layer == 3) {
        uint32_t acc = 0;
        while (j > 0 && acc < reservoir) {
            --j;
            acc += recent[j].payload;
        }
    }
    j = std::max<ptrdiff_t>(j - 1, 0);
    if (k == 0) j = 0;
    pos = recent[j].pos;
    fine = recent[j].fine;
    return S_OK;
}

HRESULT CMpegSplitter::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
    std::lock_guard guard(stateLock_);
    if (!hasStream_) return VFW_E_NOT_CONNECTED;
    const DWORD currentMode = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopMode = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    if ((currentMode != AM_SEEKING_NoPositioning && !pCurrent) || (stopMode != AM_SEEKING_NoPositioning && !pStop))
        return E_POINTER;
    REFERENCE_TIME start = start_;
    REFERENCE_TIME stop = stop_;
    switch (currentMode) {
    case AM_SEEKING_AbsolutePositioning: start = *pCurrent; break;
    case AM_SEEKING_RelativePositioning: start = start_ + *pCurrent; break;
    case AM_SEEKING_IncrementalPositioning: start = start_ + *pCurrent; break;
    default: break;
    }
    switch (stopMode) {
    case AM_SEEKING_AbsolutePositioning: stop = *pStop; break;
    case AM_SEEKING_RelativePositioning: stop = (stop_ == MAX_TIME ? 0 : stop_) + *pStop; break;
    case AM_SEEKING_IncrementalPositioning: stop = start + *pStop; break;
    default: break;
    }
    if (start < 0) start = 0;
    if (stop < start) stop = start;
    const bool moveStart = currentMode != AM_SEEKING_NoPositioning;
    start_ = start;
    stop_ = stop;
    if (moveStart) delivered_.store(start, std::memory_order_release);
    if ((dwCurrentFlags & AM_SEEKING_ReturnTime) && pCurrent) *pCurrent = start_;
    if ((dwStopFlags & AM_SEEKING_ReturnTime) && pStop) *pStop = stop_;

    // While streaming, a new start flushes what is on its way and streams afresh.
    if (moveStart && State() != State_Stopped && output_.IsConnected()) {
        output_.DeliverBeginFlush();
        StopThread();
        output_.DeliverEndFlush();
        return StartThread();
    }
    return S_OK;
}

// --- streaming

HRESULT CMpegSplitter::StartThread() {
    if (!hasStream_ || !output_.IsConnected()) return S_OK;
    int64_t pos = 0, fine = 0;
    HRESULT hr;
    try {
        hr = FindStart(start_, pos, fine);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) pos = -1;  // nothing to play: the thread only ends the stream
    // The segment ends with the music, so that downstream cuts the encoder's padding.
    REFERENCE_TIME stop = stop_;
    if (endFine_ >= 0 || trailingFine_ != 0) {
        if (endFine_ < 0) {
            hr = EnsureIndex();
            if (FAILED(hr)) return hr;
        }
        stop = std::min(stop, TimeOfStreamFine(MusicEndFine()));
    }
    stopRequested_.store(false, std::memory_order_release);
    try {
        thread_ = std::thread(&CMpegSplitter::Stream, this, pos, fine, start_, stop);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CMpegSplitter::StopThread() {
    stopRequested_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

void CMpegSplitter::Stream(int64_t pos, int64_t fine, REFERENCE_TIME segmentStart, REFERENCE_TIME segmentStop) {
    HRESULT hr = output_.DeliverNewSegment(segmentStart, segmentStop, 1.0);
    if (FAILED(hr)) return;
    bool discontinuity = true;
    int64_t trustedEnd = -1;  // where the last trusted frame ended
    CFrameWalker walker(reader_.get(), total_, streamEnd_);
    if (pos >= 0) walker.SeekTo(pos);
    else walker.SeekTo(streamEnd_ + 1);
    for (;;) {
        if (stopRequested_.load(std::memory_order_acquire)) return;
        MpegHeader h;
        int64_t framePos = 0;
        hr = walker.Next(h, framePos);
        if (hr != S_OK) break;
        const int64_t nextFine = fine + FrameFineUnits(h);
        const REFERENCE_TIME start = TimeOfStreamFine(fine);
        if (start >= segmentStop) break;

        kvo::ComPtr<IMediaSample> sample;
        hr = output_.GetDeliveryBuffer(sample.put());
        if (FAILED(hr)) return;  // decommitted: the filter is stopping
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const uint32_t len = std::min<uint32_t>(h.frameBytes, static_cast<uint32_t>(sample->GetSize()));
        bool trusted = framePos == trustedEnd && !discontinuity;
        if (!trusted) {
            const HRESULT next = walker.HeaderAt(framePos + h.frameBytes);
            if (next != S_OK && next != E_FAIL) {
                hr = next;
                if (FAILED(hr)) break;
            }
            trusted = next != E_FAIL;
            hr = S_OK;
        }
        if (trusted) {
            hr = walker.CopyFrame(framePos, len, data);
            if (FAILED(hr)) break;
            trustedEnd = framePos + h.frameBytes;
        }
        sample->SetActualDataLength(trusted ? static_cast<LONG>(len) : 0);
        REFERENCE_TIME relStart = start - segmentStart;
        REFERENCE_TIME relStop = TimeOfStreamFine(nextFine) - segmentStart;
        sample->SetTime(&relStart, &relStop);
        LONGLONG mediaStart = fine, mediaStop = nextFine;
        sample->SetMediaTime(&mediaStart, &mediaStop);
        sample->SetSyncPoint(TRUE);
        sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
        sample->SetPreroll(relStop <= 0 ? TRUE : FALSE);
        discontinuity = false;
        hr = output_.Deliver(sample.get());
        // S_FALSE: downstream flushes; an error: it refuses. Either way this push ends.
        if (hr != S_OK) {
            if (FAILED(hr) && hr != VFW_E_WRONG_STATE && hr != VFW_E_NOT_COMMITTED)
                NotifyEvent(EC_ERRORABORT, hr, 0);
            return;
        }
        fine = nextFine;
        delivered_.store(std::max(segmentStart, TimeOfStreamFine(fine)), std::memory_order_release);
    }
    if (FAILED(hr)) NotifyEvent(EC_ERRORABORT, hr, 0);
    if (!stopRequested_.load(std::memory_order_acquire)) output_.DeliverEndOfStream();
}

}  // namespace

HRESULT CreateMpegSplitter(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CMpegSplitter>(riid, ppv);
}

}  // namespace kvo::graph
