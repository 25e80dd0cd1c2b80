#include "DlnaSrcFilter.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <filters/Filters.h>
#include <strmbase/filter.h>
#include <strmbase/timeline.h>

namespace kvo::dlnasrc {
namespace {

// A fixed ring of bytes, not zeroed: only what was written is read.
class CRing {
public:
    explicit CRing(size_t capacity) : data_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity) {}
    size_t Size() const { return size_; }
    size_t Space() const { return capacity_ - size_; }
    void Clear() { head_ = size_ = 0; }
    size_t Write(const uint8_t* src, size_t n) {
        n = std::min(n, Space());
        size_t tail = (head_ + size_) % capacity_;
        const size_t first = std::min(n, capacity_ - tail);
        std::memcpy(data_.get() + tail, src, first);
        std::memcpy(data_.get(), src + first, n - first);
        size_ += n;
        return n;
    }
    size_t Read(uint8_t* dst, size_t n) {
        n = std::min(n, size_);
        const size_t first = std::min(n, capacity_ - head_);
        std::memcpy(dst, data_.get() + head_, first);
        std::memcpy(dst + first, data_.get(), n - first);
        head_ = (head_ + n) % capacity_;
        size_ -= n;
        return n;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_;
    size_t head_ = 0;
    size_t size_ = 0;
};

class CDlnaSrcFilter;

class CDlnaSrcInputPin final : public strm::CFilterInputPin<CDlnaSrcFilter> {
public:
    explicit CDlnaSrcInputPin(CDlnaSrcFilter* filter) : CFilterInputPin(filter, u"Input") {}
    HRESULT CheckMediaType(const strm::CMediaType& mt) override {
        auto f = strm::PcmFormatOf(mt);
        return f && !f->isFloat && f->bitsPerSample == 16 ? S_OK : S_FALSE;
    }
};

class CDlnaSrcFilter final : public strm::CBaseFilter, public IDlnaSrcReader, public strm::IKvoStreamAbortSink {
public:
    KVO_STRM_IUNKNOWN

    CDlnaSrcFilter() : CBaseFilter(CLSID_DlnaSrc), input_(this), ring_(kBufferBytes) {}

    int GetPinCount() override { return 1; }
    strm::CBasePin* GetPin(int index) override { return index == 0 ? &input_ : nullptr; }

    HRESULT STDMETHODCALLTYPE GetFormat(LONG* bitsPerSample, LONG* sampleRate, LONG* channels) override {
        if (!bitsPerSample || !sampleRate || !channels) return E_POINTER;
        *bitsPerSample = *sampleRate = *channels = 0;
        std::lock_guard guard(stateLock_);
        if (!input_.IsConnected()) return VFW_E_NOT_CONNECTED;
        auto f = strm::PcmFormatOf(input_.ConnectionType());
        if (!f) return VFW_E_NOT_CONNECTED;
        *bitsPerSample = f->bitsPerSample;
        *sampleRate = static_cast<LONG>(f->sampleRate);
        *channels = f->channels;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBufferedBytes(ULONG* bytes) override {
        if (!bytes) return E_POINTER;
        std::lock_guard guard(lock_);
        *bytes = static_cast<ULONG>(ring_.Size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReadData(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream) override;

    // --- IKvoStreamAbortSink, called by the graph on the failing filter's thread
    void STDMETHODCALLTYPE StreamAborted(HRESULT why) override {
        {
            std::lock_guard guard(lock_);
            if (SUCCEEDED(abort_)) abort_ = why;
        }
        data_.notify_all();
    }

    // --- the input pin's streaming calls, with its receive lock held
    HRESULT Receive(IMediaSample* sample);
    HRESULT EndOfStream();
    HRESULT BeginFlush() {
        {
            std::lock_guard guard(lock_);
            ring_.Clear();
            ended_ = false;
        }
        space_.notify_all();
        return S_OK;
    }
    HRESULT EndFlush() {
        std::lock_guard guard(lock_);
        ring_.Clear();
        ended_ = false;
        return S_OK;
    }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == uuidof<IDlnaSrcReader>()) return static_cast<IDlnaSrcReader*>(this);
        if (riid == uuidof<strm::IKvoStreamAbortSink>()) return static_cast<strm::IKvoStreamAbortSink*>(this);
        return CBaseFilter::GetInterface(riid);
    }
    HRESULT OnStartStreaming() override {
        std::lock_guard guard(lock_);
        ring_.Clear();
        ended_ = false;
        abort_ = S_OK;
        if (auto f = strm::PcmFormatOf(input_.ConnectionType())) format_ = *f;
        return S_OK;
    }
    void OnStopStreaming() override {
        {
            std::lock_guard guard(lock_);
            ring_.Clear();
            ended_ = false;
        }
        data_.notify_all();
        space_.notify_all();
    }

private:
    ~CDlnaSrcFilter() override = default;

    bool Streaming() const { return input_.IsActive(); }
    HRESULT StreamAbortResult();

    CDlnaSrcInputPin input_;
    strm::PcmFormat format_;

    // Guards the ring and the end flag; the receive lock (held by the
    // streaming thread) is taken before it, never after.
    std::mutex lock_;
    std::condition_variable data_;   // the reader waits here
    std::condition_variable space_;  // the streaming thread waits here
    CRing ring_;
    bool ended_ = false;
    HRESULT abort_ = S_OK;  // why the stream ended, once the graph said it was aborted
    size_t readerWants_ = 0;  // bytes a waiting reader still needs; 0 when none waits
};


HRESULT CDlnaSrcFilter::Receive(IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const uint32_t block = std::max<uint32_t>(format_.BlockAlign(), 2);
    size_t length = static_cast<size_t>(std::max<LONG>(sample->GetActualDataLength(), 0));
    length -= length % block;  // whole sample frames only
    // Samples before the segment start are pre-roll: drop them.
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) {
        const int64_t drop = strm::PrerollSamples(start, input_.SegmentStart(), format_.sampleRate,
                                                  static_cast<int64_t>(length / block));
        data += drop * block;
        length -= static_cast<size_t>(drop) * block;
    }
    std::unique_lock guard(lock_);
    while (length > 0) {
        space_.wait(guard, [&] { return ring_.Space() > 0 || !Streaming() || input_.IsFlushing(); });
        if (!Streaming()) return VFW_E_WRONG_STATE;
        if (input_.IsFlushing()) return S_FALSE;
        const size_t n = ring_.Write(data, length);
        data += n;
        length -= n;
        // A request larger than the ring is served in parts: wake the reader when the ring is full too.
        if (readerWants_ != 0 && (ring_.Size() >= readerWants_ || ring_.Space() == 0)) data_.notify_all();
    }
    return S_OK;
}

HRESULT CDlnaSrcFilter::EndOfStream() {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
    }
    data_.notify_all();
    NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    return S_OK;
}

// A filter that fails on its streaming thread (a file read, a decoder out of
// memory) reports EC_ERRORABORT to the graph and then ends the stream, so
// the end the sink sees may be a failure: the reader must get that failure,
// not a normal end of a stream that was cut short. The graph tells the sink
// of the abort before the end arrives; the reader never calls the graph,
// which another thread may be releasing.
HRESULT CDlnaSrcFilter::StreamAbortResult() {
    std::lock_guard guard(lock_);
    return abort_;
}

HRESULT CDlnaSrcFilter::ReadData(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream) {
    if (!delivered || !endOfStream) return E_POINTER;
    *delivered = 0;
    *endOfStream = VARIANT_FALSE;
    if (!buffer) return E_POINTER;
    const size_t want = capacity & ~ULONG{1};
    if (want == 0) return E_INVALIDARG;
    // A reader on another thread keeps the sink alive while it waits, even
    // if its owner lets go meanwhile.
    kvo::ComPtr<IDlnaSrcReader> self(this);
    size_t copied = 0;
    bool stopped = false;
    {
        std::unique_lock guard(lock_);
        for (;;) {
            if (!Streaming()) {
                stopped = true;
                break;
            }
            const size_t n = ring_.Read(buffer + copied, want - copied);
            copied += n;
            if (n > 0) space_.notify_all();
            if (copied == want) break;
            if (ended_ && ring_.Size() == 0) {
                *endOfStream = VARIANT_TRUE;
                break;
            }
            readerWants_ = want - copied;
            data_.wait(guard);
            readerWants_ = 0;
        }
        readerWants_ = 0;
        if (!stopped && ended_ && ring_.Size() == 0) *endOfStream = VARIANT_TRUE;
    }
    if (*endOfStream == VARIANT_TRUE) {
        if (HRESULT abort = StreamAbortResult(); FAILED(abort)) {
            // The bytes before the failure are good; the failure comes with the next read.
            *endOfStream = VARIANT_FALSE;
            if (copied == 0) return abort;
        }
    }
    *delivered = static_cast<ULONG>(copied);
    return stopped && copied == 0 ? VFW_E_WRONG_STATE : S_OK;
}

}  // namespace

HRESULT CreateDlnaSrcFilter(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CDlnaSrcFilter>(riid, ppv);
}

}  // namespace kvo::dlnasrc
