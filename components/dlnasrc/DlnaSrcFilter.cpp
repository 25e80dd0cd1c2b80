#include "DlnaSrcFilter.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <filters/Filters.h>
#include <kvo/byteorder.h>
#include <kvo/wakesignal.h>
#include <strmbase/filter.h>
#include <strmbase/timeline.h>

namespace kvo::dlnasrc {
namespace {

// The samples the sink holds until the reader takes their bytes: the
// streaming thread's buffers are handed over, not copied into a ring of its
// own, so that each byte is copied once, into the reader's buffer. Each piece
// keeps its sample (and so that buffer) until its last byte is taken; a
// sample larger than the room left is held in parts.

// A reader's bytes: as the graph gives them, or in network byte order.
void CopyOut(uint8_t* dst, const BYTE* src, size_t n, bool networkOrder) {
    if (networkOrder) kvo::CopySwappingBytes(dst, src, n);
    else std::memcpy(dst, src, n);
}

// Memory a block reader is handed, allocated as the data of the arrays it
// returns is.
struct TaskMemFree {
    void operator()(BYTE* p) const noexcept { CoTaskMemFree(p); }
};
using Block = std::unique_ptr<BYTE, TaskMemFree>;

Block NewBlock(size_t bytes) { return Block(static_cast<BYTE*>(CoTaskMemAlloc(bytes))); }

// The block the streaming thread fills for a block reader's next call, in
// network order. Its bytes come before every held one: the streaming thread
// writes into it only while nothing is held.
class CAheadBlock {
public:
    bool Exists() const { return block_ != nullptr; }
    size_t Size() const { return filled_ - taken_; }
    size_t Room() const { return block_ ? capacity_ - filled_ : 0; }
    // A whole block, none of it taken yet, for the next call of this size.
    bool Matches(size_t capacity) const { return block_ && capacity_ == capacity && taken_ == 0; }
    void Install(Block block, size_t capacity) {
        block_ = std::move(block);
        capacity_ = block_ ? capacity : 0;
        filled_ = taken_ = 0;
    }
    // The block handed over with its bytes; none is left.
    Block Release(size_t& filled) {
        filled = filled_;
        Block block = std::move(block_);
        capacity_ = filled_ = taken_ = 0;
        return block;
    }
    void Fill(const BYTE* src, size_t n) {
        kvo::CopySwappingBytes(block_.get() + filled_, src, n);
        filled_ += n;
    }
    // Copies up to n of its bytes out; once all are taken it is let go.
    size_t Take(uint8_t* dst, size_t n, bool networkOrder) {
        const size_t k = std::min(n, Size());
        if (k == 0) return 0;
        if (networkOrder) std::memcpy(dst, block_.get() + taken_, k);
        else kvo::CopySwappingBytes(dst, block_.get() + taken_, k);
        taken_ += k;
        if (taken_ == capacity_) Install(nullptr, 0);
        return k;
    }
    // Its bytes are dropped; the memory stays for the next ones.
    void Clear() { filled_ = taken_ = 0; }

private:
    Block block_;
    size_t capacity_ = 0, filled_ = 0, taken_ = 0;
};

class CHeldSamples {
public:
    size_t Size() const { return size_; }
    size_t Space(size_t capacity) const { return capacity > size_ ? capacity - size_ : 0; }
    void Hold(IMediaSample* sample, const BYTE* data, size_t n) {
        pieces_.push_back(Piece{kvo::ComPtr<IMediaSample>(sample), data, n});
        size_ += n;
    }
    // Copies up to n bytes out, letting go of each sample it empties.
    size_t Take(uint8_t* dst, size_t n, bool networkOrder) {
        size_t taken = 0;
        while (taken < n && !pieces_.empty()) {
            Piece& p = pieces_.front();
            const size_t k = std::min(n - taken, p.length);
            CopyOut(dst + taken, p.data, k, networkOrder);
            taken += k;
            p.data += k;
            p.length -= k;
            if (p.length == 0) pieces_.pop_front();
        }
        size_ -= taken;
        return taken;
    }
    void Clear() {
        pieces_.clear();
        size_ = 0;
    }

private:
    struct Piece {
        kvo::ComPtr<IMediaSample> sample;
        const BYTE* data;
        size_t length;
    };
    std::deque<Piece> pieces_;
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

class CDlnaSrcFilter final : public strm::CBaseFilter,
                             public IDlnaSrcReader,
                             public IDlnaSrcNetworkOrderReader,
                             public IDlnaSrcBlockReader,
                             public strm::IKvoStreamAbortSink {
public:
    KVO_STRM_IUNKNOWN

    CDlnaSrcFilter() : CBaseFilter(CLSID_DlnaSrc), input_(this) {}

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
        *bytes = static_cast<ULONG>(ahead_.Size() + held_.Size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReadData(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream) override {
        return Read(buffer, capacity, delivered, endOfStream, false);
    }
    HRESULT STDMETHODCALLTYPE ReadNetworkOrder(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream) override {
        return Read(buffer, capacity, delivered, endOfStream, true);
    }
    HRESULT STDMETHODCALLTYPE ReadBlock(ULONG capacity, BYTE** block, ULONG* delivered, VARIANT_BOOL* endOfStream) override;

    // --- IKvoStreamAbortSink, called by the graph on the failing filter's thread
    void STDMETHODCALLTYPE StreamAborted(HRESULT why) override {
        {
            std::lock_guard guard(lock_);
            if (SUCCEEDED(abort_)) abort_ = why;
        }
        dataCame_.Wake();
    }

    // --- the input pin's streaming calls, with its receive lock held
    HRESULT Receive(IMediaSample* sample);
    HRESULT EndOfStream();
    HRESULT BeginFlush() {
        {
            std::lock_guard guard(lock_);
            held_.Clear();
            ahead_.Clear();
            ended_ = false;
            // What came before the flush is not handed to a waiting reader:
            // the bytes copied into its buffer since it began to wait are
            // written over by the new data.
            if (readerBuffer_) {
                readerBuffer_ = readerWaitStart_;
                readerNeeds_ = readerWaitNeeds_;
            }
        }
        space_.notify_all();
        return S_OK;
    }
    HRESULT EndFlush() {
        std::lock_guard guard(lock_);
        held_.Clear();
        ahead_.Clear();
        ended_ = false;
        return S_OK;
    }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == uuidof<IDlnaSrcReader>()) return static_cast<IDlnaSrcReader*>(this);
        if (riid == uuidof<IDlnaSrcNetworkOrderReader>()) return static_cast<IDlnaSrcNetworkOrderReader*>(this);
        if (riid == uuidof<IDlnaSrcBlockReader>()) return static_cast<IDlnaSrcBlockReader*>(this);
        if (riid == uuidof<strm::IKvoStreamAbortSink>()) return static_cast<strm::IKvoStreamAbortSink*>(this);
        return CBaseFilter::GetInterface(riid);
    }
    HRESULT OnStartStreaming() override {
        std::lock_guard guard(lock_);
        held_.Clear();
        ahead_.Install(nullptr, 0);
        ended_ = false;
        abort_ = S_OK;
        if (auto f = strm::PcmFormatOf(input_.ConnectionType())) format_ = *f;
        return S_OK;
    }
    void OnStopStreaming() override {
        {
            std::lock_guard guard(lock_);
            held_.Clear();
            ahead_.Install(nullptr, 0);
            ended_ = false;
        }
        dataCame_.Wake();
        space_.notify_all();
    }

private:
    ~CDlnaSrcFilter() override = default;

    bool Streaming() const { return input_.IsActive(); }
    HRESULT Read(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream, bool networkOrder);
    // Fills buffer from copied on, as a read does: the first want bytes, or
    // fewer with the end or a stop. With the lock held; false: stopped.
    bool Fill(std::unique_lock<std::mutex>& guard, BYTE* buffer, size_t want, size_t& copied, bool networkOrder, bool waitForAhead);
    // Nothing more is to come after what the reader took: the end flag.
    bool Drained() const { return ended_ && ahead_.Size() == 0 && held_.Size() == 0; }
    HRESULT StreamAbortResult();
    // What a read that took copied bytes returns, with the end flag it set
    // held back while the bytes before a failure are still to be taken.
    HRESULT ReadResult(size_t copied, bool stopped, VARIANT_BOOL* endOfStream);

    CDlnaSrcInputPin input_;
    strm::PcmFormat format_;

    // Guards the held samples, the end flag and the waiting reader's buffer;
    // the receive lock (held by the streaming thread) is taken before it,
    // never after.
    std::mutex lock_;
    kvo::WakeSignal dataCame_;       // the reader waits here, once a Read
    std::condition_variable space_;  // the streaming thread waits here
    CHeldSamples held_;
    bool ended_ = false;
    HRESULT abort_ = S_OK;  // why the stream ended, once the graph said it was aborted
    // A reader waiting with nothing held: the streaming thread copies what
    // its request needs straight into its buffer, waking it once the request
    // is complete, and holds only what is left of the sample that completed
    // it. So while a reader waits no sample is held, and the reader never
    // keeps upstream's bounded pool of samples from the decoder it waits for.
    uint8_t* readerBuffer_ = nullptr;  // the waiting reader's next byte; null when none waits
    size_t readerNeeds_ = 0;           // bytes it still needs; 0 once its request is complete
    bool readerNetworkOrder_ = false;  // the order it wants them in
    uint8_t* readerWaitStart_ = nullptr;  // where it began to wait, and what it needed then
    size_t readerWaitNeeds_ = 0;
    // A block reader waiting is woken once its next block is full too.
    bool readerWaitsForAhead_ = false;
    CAheadBlock ahead_;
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
    bool wake = false;
    while (length > 0) {
        space_.wait(guard, [&] { return held_.Space(kBufferBytes) > 0 || !Streaming() || input_.IsFlushing(); });
        if (!Streaming()) return VFW_E_WRONG_STATE;
        if (input_.IsFlushing()) return S_FALSE;
        if (readerNeeds_ > length) {
            CopyOut(readerBuffer_, data, length, readerNetworkOrder_);
            readerBuffer_ += length;
            readerNeeds_ -= length;
            return S_OK;
        }
        if (readerNeeds_ != 0) {
            // This sample completes the waiting reader's request: what it
            // still needs goes straight into its buffer too, while the bytes
            // are in this thread's cache, and only the rest is held.
            // Woken outside the lock, so that the reader does not wake only
            // to wait for it; at once if the rest must wait for room.
            CopyOut(readerBuffer_, data, readerNeeds_, readerNetworkOrder_);
            readerBuffer_ += readerNeeds_;
            data += readerNeeds_;
            length -= readerNeeds_;
            readerNeeds_ = 0;
            if (readerWaitsForAhead_ && ahead_.Room() > 0 && held_.Size() == 0) continue;
            if (length <= held_.Space(kBufferBytes)) wake = true;
            else dataCame_.Wake();
            continue;
        }
        if (ahead_.Room() > 0 && held_.Size() == 0) {
            // Nothing held: the next block's bytes come next.
            const size_t n = std::min(length, ahead_.Room());
            ahead_.Fill(data, n);
            data += n;
            length -= n;
            if (ahead_.Room() == 0 && readerBuffer_ && readerNeeds_ == 0) {
                if (length <= held_.Space(kBufferBytes)) wake = true;
                else dataCame_.Wake();
            }
            continue;
        }
        const size_t n = std::min(length, held_.Space(kBufferBytes));
        held_.Hold(sample, data, n);
        data += n;
        length -= n;
    }
    guard.unlock();
    if (wake) dataCame_.Wake();
    return S_OK;
}

HRESULT CDlnaSrcFilter::EndOfStream() {
    {
        std::lock_guard guard(lock_);
        ended_ = true;
    }
    dataCame_.Wake();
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

bool CDlnaSrcFilter::Fill(std::unique_lock<std::mutex>& guard, BYTE* buffer, size_t want, size_t& copied, bool networkOrder,
                          bool waitForAhead) {
    for (;;) {
        if (!Streaming()) return false;
        size_t n = ahead_.Take(buffer + copied, want - copied, networkOrder);
        n += held_.Take(buffer + copied + n, want - copied - n, networkOrder);
        copied += n;
        if (n > 0) space_.notify_all();
        if (copied == want || Drained()) return true;
        readerBuffer_ = readerWaitStart_ = buffer + copied;
        readerNeeds_ = readerWaitNeeds_ = want - copied;
        readerNetworkOrder_ = networkOrder;
        readerWaitsForAhead_ = waitForAhead;
        dataCame_.Wait(guard);
        // A block reader's complete request waits on for its next block,
        // unless the stream ends, stops or fails, or a flush meanwhile sends
        // it back to where it began to wait.
        while (waitForAhead && readerNeeds_ == 0 && ahead_.Room() > 0 && Streaming() && !ended_ && SUCCEEDED(abort_))
            dataCame_.Wait(guard);
        copied = static_cast<size_t>(readerBuffer_ - buffer);
        readerBuffer_ = nullptr;
        readerNeeds_ = 0;
        readerWaitsForAhead_ = false;
    }
}

HRESULT CDlnaSrcFilter::Read(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream, bool networkOrder) {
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
        stopped = !Fill(guard, buffer, want, copied, networkOrder, false);
        if (!stopped && Drained()) *endOfStream = VARIANT_TRUE;
    }
    const HRESULT hr = ReadResult(copied, stopped, endOfStream);
    *delivered = static_cast<ULONG>(copied);
    return hr;
}

HRESULT CDlnaSrcFilter::ReadResult(size_t copied, bool stopped, VARIANT_BOOL* endOfStream) {
    if (*endOfStream == VARIANT_TRUE) {
        if (HRESULT abort = StreamAbortResult(); FAILED(abort)) {
            // The bytes before the failure are good; the failure comes with the next read.
            *endOfStream = VARIANT_FALSE;
            if (copied == 0) return abort;
        }
    }
    return stopped && copied == 0 ? VFW_E_WRONG_STATE : S_OK;
}

HRESULT CDlnaSrcFilter::ReadBlock(ULONG capacity, BYTE** block, ULONG* delivered, VARIANT_BOOL* endOfStream) {
    if (!block || !delivered || !endOfStream) return E_POINTER;
    *block = nullptr;
    *delivered = 0;
    *endOfStream = VARIANT_FALSE;
    const size_t want = capacity & ~ULONG{1};
    if (want == 0) return E_INVALIDARG;
    kvo::ComPtr<IDlnaSrcReader> self(this);
    // The memory exists before a byte is taken: a shortage of it costs no
    // data. Without a next block the call is a read into a block.
    Block next = NewBlock(want);
    Block mine;
    size_t copied = 0;
    bool stopped = false;
    {
        std::unique_lock guard(lock_);
        // The block filled for this call, with its bytes. Only a reader that
        // came for one waits for the next: the first read of a stream, after
        // a start or a seek, is not held back.
        const bool regular = ahead_.Matches(want);
        if (regular) mine = ahead_.Release(copied);
        if (!mine) {
            guard.unlock();
            mine = NewBlock(want);
            if (!mine) return E_OUTOFMEMORY;
            guard.lock();
        }
        // Another block's bytes still to be taken come first; the next one waits for them.
        if (next && !ahead_.Exists()) ahead_.Install(std::move(next), want);
        stopped = !Fill(guard, mine.get(), want, copied, true, regular && ahead_.Exists());
        if (!stopped && Drained()) *endOfStream = VARIANT_TRUE;
    }
    const HRESULT hr = ReadResult(copied, stopped, endOfStream);
    *delivered = static_cast<ULONG>(copied);
    if (copied > 0) *block = mine.release();
    return hr;
}

}  // namespace

HRESULT CreateDlnaSrcFilter(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CDlnaSrcFilter>(riid, ppv);
}

}  // namespace kvo::dlnasrc
