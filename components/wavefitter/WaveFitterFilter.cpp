#include "WaveFitterFilter.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>
#include <filters/Filters.h>
#include <strmbase/filter.h>
#include <strmbase/timeline.h>
#include "PcmConverter.h"

namespace kvo::wavefitter {
namespace {

using strm::CMediaType;
using strm::PcmFormat;

constexpr size_t kQueueLength = 8;
constexpr LONG kOutputBytes = 64 * 1024;

class CWaveFitterFilter;

class CFitterInputPin final : public strm::CFilterInputPin<CWaveFitterFilter> {
public:
    explicit CFitterInputPin(CWaveFitterFilter* filter) : CFilterInputPin(filter, u"Input") {}
    HRESULT CheckMediaType(const CMediaType& mt) override { return strm::PcmFormatOf(mt) ? S_OK : S_FALSE; }
    // The queue to the worker holds on to samples: the allocator upstream
    // needs a buffer for each, and for the one in the worker's hands and the
    // one being filled, or the queue's own limit is never reached.
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override {
        if (!props) return E_POINTER;
        *props = ALLOCATOR_PROPERTIES{};
        props->cBuffers = static_cast<LONG>(kQueueLength) + 2;
        return S_OK;
    }

protected:
    HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
};

class CFitterOutputPin final : public strm::CBaseOutputPin {
public:
    explicit CFitterOutputPin(CWaveFitterFilter* filter);
    HRESULT GetMediaType(int index, CMediaType& mt) override;
    HRESULT CheckMediaType(const CMediaType& mt) override;

protected:
    HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES& request) override {
        request.cBuffers = std::max<LONG>(request.cBuffers, 4);
        request.cbBuffer = std::max<LONG>(request.cbBuffer, kOutputBytes);
        return S_OK;
    }

private:
    CWaveFitterFilter* fitter_;
};

class CWaveFitterFilter final : public strm::CBaseFilter, public IWaveFitterFormat, public IWaveFitterMode {
public:
    KVO_STRM_IUNKNOWN

    CWaveFitterFilter() : CBaseFilter(CLSID_WaveFitterFilter), input_(this), output_(this) {}

    int GetPinCount() override { return 2; }
    strm::CBasePin* GetPin(int index) override {
        return index == 0 ? static_cast<strm::CBasePin*>(&input_) : index == 1 ? &output_ : nullptr;
    }

    HRESULT STDMETHODCALLTYPE SetFormat(LONG bitsPerSample, LONG sampleRate, LONG channels) override {
        if (bitsPerSample != 16 || channels != 2 || (sampleRate != 44100 && sampleRate != 48000)) return E_INVALIDARG;
        std::lock_guard guard(stateLock_);
        const PcmFormat wanted{static_cast<uint32_t>(sampleRate), 2, 16, false};
        if (wanted == format_) return S_OK;
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        if (output_.IsConnected()) return VFW_E_ALREADY_CONNECTED;
        format_ = wanted;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetMode(LONG mode) override {
        if (mode < 0 || mode > 3) return E_INVALIDARG;
        std::lock_guard guard(stateLock_);
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        quality_ = static_cast<int>(mode);
        return S_OK;
    }

    const PcmFormat& OutputFormat() const { return format_; }
    bool InputConnected() const { return input_.IsConnected(); }

    // --- the input pin's calls (receive lock held, except BeginFlush)
    HRESULT Receive(IMediaSample* sample);
    HRESULT EndOfStream();
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    HRESULT BeginFlush();
    HRESULT EndFlush();

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == uuidof<IWaveFitterFormat>()) return static_cast<IWaveFitterFormat*>(this);
        if (riid == uuidof<IWaveFitterMode>()) return static_cast<IWaveFitterMode*>(this);
        return CBaseFilter::GetInterface(riid);
    }
    HRESULT OnStartStreaming() override;
    void OnStopStreaming() override;

private:
    ~CWaveFitterFilter() override { StopWorker(); }

    struct Item {
        enum Kind { Sample, End, Segment } kind;
        kvo::ComPtr<IMediaSample> sample;
        REFERENCE_TIME start = 0, stop = 0;
        double rate = 1.0;
    };

    void Worker();
    void StopWorker();
    HRESULT Enqueue(Item item);
    // Conversion and delivery, on the worker or (passing through) upstream.
    HRESULT ProcessSample(IMediaSample* sample);
    HRESULT ProcessEnd();
    HRESULT ProcessSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    HRESULT Anchor(IMediaSample* sample);
    // Frames ready to go downstream: 16-bit from a sample passed through, or
    // the converter's float output, a channel at a time.
    struct Frames {
        const int16_t* pcm = nullptr;
        const float* left = nullptr;
        const float* right = nullptr;
        size_t count = 0;
    };
    HRESULT Deliver(Frames frames);
    HRESULT DeliverConverterOutput() {
        return Deliver(Frames{nullptr, converter_.Output(0), converter_.Output(1), converter_.OutputFrames()});
    }
    void ResetStream();

    CFitterInputPin input_;
    CFitterOutputPin output_;
    PcmFormat format_{44100, 2, 16, false};
    int quality_ = 2;

    // --- stream state, owned by whichever thread processes
    CPcmConverter converter_;
    bool useWorker_ = false;
    REFERENCE_TIME segmentStart_ = 0;
    bool anchored_ = false;
    bool discontinuity_ = false;
    int64_t anchorIn_ = 0;  // input sample (on the input's grid) the output grid starts at
    int64_t outIndex_ = 0;  // output samples made since the anchor, dropped ones included
    int64_t firstKept_ = 0;
    int64_t skipIn_ = 0;    // input samples still to drop before the grid's first
    int64_t fedIn_ = 0;     // input samples converted since the anchor

    // --- the queue to the worker: queueLock_ is taken after the receive lock
    std::mutex queueLock_;
    std::condition_variable itemQueued_;  // the worker waits here
    std::condition_variable roomMade_;    // the streaming thread, with the queue full
    std::condition_variable workerIdle_;  // EndFlush, for the item in progress
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopWorker_ = false;
    std::thread worker_;
};

HRESULT CFitterInputPin::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return filter_->NewSegment(start, stop, rate);
}

CFitterOutputPin::CFitterOutputPin(CWaveFitterFilter* filter) : CBaseOutputPin(filter, u"Output"), fitter_(filter) {}

HRESULT CFitterOutputPin::GetMediaType(int index, CMediaType& mt) {
    if (index != 0 || !fitter_->InputConnected()) return VFW_S_NO_MORE_ITEMS;
    mt = strm::PcmMediaType(fitter_->OutputFormat());
    return S_OK;
}

HRESULT CFitterOutputPin::CheckMediaType(const CMediaType& mt) {
    if (!fitter_->InputConnected()) return VFW_E_NOT_CONNECTED;
    auto f = strm::PcmFormatOf(mt);
    return f && *f == fitter_->OutputFormat() ? S_OK : S_FALSE;
}

// --- state

HRESULT CWaveFitterFilter::OnStartStreaming() {
    ResetStream();
    if (!input_.IsConnected()) return S_OK;
    auto in = strm::PcmFormatOf(input_.ConnectionType());
    if (!in || !converter_.Configure(*in, format_, quality_)) return E_OUTOFMEMORY;
    useWorker_ = !converter_.IsPassThrough();
    if (!useWorker_) return S_OK;
    stopWorker_ = false;
    try {
        worker_ = std::thread(&CWaveFitterFilter::Worker, this);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CWaveFitterFilter::OnStopStreaming() {
    StopWorker();
    // The stream's state belongs to the streaming thread until its receive
    // or segment call in progress ends; with the pins inactive and the
    // filters downstream stopped, that call returns at once.
    std::lock_guard receiving(input_.ReceiveLock());
    ResetStream();
}

void CWaveFitterFilter::StopWorker() {
    std::deque<Item> dropped;
    {
        std::lock_guard guard(queueLock_);
        stopWorker_ = true;
        dropped.swap(queue_);
    }
    itemQueued_.notify_all();
    roomMade_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void CWaveFitterFilter::ResetStream() {
    converter_.Reset();
    anchored_ = false;
    segmentStart_ = input_.SegmentStart();
}

// --- the queue

HRESULT CWaveFitterFilter::Enqueue(Item item) try {
    std::unique_lock guard(queueLock_);
    // Decoding outruns resampling, so the queue is mostly full: resuming only
    // once half of it is taken costs a wake per half queue, not one per sample.
    if (queue_.size() >= kQueueLength)
        roomMade_.wait(guard, [&] { return queue_.size() <= kQueueLength / 2 || !input_.IsActive() || input_.IsFlushing(); });
    if (!input_.IsActive()) return VFW_E_WRONG_STATE;
    if (input_.IsFlushing()) return S_FALSE;
    queue_.push_back(std::move(item));
    if (queue_.size() == 1) itemQueued_.notify_one();
    return S_OK;
} catch (...) {
    return E_OUTOFMEMORY;
}

void CWaveFitterFilter::Worker() {
    for (;;) {
        Item item;
        {
            std::unique_lock guard(queueLock_);
            itemQueued_.wait(guard, [&] { return !queue_.empty() || stopWorker_; });
            if (stopWorker_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            if (queue_.size() == kQueueLength / 2) roomMade_.notify_one();
        }
        try {
            switch (item.kind) {
            case Item::Sample: ProcessSample(item.sample.get()); break;
            case Item::End: ProcessEnd(); break;
            case Item::Segment: ProcessSegment(item.start, item.stop, item.rate); break;
            }
        } catch (...) {
            // Out of memory in the middle of a stream: the stream ends here.
            NotifyEvent(EC_ERRORABORT, E_OUTOFMEMORY, 0);
            output_.DeliverEndOfStream();
        }
        item.sample.reset();
        {
            std::lock_guard guard(queueLock_);
            busy_ = false;
        }
        workerIdle_.notify_all();
    }
}

HRESULT CWaveFitterFilter::Receive(IMediaSample* sample) {
    if (!output_.IsConnected()) return S_OK;
    if (!useWorker_) return ProcessSample(sample);
    Item item{Item::Sample, kvo::ComPtr<IMediaSample>(sample)};
    return Enqueue(std::move(item));
}

HRESULT CWaveFitterFilter::EndOfStream() {
    if (!output_.IsConnected()) return S_OK;
    if (!useWorker_) return ProcessEnd();
    return Enqueue(Item{Item::End, {}});
}

HRESULT CWaveFitterFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    if (!useWorker_ || !input_.IsActive()) return ProcessSegment(start, stop, rate);
    return Enqueue(Item{Item::Segment, {}, start, stop, rate});
}

HRESULT CWaveFitterFilter::BeginFlush() {
    std::deque<Item> dropped;
    {
        std::lock_guard guard(queueLock_);
        dropped.swap(queue_);
    }
    roomMade_.notify_all();
    return output_.IsConnected() ? output_.DeliverBeginFlush() : S_OK;
}

HRESULT CWaveFitterFilter::EndFlush() {
    {
        // What the worker is doing when the flush began ends quickly: downstream flushes too.
        std::unique_lock guard(queueLock_);
        workerIdle_.wait(guard, [&] { return !busy_; });
        queue_.clear();
    }
    converter_.Reset();
    anchored_ = false;
    return output_.IsConnected() ? output_.DeliverEndFlush() : S_OK;
}

// --- conversion

HRESULT CWaveFitterFilter::ProcessSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    segmentStart_ = start;
    return output_.IsConnected() ? output_.DeliverNewSegment(start, stop, rate) : S_OK;
}

HRESULT CWaveFitterFilter::Anchor(IMediaSample* sample) {
    REFERENCE_TIME start = 0, stop = 0;
    const uint32_t rin = converter_.Input().sampleRate;
    const uint32_t rout = format_.sampleRate;
    anchorIn_ = SUCCEEDED(sample->GetTime(&start, &stop)) ? strm::SampleAtTime(start + segmentStart_, rin) : 0;
    // A converted stream keeps one grid whatever input sample it starts at:
    // output samples fall on whole input samples only at multiples of
    // rin / gcd(rin, rout) on the time line, so the conversion starts at the
    // next of those and drops the input before it.
    skipIn_ = 0;
    if (!converter_.IsPassThrough()) {
        const int64_t step = rin / std::gcd(rin, rout);
        const int64_t snapped = (anchorIn_ >= 0 ? (anchorIn_ + step - 1) / step : -(-anchorIn_ / step)) * step;
        skipIn_ = snapped - anchorIn_;
        anchorIn_ = snapped;
    }
    fedIn_ = 0;
    outIndex_ = 0;
    // Output sample k lies at anchorIn_/rin + k/rout seconds; keep those at or after the segment start.
    const __int128 num = static_cast<__int128>(segmentStart_) * rin * rout - static_cast<__int128>(anchorIn_) * rout * UNITS;
    const __int128 den = static_cast<__int128>(rin) * UNITS;
    __int128 k = num / den;
    if (num % den != 0 && num > 0) ++k;
    firstKept_ = static_cast<int64_t>(std::max<__int128>(k, 0));
    anchored_ = true;
    discontinuity_ = true;
    return S_OK;
}

HRESULT CWaveFitterFilter::ProcessSample(IMediaSample* sample) {
    // A sample that announces a new input format: finish the old, convert the new from its time on.
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed) {
        std::optional<PcmFormat> f = strm::PcmFormatOf(*changed);
        DeleteMediaType(changed);
        if (!f) return VFW_E_INVALIDMEDIATYPE;
        if (!(*f == converter_.Input())) {
            if (anchored_ && converter_.Drain()) {
                HRESULT hr = DeliverConverterOutput();
                if (FAILED(hr)) return hr;
            }
            if (!converter_.Configure(*f, format_, quality_)) return E_OUTOFMEMORY;
            anchored_ = false;
        }
    }
    if (sample->IsDiscontinuity() == S_OK || !anchored_) {
        if (anchored_) converter_.Reset();
        Anchor(sample);
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const uint32_t block = converter_.Input().BlockAlign();
    size_t frames = static_cast<size_t>(std::max<LONG>(sample->GetActualDataLength(), 0)) / block;

    if (converter_.IsPassThrough() && outIndex_ >= firstKept_ && !discontinuity_) {
        outIndex_ += static_cast<int64_t>(frames);
        return output_.Deliver(sample);
    }
    if (converter_.IsPassThrough()) return Deliver(Frames{reinterpret_cast<const int16_t*>(data), nullptr, nullptr, frames});
    const size_t skip = static_cast<size_t>(std::min<int64_t>(skipIn_, static_cast<int64_t>(frames)));
    skipIn_ -= static_cast<int64_t>(skip);
    data += skip * block;
    frames -= skip;
    if (frames == 0) return S_OK;
    fedIn_ += static_cast<int64_t>(frames);
    if (!converter_.Process(data, frames)) return E_FAIL;
    return DeliverConverterOutput();
}

HRESULT CWaveFitterFilter::ProcessEnd() {
    if (anchored_ && !converter_.IsPassThrough() && converter_.Drain()) {
        // Exactly the grid's samples that lie before the input's end: the
        // resampler's tail is cut to them, or made up with silence.
        const __int128 span = static_cast<__int128>(fedIn_) * format_.sampleRate;
        const auto wanted = static_cast<int64_t>((span + converter_.Input().sampleRate - 1) / converter_.Input().sampleRate);
        const int64_t room = std::max<int64_t>(wanted - outIndex_, 0);
        Frames tail{nullptr, converter_.Output(0), converter_.Output(1),
                    std::min<size_t>(converter_.OutputFrames(), static_cast<size_t>(room))};
        HRESULT hr = Deliver(tail);
        if (SUCCEEDED(hr) && outIndex_ < wanted) {
            const std::vector<float> silence(static_cast<size_t>(wanted - outIndex_), 0.0f);
            Deliver(Frames{nullptr, silence.data(), silence.data(), silence.size()});
        }
    }
    return output_.DeliverEndOfStream();
}

HRESULT CWaveFitterFilter::Deliver(Frames source) {
    const uint32_t rin = converter_.Input().sampleRate;
    const uint32_t rout = format_.sampleRate;
    const size_t frames = source.count;
    size_t offset = 0;
    if (outIndex_ < firstKept_) {
        const auto drop = static_cast<size_t>(std::min<int64_t>(firstKept_ - outIndex_, static_cast<int64_t>(frames)));
        offset = drop;
        outIndex_ += static_cast<int64_t>(drop);
    }
    HRESULT hr = S_OK;
    while (offset < frames) {
        kvo::ComPtr<IMediaSample> out;
        hr = output_.GetDeliveryBuffer(out.put());
        if (FAILED(hr)) break;
        BYTE* dst = nullptr;
        out->GetPointer(&dst);
        const size_t n = std::min(frames - offset, static_cast<size_t>(out->GetSize()) / 4);
        if (source.left)
            CPcmConverter::ToInt16(source.left + offset, source.right + offset, n, reinterpret_cast<int16_t*>(dst));
        else std::memcpy(dst, source.pcm + offset * 2, n * 4);
        out->SetActualDataLength(static_cast<LONG>(n * 4));
        auto timeOf = [&](int64_t k) {
            const __int128 t = (static_cast<__int128>(anchorIn_) * rout + static_cast<__int128>(k) * rin) * UNITS;
            return static_cast<REFERENCE_TIME>(t / (static_cast<__int128>(rin) * rout)) - segmentStart_;
        };
        REFERENCE_TIME start = timeOf(outIndex_), stop = timeOf(outIndex_ + static_cast<int64_t>(n));
        out->SetTime(&start, &stop);
        out->SetSyncPoint(TRUE);
        out->SetDiscontinuity(discontinuity_ ? TRUE : FALSE);
        discontinuity_ = false;
        offset += n;
        outIndex_ += static_cast<int64_t>(n);
        hr = output_.Deliver(out.get());
        if (hr != S_OK) break;
    }
    return hr;
}

}  // namespace

HRESULT CreateWaveFitterFilter(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CWaveFitterFilter>(riid, ppv);
}

}  // namespace kvo::wavefitter
