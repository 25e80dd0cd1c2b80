// The filter and pin model: a filter owns named pins; an output pin connects
// to an input pin after both agree on a media type; samples, end of stream,
// flushes and new segments then travel downstream.
//
// Locks, taken in this order and never the other way round:
//   1. the filter's state lock (connections and state changes, graph thread);
//   2. an input pin's receive lock (held while a sample or end of stream is
//      processed, streaming thread).
// A state change to Stopped first marks the input pins inactive and wakes
// every wait (so Receive returns at once), and only then takes the receive
// lock to wait for the call in progress. Input pins start inactive: nothing
// is accepted until the graph pauses or runs the filter.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <strmbase/allocator.h>
#include <strmbase/mediatype.h>
#include <strmbase/unknown.h>

namespace kvo::strm {

class CBaseFilter;

class CBasePin : public IPin {
public:
    // A pin lives as long as its filter: counting goes to the filter.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    const std::u16string& Name() const { return name_; }
    PIN_DIRECTION Direction() const { return dir_; }
    bool IsConnected() const { return static_cast<bool>(connected_); }
    // Valid while connected; stable while the filter is not stopped.
    IPin* ConnectedPin() const { return connected_.get(); }
    const CMediaType& ConnectionType() const { return mt_; }
    CBaseFilter* Filter() const { return filter_; }

    // The filter's state changes; called with its state lock held.
    virtual HRESULT Active() { return S_OK; }
    virtual void Inactive() {}

    // The type at position index (S_OK), or VFW_S_NO_MORE_ITEMS past the end.
    virtual HRESULT GetMediaType(int index, CMediaType& mt);
    virtual HRESULT CheckMediaType(const CMediaType& mt) = 0;

protected:
    CBasePin(CBaseFilter* filter, std::u16string name, PIN_DIRECTION dir);
    virtual ~CBasePin() = default;

    // Interfaces beyond IPin; null when not supported.
    virtual void* GetPinInterface(REFIID) { return nullptr; }
    virtual HRESULT CheckConnect(IPin* pin);
    virtual HRESULT CompleteConnect(IPin*) { return S_OK; }
    virtual void BreakConnect() {}
    // Which side proposes types first when Connect gets no complete type.
    virtual bool TryOwnTypesFirst() const { return false; }

    CBaseFilter* const filter_;
    const std::u16string name_;
    const PIN_DIRECTION dir_;
    kvo::ComPtr<IPin> connected_;
    CMediaType mt_;

private:
    HRESULT AttemptConnection(IPin* receivePin, const CMediaType& mt);
    HRESULT TryTypes(IPin* receivePin, const AM_MEDIA_TYPE* partial, IEnumMediaTypes* types);
    void ResetConnection();
};

// IUnknown for classes that add interfaces to a pin.
#define KVO_STRM_PIN_IUNKNOWN                                                                               \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {                          \
        return CBasePin::QueryInterface(riid, ppv);                                                         \
    }                                                                                                       \
    ULONG STDMETHODCALLTYPE AddRef() override { return CBasePin::AddRef(); }                                \
    ULONG STDMETHODCALLTYPE Release() override { return CBasePin::Release(); }

// A push-mode input pin (IMemInputPin).
class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    KVO_STRM_PIN_IUNKNOWN

    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** ppAllocator) override;
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_OK; }

    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    HRESULT Active() override;
    void Inactive() override;

    // S_OK while samples are accepted; S_FALSE while flushing; an error when
    // stopped, not connected or past the end of the stream.
    HRESULT CheckStreaming() const;
    bool IsFlushing() const { return flushing_.load(std::memory_order_acquire); }
    bool IsActive() const { return active_.load(std::memory_order_acquire); }
    // Taken around OnReceive and OnEndOfStream; the filter's Stop takes it
    // to wait for the call in progress.
    std::mutex& ReceiveLock() { return receiveLock_; }
    REFERENCE_TIME SegmentStart() const { return segmentStart_; }
    // MAX_TIME when the segment runs to the end of the stream.
    REFERENCE_TIME SegmentStop() const { return segmentStop_; }

protected:
    CBaseInputPin(CBaseFilter* filter, std::u16string name) : CBasePin(filter, std::move(name), PINDIR_INPUT) {}

    void* GetPinInterface(REFIID riid) override;
    void BreakConnect() override;

    // Streaming calls, made with the receive lock held.
    virtual HRESULT OnReceive(IMediaSample* sample) = 0;
    virtual HRESULT OnEndOfStream() { return S_OK; }
    // Flush calls go in without the receive lock: they must wake what OnReceive waits for.
    virtual HRESULT OnBeginFlush() { return S_OK; }
    virtual HRESULT OnEndFlush() { return S_OK; }
    virtual HRESULT OnNewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

private:
    std::mutex receiveLock_;
    std::atomic<bool> active_{false};
    std::atomic<bool> flushing_{false};
    std::atomic<bool> endOfStream_{false};
    REFERENCE_TIME segmentStart_ = 0;
    REFERENCE_TIME segmentStop_ = MAX_TIME;
    kvo::ComPtr<IMemAllocator> allocator_;
};

// An input pin that hands its streaming calls to the filter's own Receive,
// EndOfStream, BeginFlush and EndFlush.
// (The parameter is not named Filter: CBasePin::Filter() would hide it.)
template <class FilterType>
class CFilterInputPin : public CBaseInputPin {
protected:
    CFilterInputPin(FilterType* filter, std::u16string name) : CBaseInputPin(filter, std::move(name)), filter_(filter) {}

    HRESULT OnReceive(IMediaSample* sample) override { return filter_->Receive(sample); }
    HRESULT OnEndOfStream() override { return filter_->EndOfStream(); }
    HRESULT OnBeginFlush() override { return filter_->BeginFlush(); }
    HRESULT OnEndFlush() override { return filter_->EndFlush(); }

    FilterType* const filter_;
};

// A push-mode output pin delivering into the connected pin's IMemInputPin,
// with buffers from an allocator it decides on at connection.
class CBaseOutputPin : public CBasePin {
public:
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }

    HRESULT Active() override;
    void Inactive() override;

    HRESULT GetDeliveryBuffer(IMediaSample** sample);
    // VFW_E_NOT_CONNECTED when nothing is connected.
    HRESULT Deliver(IMediaSample* sample);
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
    LONG BufferSize() const { return props_.cbBuffer; }

protected:
    CBaseOutputPin(CBaseFilter* filter, std::u16string name) : CBasePin(filter, std::move(name), PINDIR_OUTPUT) {}

    HRESULT CheckConnect(IPin* pin) override;
    HRESULT CompleteConnect(IPin* pin) override;
    void BreakConnect() override;
    // Fills in the buffers the pin needs (count and size at least).
    virtual HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES& request) = 0;

private:
    kvo::ComPtr<IMemInputPin> input_;
    kvo::ComPtr<IMemAllocator> allocator_;
    ALLOCATOR_PROPERTIES props_{};
};

// A filter with this interface hears from its graph, on the thread that
// reported it, that the graph's stream was aborted (EC_ERRORABORT with its
// HRESULT): a sink can fail its reader with that HRESULT without reaching
// back into the graph, which its owner may be releasing on another thread.
struct IKvoStreamAbortSink : IUnknown {
    KVO_IID("{AD56851E-849D-4106-BD83-C4D30E4FF0C4}");
    virtual void STDMETHODCALLTYPE StreamAborted(HRESULT why) = 0;
};

class CBaseFilter : public CUnknown, public IBaseFilter {
public:
    KVO_STRM_IUNKNOWN

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* pClock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) override;
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    // No vendor text: E_NOTIMPL, as the interface allows.
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // Pins in order; called with the state lock held.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int index) = 0;

    std::recursive_mutex& StateLock() { return stateLock_; }
    FILTER_STATE State() const { return state_.load(std::memory_order_acquire); }
    // Reports an event to the graph the filter is in; S_FALSE outside a graph.
    HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);

protected:
    explicit CBaseFilter(const CLSID& clsid) : clsid_(clsid) {}
    ~CBaseFilter() override = default;

    void* GetInterface(REFIID riid) override;

    // With the state lock held. Stopped → paused, after the pins went active:
    // start streaming threads here. A failure leaves the filter stopped.
    virtual HRESULT OnStartStreaming() { return S_OK; }
    // → stopped, after the pins went inactive: wake waits, end and join threads.
    virtual void OnStopStreaming() {}
    // Waits for the receive call in progress on each input pin to end.
    void WaitForReceivers();

    std::recursive_mutex stateLock_;

private:
    const CLSID clsid_;
    std::atomic<FILTER_STATE> state_{State_Stopped};
    IFilterGraph* graph_ = nullptr;      // not counted: the graph holds the filter
    std::atomic<IMediaEventSink*> eventSink_{nullptr};  // the graph's, not counted either
    std::u16string name_;
    kvo::ComPtr<IReferenceClock> clock_;
};

}  // namespace kvo::strm
