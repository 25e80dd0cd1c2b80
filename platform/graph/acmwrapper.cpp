// The ACM wrapper: decodes MPEG audio (MPEG-1, -2 and -2.5, Layers I to III)
// from its "In" pin to 16-bit PCM on its "Out" pin, at the stream's own rate
// and channel count as the first frame gives them.
//
// What lies at or after the segment's stop time is not delivered: the
// splitter ends a segment where the encoder's padding begins.
//
// Every input frame becomes exactly the samples its time stamps span, so the
// PCM keeps the splitter's time line: a frame the decoder cannot decode
// becomes silence, and frames whose rate or channel count differ from the
// negotiated format (a damaged or spliced stream) are converted to it: the
// channels mapped, a run of frames at another rate resampled as one signal
// and squared up with the time line where the run ends.
// Decoding runs on the thread that delivers the frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <memory>
#include <strmbase/filter.h>
#include <strmbase/mpegheader.h>
#include <strmbase/resampler.h>
#include <strmbase/timeline.h>
#include "graphclasses.h"
#include "mpegdecoder.h"

namespace kvo::graph {
namespace {

using strm::CMediaType;
using strm::PcmFormat;

constexpr size_t kOutputBytes = 32 * 1024;

// The rate and channels an MPEG audio input type announces.
bool MpegInputFormat(const CMediaType& mt, PcmFormat& out) {
    if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return false;
    const bool layer3 = mt.subtype == MEDIASUBTYPE_MP3;
    const bool layer12 = mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload || mt.subtype == MEDIASUBTYPE_MPEG1Payload ||
                         mt.subtype == MEDIASUBTYPE_MPEG1Packet;
    if (!layer3 && !layer12) return false;
    if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX)) return false;
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.pbFormat, sizeof wfx);
    if (wfx.wFormatTag != (layer3 ? WAVE_FORMAT_MPEGLAYER3 : WAVE_FORMAT_MPEG)) return false;
    if (wfx.nChannels < 1 || wfx.nChannels > 2 || wfx.nSamplesPerSec < 8000 || wfx.nSamplesPerSec > 48000) return false;
    out = PcmFormat{wfx.nSamplesPerSec, wfx.nChannels, 16, false};
    return true;
}

class CAcmWrapper;

class CAcmInputPin final : public strm::CFilterInputPin<CAcmWrapper> {
public:
    explicit CAcmInputPin(CAcmWrapper* filter) : CFilterInputPin(filter, u"In") {}
    HRESULT CheckMediaType(const CMediaType& mt) override {
        PcmFormat f;
        return MpegInputFormat(mt, f) ? S_OK : S_FALSE;
    }

protected:
    HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
};

class CAcmOutputPin final : public strm::CBaseOutputPin {
public:
    explicit CAcmOutputPin(CAcmWrapper* filter);
    HRESULT GetMediaType(int index, CMediaType& mt) override;
    HRESULT CheckMediaType(const CMediaType& mt) override;

protected:
    HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES& request) override {
        request.cBuffers = std::max<LONG>(request.cBuffers, 4);
        request.cbBuffer = std::max<LONG>(request.cbBuffer, static_cast<LONG>(kOutputBytes));
        return S_OK;
    }

private:
    CAcmWrapper* acm_;
};

class CAcmWrapper final : public strm::CBaseFilter {
public:
    CAcmWrapper() : CBaseFilter(CLSID_ACMWrapper), input_(this), output_(this) {}

    int GetPinCount() override { return 2; }
    strm::CBasePin* GetPin(int index) override {
        return index == 0 ? static_cast<strm::CBasePin*>(&input_) : index == 1 ? &output_ : nullptr;
    }

    bool InputFormat(PcmFormat& f) const { return input_.IsConnected() && MpegInputFormat(input_.ConnectionType(), f); }

    // --- streaming, on the delivering thread with the input's receive lock held
    HRESULT Receive(IMediaSample* sample);
    HRESULT EndOfStream();
    HRESULT BeginFlush() { return output_.DeliverBeginFlush(); }
    HRESULT EndFlush() {
        ResetStream();
        return output_.DeliverEndFlush();
    }
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
        return output_.IsConnected() ? output_.DeliverNewSegment(start, stop, rate) : S_OK;
    }
    void ResetStream() {
        pending_.clear();
        out_.reset();
        outFrames_ = 0;
        anchored_ = false;
        run_.reset();
        decoder_.Reset();
    }

protected:
    HRESULT OnStartStreaming() override {
        ResetStream();
        if (!input_.IsConnected()) return S_OK;
        InputFormat(format_);
        return decoder_.Ok() ? S_OK : E_OUTOFMEMORY;
    }
    // The sample being filled goes back to its allocator; the receive call in
    // progress, if any, ends at once with the pins inactive.
    void OnStopStreaming() override {
        std::lock_guard receiving(input_.ReceiveLock());
        out_.reset();
        outFrames_ = 0;
    }

private:
    HRESULT DeliverPending();
    // Delivers the sample filled in place, as the time line's samples from pendingStart_.
    HRESULT DeliverOut();
    // Stamps frames of the time line from `first` on a sample and delivers it.
    HRESULT DeliverSample(IMediaSample* out, int64_t first, size_t frames);
    // How many of frames from `first` lie before the segment's stop.
    size_t FramesBeforeStop(int64_t first, size_t frames) const;
    // Appends one decoded frame in the output format, as `frames` samples of the time line.
    void AppendFrame(const std::vector<int16_t>& pcm, uint32_t rate, uint16_t channels, int64_t frames);
    // Ends a run at another rate: what the resampler holds, then padding or
    // cutting so that the output meets the time line again.
    void CloseRun();
    int64_t Produced() const {
        return pendingStart_ + static_cast<int64_t>(outFrames_ + pending_.size() / format_.channels);
    }

    CAcmInputPin input_;
    CAcmOutputPin output_;
    CMpegDecoder decoder_;
    PcmFormat format_;

    // PCM decoded and not yet delivered, interleaved in the output format,
    // starting at sample pendingStart_ of the time line: first what out_
    // holds, then pending_. Frames of the negotiated format decode straight
    // into out_, an output sample, while pending_ is empty; everything else
    // goes through pending_ and is copied into samples when delivered.
    kvo::ComPtr<IMediaSample> out_;
    int16_t* outData_ = nullptr;
    size_t outFrames_ = 0, outCapacity_ = 0;
    std::vector<int16_t> pending_;
    int64_t pendingStart_ = 0;
    int64_t next_ = 0;  // the time line's sample after the last one decoded
    bool anchored_ = false;
    bool discontinuity_ = false;
    std::vector<int16_t> scratch_;

    std::unique_ptr<strm::CResampler> run_;
    uint32_t runRate_ = 0;
    std::vector<float> runIn_, runOut_;
};

HRESULT CAcmInputPin::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return filter_->NewSegment(start, stop, rate);
}

CAcmOutputPin::CAcmOutputPin(CAcmWrapper* filter) : CBaseOutputPin(filter, u"Out"), acm_(filter) {}

HRESULT CAcmOutputPin::GetMediaType(int index, CMediaType& mt) {
    PcmFormat f;
    if (index != 0 || !acm_->InputFormat(f)) return VFW_S_NO_MORE_ITEMS;
    mt = strm::PcmMediaType(f);
    return S_OK;
}

HRESULT CAcmOutputPin::CheckMediaType(const CMediaType& mt) {
    PcmFormat in;
    if (!acm_->InputFormat(in)) return VFW_E_NOT_CONNECTED;
    auto out = strm::PcmFormatOf(mt);
    return out && *out == in ? S_OK : S_FALSE;
}

size_t CAcmWrapper::FramesBeforeStop(int64_t first, size_t frames) const {
    const REFERENCE_TIME stop = input_.SegmentStop();
    if (stop == MAX_TIME) return frames;
    const int64_t keep = strm::FirstSampleAtOrAfter(stop, format_.sampleRate) - first;
    return static_cast<size_t>(std::clamp<int64_t>(keep, 0, static_cast<int64_t>(frames)));
}

HRESULT CAcmWrapper::DeliverSample(IMediaSample* out, int64_t first, size_t frames) {
    const REFERENCE_TIME segment = input_.SegmentStart();
    const auto last = first + static_cast<int64_t>(frames);
    out->SetActualDataLength(static_cast<LONG>(frames * format_.channels * sizeof(int16_t)));
    REFERENCE_TIME start = strm::TimeOfSample(first, format_.sampleRate) - segment;
    REFERENCE_TIME stop = strm::TimeOfSample(last, format_.sampleRate) - segment;
    out->SetTime(&start, &stop);
    LONGLONG mediaStart = first, mediaStop = last;
    out->SetMediaTime(&mediaStart, &mediaStop);
    out->SetSyncPoint(TRUE);
    out->SetDiscontinuity(discontinuity_ ? TRUE : FALSE);
    out->SetPreroll(stop <= 0 ? TRUE : FALSE);
    discontinuity_ = false;
    return output_.Deliver(out);
}

HRESULT CAcmWrapper::DeliverOut() {
    if (!out_) return S_OK;
    const kvo::ComPtr<IMediaSample> out = std::move(out_);
    const size_t frames = outFrames_;
    const int64_t first = pendingStart_;
    outFrames_ = 0;
    pendingStart_ += static_cast<int64_t>(frames);
    const size_t keep = FramesBeforeStop(first, frames);
    return keep > 0 ? DeliverSample(out.get(), first, keep) : S_OK;
}

HRESULT CAcmWrapper::DeliverPending() {
    HRESULT hr = DeliverOut();
    if (pending_.empty()) return hr;
    const size_t channels = format_.channels;
    const int64_t frames = static_cast<int64_t>(pending_.size() / channels);
    // Samples at or after the segment's stop are not part of it (an encoder's padding).
    const size_t deliverable = FramesBeforeStop(pendingStart_, static_cast<size_t>(frames)) * channels;
    size_t offset = 0;
    while (offset < deliverable && hr == S_OK) {
        kvo::ComPtr<IMediaSample> out;
        hr = output_.GetDeliveryBuffer(out.put());
        if (FAILED(hr)) break;
        BYTE* data = nullptr;
        out->GetPointer(&data);
        const size_t capacityFrames = static_cast<size_t>(out->GetSize()) / (2 * channels);
        const size_t n = std::min(capacityFrames * channels, deliverable - offset);
        std::memcpy(data, pending_.data() + offset, n * sizeof(int16_t));
        hr = DeliverSample(out.get(), pendingStart_ + static_cast<int64_t>(offset / channels), n / channels);
        offset += n;
    }
    pendingStart_ += frames;
    pending_.clear();
    return hr;
}

namespace {
// One sample of channel c of frame i, for a stream of outChannels channels.
int32_t MappedSample(const int16_t* frame, uint16_t channels, uint16_t outChannels, uint16_t c) {
    if (channels == outChannels) return frame[c];
    if (outChannels == 1) return (int32_t{frame[0]} + frame[1]) / 2;  // a stereo frame in a mono stream
    return frame[0];                                                  // a mono frame in a stereo stream
}
}  // namespace

void CAcmWrapper::AppendFrame(const std::vector<int16_t>& pcm, uint32_t rate, uint16_t channels, int64_t frames) {
    const uint16_t outChannels = format_.channels;
    const int64_t have = channels ? static_cast<int64_t>(pcm.size() / channels) : 0;
    if (rate == format_.sampleRate || have == 0) {
        CloseRun();
        // Same rate: a frame the decoder cut short is padded with silence, one too long is cut.
        const size_t base = pending_.size();
        pending_.resize(base + static_cast<size_t>(frames) * outChannels, 0);
        int16_t* out = pending_.data() + base;
        const int64_t n = std::min(have, frames);
        if (channels == outChannels) {
            if (n > 0) std::memcpy(out, pcm.data(), static_cast<size_t>(n) * outChannels * sizeof(int16_t));
            return;
        }
        for (int64_t i = 0; i < n; ++i)
            for (uint16_t c = 0; c < outChannels; ++c)
                out[i * outChannels + c] = static_cast<int16_t>(MappedSample(pcm.data() + i * channels, channels, outChannels, c));
        return;
    }
    if (run_ && runRate_ != rate) CloseRun();
    if (!run_) {
        run_ = std::make_unique<strm::CResampler>(rate, format_.sampleRate, outChannels, 2);
        runRate_ = rate;
        if (!run_->Ok()) run_.reset();  // no converter: the run plays as silence
    }
    if (!run_) return;
    runIn_.resize(static_cast<size_t>(have) * outChannels);
    for (int64_t i = 0; i < have; ++i)
        for (uint16_t c = 0; c < outChannels; ++c)
            runIn_[static_cast<size_t>(i) * outChannels + c] =
                static_cast<float>(MappedSample(pcm.data() + i * channels, channels, outChannels, c)) / 32768.0f;
    runOut_.clear();
    run_->Process(runIn_.data(), static_cast<size_t>(have), runOut_);
    for (float v : runOut_) pending_.push_back(static_cast<int16_t>(std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f)));
}

void CAcmWrapper::CloseRun() {
    if (run_) {
        runOut_.clear();
        run_->Drain(runOut_);
        for (float v : runOut_) pending_.push_back(static_cast<int16_t>(std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f)));
        run_.reset();
    }
    const int64_t produced = Produced();
    if (produced < next_) {
        pending_.resize(pending_.size() + static_cast<size_t>(next_ - produced) * format_.channels, 0);
    } else if (produced > next_) {
        const auto excess = std::min<size_t>(static_cast<size_t>(produced - next_), pending_.size() / format_.channels);
        pending_.resize(pending_.size() - excess * format_.channels);
    }
}

HRESULT CAcmWrapper::Receive(IMediaSample* sample) {
    if (!output_.IsConnected()) return S_OK;  // nowhere to go: discarded
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG length = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT timed = sample->GetTime(&start, &stop);
    const REFERENCE_TIME segment = input_.SegmentStart();
    const uint32_t rate = format_.sampleRate;

    if (sample->IsDiscontinuity() == S_OK || !anchored_) {
        if (anchored_) CloseRun();
        HRESULT hr = DeliverPending();
        if (hr != S_OK) return hr;
        if (sample->IsDiscontinuity() == S_OK && anchored_) decoder_.Reset();
        next_ = SUCCEEDED(timed) ? strm::SampleAtTime(start + segment, rate) : next_;
        pendingStart_ = next_;
        anchored_ = true;
        discontinuity_ = true;
    }

    int64_t end;
    if (timed == S_OK) end = strm::SampleAtTime(stop + segment, rate);
    else end = next_;  // filled in below from what the frame decodes to
    const uint16_t channels = format_.channels;

    // The usual case: the frame has the negotiated format and decodes in place.
    uint32_t frameRate = rate;
    uint16_t frameChannels = channels;
    bool ok = false, decoded = false;
    scratch_.clear();
    strm::MpegHeader h;
    if (!run_ && timed == S_OK && length >= 4 && strm::DecodeMpegHeader(data, h) && h.sampleRate == rate &&
        h.channels == channels && pending_.empty()) {
        // Into the output sample: its frames of the time line, what the
        // decoder gives beyond them cut and what it leaves short silent.
        const auto frames = static_cast<size_t>(std::max<int64_t>(end - next_, 0));
        if (out_ && outCapacity_ - outFrames_ < frames) {
            const HRESULT hr = DeliverOut();
            if (hr != S_OK) return hr;
        }
        if (!out_) {
            const HRESULT hr = output_.GetDeliveryBuffer(out_.put());
            if (FAILED(hr)) return hr;
            BYTE* p = nullptr;
            out_->GetPointer(&p);
            outData_ = reinterpret_cast<int16_t*>(p);
            outCapacity_ = static_cast<size_t>(out_->GetSize()) / (2 * channels);
            outFrames_ = 0;
        }
        if (outCapacity_ - outFrames_ >= frames) {
            int16_t* dst = outData_ + outFrames_ * channels;
            const size_t room = frames * channels;
            size_t count = 0;
            ok = decoder_.Decode(data, static_cast<size_t>(length), dst, room, count, scratch_, frameRate, frameChannels);
            if (ok && frameRate == rate && frameChannels == channels) {
                if (count < room) std::fill(dst + count, dst + room, int16_t{0});
                scratch_.clear();
                outFrames_ += frames;
                next_ += static_cast<int64_t>(frames);
                if ((outFrames_ * channels + 4608) * sizeof(int16_t) > kOutputBytes) return DeliverOut();
                return S_OK;
            }
            // Not what the header announced: the general way takes what came out.
            scratch_.insert(scratch_.begin(), dst, dst + std::min(count, room));
            decoded = true;
        }
    }
    if (!decoded && !run_ && timed == S_OK && length >= 4 && strm::DecodeMpegHeader(data, h) && h.sampleRate == rate &&
        h.channels == channels) {
        const size_t base = pending_.size();
        ok = decoder_.Decode(data, static_cast<size_t>(length), pending_, frameRate, frameChannels);
        if (ok && frameRate == rate && frameChannels == channels) {
            const int64_t frames = std::max<int64_t>(end - next_, 0);
            pending_.resize(base + static_cast<size_t>(frames) * channels, 0);
            next_ += frames;
            if (pending_.size() * sizeof(int16_t) + 4608 * sizeof(int16_t) > kOutputBytes) return DeliverPending();
            return S_OK;
        }
        // Not what the header announced: the general way takes what came out.
        scratch_.assign(pending_.begin() + static_cast<ptrdiff_t>(base), pending_.end());
        pending_.resize(base);
        decoded = true;
    }
    if (!decoded) ok = length > 0 && decoder_.Decode(data, static_cast<size_t>(length), scratch_, frameRate, frameChannels);
    if (!ok) scratch_.clear();
    const int64_t have = frameChannels ? static_cast<int64_t>(scratch_.size() / frameChannels) : 0;
    if (timed != S_OK && ok) end = next_ + (frameRate == rate ? have : have * rate / frameRate);
    const int64_t frames = std::max<int64_t>(end - next_, 0);
    AppendFrame(scratch_, frameRate, frameChannels, frames);
    next_ += frames;

    if (pending_.size() * sizeof(int16_t) + 4608 * sizeof(int16_t) > kOutputBytes) return DeliverPending();
    return S_OK;
}

HRESULT CAcmWrapper::EndOfStream() {
    if (!output_.IsConnected()) return S_OK;
    if (anchored_) CloseRun();
    DeliverPending();
    return output_.DeliverEndOfStream();
}

}  // namespace

HRESULT CreateAcmWrapper(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CAcmWrapper>(riid, ppv);
}

}  // namespace kvo::graph
