/*
 * Swaps two COM classes for test doubles while a guard object lives, and keeps what the doubles
 * see in process-wide records. ScaledDurationGraph registers CreateScaledGraph, which wraps a
 * graph from the saved platform factory; its destructor registers CreateRealGraph instead.
 * ScriptedSink registers a class factory whose filters take their ReadData answers from a shared
 * queue, and its destructor revokes it. COM creates the doubles with no link to the guard, so
 * settings and observations pass through Record() and Sink(), under their mutexes. Two live guards
 * of the same kind would share one record, the later one resetting it.
 */
#include "GraphDoubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <strmbase/filter.h>

namespace kvo::test {
namespace {

// --- the scaled-duration graph

struct GraphRecord {
    // Guards the three fields below, as a test may read them while graph calls still write them.
    std::mutex lock;
    double scale = 1.0;
    int durationCalls = 0;
    // Holds the raw values passed to SetPositions, in whatever time format the caller is using,
    // including positions the graph goes on to refuse.
    std::vector<LONGLONG> starts;
};
GraphRecord& Record() {
    static GraphRecord r;
    return r;
}

// The platform's own graph manager, taken before its creator is replaced.
IClassFactory* RealGraphFactory() {
    // The initialiser runs once, and the reference is kept for the life of the process. The first
    // call must come before CreateScaledGraph is registered: a factory fetched later could lead
    // back to CreateScaledGraph, which would then call itself.
    static IClassFactory* factory = [] {
        IClassFactory* f = nullptr;
        EXPECT_EQ(CoGetClassObject(CLSID_FilterGraph, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
        return f;
    }();
    return factory;
}

// Wraps a real graph by containment, not aggregation. Callers reach just the interfaces
// QueryInterface lists, even if the inner graph supports more, so a caller needing another one
// needs a forwarding base added here.
class CScaledGraph final : public IGraphBuilder, public IMediaControl, public IMediaEventEx, public IMediaSeeking {
public:
    explicit CScaledGraph(ComPtr<IUnknown> inner) : inner_(std::move(inner)) {
        // The four pointers are queried from one inner object, so control, events and seeking act
        // on the same graph that the filters are added to.
        graph_ = inner_.as<IGraphBuilder>();
        control_ = inner_.as<IMediaControl>();
        events_ = inner_.as<IMediaEventEx>();
        seeking_ = inner_.as<IMediaSeeking>();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown needs a fixed answer because COM compares these pointers for identity, and four
        // bases would give four different ones. The IGraphBuilder base is the chosen one.
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
            *ppv = static_cast<IGraphBuilder*>(this);
        else if (riid == IID_IMediaControl)
            *ppv = static_cast<IMediaControl*>(this);
        else if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
            *ppv = static_cast<IMediaEventEx*>(this);
        else if (riid == IID_IMediaSeeking)
            *ppv = static_cast<IMediaSeeking*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied to a local because the member no longer exists once the object has
        // deleted itself.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // IFilterGraph, IGraphBuilder
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* f, LPCWSTR name) override { return graph_->AddFilter(f, name); }
    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* f) override { return graph_->RemoveFilter(f); }
    HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** e) override { return graph_->EnumFilters(e); }
    HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** f) override { return graph_->FindFilterByName(name, f); }
    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override { return graph_->ConnectDirect(out, in, mt); }
    HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override { return graph_->Reconnect(pin); }
    HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override { return graph_->Disconnect(pin); }
    HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return graph_->SetDefaultSyncSource(); }
    HRESULT STDMETHODCALLTYPE Connect(IPin* out, IPin* in) override { return graph_->Connect(out, in); }
    HRESULT STDMETHODCALLTYPE Render(IPin* out) override { return graph_->Render(out); }
    HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR list) override { return graph_->RenderFile(file, list); }
    HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** f) override {
        return graph_->AddSourceFilter(file, name, f);
    }
    HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR h) override { return graph_->SetLogFile(h); }
    HRESULT STDMETHODCALLTYPE Abort() override { return graph_->Abort(); }
    HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override { return graph_->ShouldOperationContinue(); }

    // IMediaControl
    HRESULT STDMETHODCALLTYPE Run() override { return control_->Run(); }
    HRESULT STDMETHODCALLTYPE Pause() override { return control_->Pause(); }
    HRESULT STDMETHODCALLTYPE Stop() override { return control_->Stop(); }
    HRESULT STDMETHODCALLTYPE GetState(LONG timeout, OAFilterState* fs) override { return control_->GetState(timeout, fs); }
    // This overload and the next belong to IMediaControl; they differ from the IGraphBuilder
    // methods of the same name by their parameters, and go to control_ rather than graph_.
    HRESULT STDMETHODCALLTYPE RenderFile(BSTR file) override { return control_->RenderFile(file); }
    HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR file, IUnknown** unk) override { return control_->AddSourceFilter(file, unk); }
    HRESULT STDMETHODCALLTYPE get_FilterCollection(IUnknown** unk) override { return control_->get_FilterCollection(unk); }
    HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IUnknown** unk) override { return control_->get_RegFilterCollection(unk); }
    HRESULT STDMETHODCALLTYPE StopWhenReady() override { return control_->StopWhenReady(); }

    // IMediaEvent, IMediaEventEx
    HRESULT STDMETHODCALLTYPE GetEventHandle(OAEVENT* h) override { return events_->GetEventHandle(h); }
    HRESULT STDMETHODCALLTYPE GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG timeout) override {
        return events_->GetEvent(code, p1, p2, timeout);
    }
    HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG timeout, LONG* code) override { return events_->WaitForCompletion(timeout, code); }
    HRESULT STDMETHODCALLTYPE CancelDefaultHandling(LONG code) override { return events_->CancelDefaultHandling(code); }
    HRESULT STDMETHODCALLTYPE RestoreDefaultHandling(LONG code) override { return events_->RestoreDefaultHandling(code); }
    HRESULT STDMETHODCALLTYPE FreeEventParams(LONG code, LONG_PTR p1, LONG_PTR p2) override { return events_->FreeEventParams(code, p1, p2); }
    HRESULT STDMETHODCALLTYPE SetNotifyWindow(OAHWND w, LONG msg, LONG_PTR data) override { return events_->SetNotifyWindow(w, msg, data); }
    HRESULT STDMETHODCALLTYPE SetNotifyFlags(LONG flags) override { return events_->SetNotifyFlags(flags); }
    HRESULT STDMETHODCALLTYPE GetNotifyFlags(LONG* flags) override { return events_->GetNotifyFlags(flags); }

    // IMediaSeeking: the duration is the one figure that differs.
    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override {
        // The real graph is asked before the lock is taken, so a slow answer does not hold up the
        // test's own reads of the record.
        const HRESULT hr = seeking_->GetDuration(duration);
        std::lock_guard<std::mutex> lock(Record().lock);
        // Counted whatever the result, so failed calls show up in DurationCalls too.
        ++Record().durationCalls;
        // With a scale of 0.5, a real duration of 20,000,000 becomes 10,000,000. The cast drops
        // any fraction, and on failure the caller's value is not touched.
        if (SUCCEEDED(hr) && duration) *duration = static_cast<LONGLONG>(static_cast<double>(*duration) * Record().scale);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override {
        // The mask strips modifier flags, so an absolute seek combined with one of them is still
        // recorded. Relative seeks and calls that change just the stop position are not.
        if (current && (currentFlags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_AbsolutePositioning) {
            std::lock_guard<std::mutex> lock(Record().lock);
            // Recorded before forwarding, because the graph may write the resulting time back
            // through the same pointer.
            Record().starts.push_back(*current);
        }
        return seeking_->SetPositions(current, currentFlags, stop, stopFlags);
    }
    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* c) override { return seeking_->GetCapabilities(c); }
    HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* c) override { return seeking_->CheckCapabilities(c); }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* f) override { return seeking_->IsFormatSupported(f); }
    HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* f) override { return seeking_->QueryPreferredFormat(f); }
    HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* f) override { return seeking_->GetTimeFormat(f); }
    HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* f) override { return seeking_->IsUsingTimeFormat(f); }
    HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* f) override { return seeking_->SetTimeFormat(f); }
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* s) override { return seeking_->GetStopPosition(s); }
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* c) override { return seeking_->GetCurrentPosition(c); }
    HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) override {
        return seeking_->ConvertTimeFormat(t, tf, s, sf);
    }
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* c, LONGLONG* s) override { return seeking_->GetPositions(c, s); }
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* e, LONGLONG* l) override { return seeking_->GetAvailable(e, l); }
    HRESULT STDMETHODCALLTYPE SetRate(double r) override { return seeking_->SetRate(r); }
    HRESULT STDMETHODCALLTYPE GetRate(double* r) override { return seeking_->GetRate(r); }
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* p) override { return seeking_->GetPreroll(p); }

private:
    // Private, so the object cannot live on the stack or be deleted from outside; Release is the
    // way it ends.
    ~CScaledGraph() = default;

    // Starts at zero, so the creator must take a reference before anything can call Release.
    std::atomic<ULONG> refs_{0};
    ComPtr<IUnknown> inner_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    ComPtr<IMediaEventEx> events_;
    ComPtr<IMediaSeeking> seeking_;
};

HRESULT CreateScaledGraph(IUnknown* outer, REFIID riid, void** ppv) {
    // The wrapper has no support for an outer object, so aggregation is refused before a real
    // graph is built.
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> inner;
    HRESULT hr = RealGraphFactory()->CreateInstance(nullptr, IID_IUnknown, inner.put_void());
    if (FAILED(hr)) return hr;
    auto* graph = new CScaledGraph(std::move(inner));
    // A temporary reference keeps the object alive through the query. On success the count goes 1,
    // 2, 1 and the caller owns the last one; if the interface is refused it goes 1, 0 and Release
    // deletes the wrapper with its inner graph.
    graph->AddRef();
    hr = graph->QueryInterface(riid, ppv);
    graph->Release();
    return hr;
}

// Passes the outer object on, leaving the decision about aggregation to the platform's factory.
HRESULT CreateRealGraph(IUnknown* outer, REFIID riid, void** ppv) { return RealGraphFactory()->CreateInstance(outer, riid, ppv); }

// --- the scripted sink

struct SinkRecord {
    std::mutex lock;
    // Consumed from the front by ReadData, across all sink filters alive, since the queue belongs
    // to the process and not to a filter.
    std::deque<SinkAnswer> script;
    std::vector<ULONG> capacities;
};
SinkRecord& Sink() {
    static SinkRecord r;
    return r;
}

class CScriptedSinkFilter;

class CScriptedSinkPin final : public kvo::strm::CBaseInputPin {
public:
    explicit CScriptedSinkPin(kvo::strm::CBaseFilter* filter) : CBaseInputPin(filter, u"Input") {}
    // Looks at the major type alone, so sample rate, channel count and subtype play no part.
    // Refusal is S_FALSE, which SUCCEEDED would accept, so the result has to be compared with
    // S_OK.
    HRESULT CheckMediaType(const kvo::strm::CMediaType& mt) override { return mt.majortype == MEDIATYPE_Audio ? S_OK : S_FALSE; }

protected:
    HRESULT OnReceive(IMediaSample*) override { return S_OK; }
};

// The input pin and the reader interface are not connected inside: audio arriving at the pin is
// dropped, and ReadData answers from the script even if nothing has arrived.
class CScriptedSinkFilter final : public kvo::strm::CBaseFilter, public IDlnaSrcReader {
public:
    KVO_STRM_IUNKNOWN

    CScriptedSinkFilter() : CBaseFilter(CLSID_DlnaSrc), pin_(this) {}

    int GetPinCount() override { return 1; }
    kvo::strm::CBasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

    HRESULT STDMETHODCALLTYPE GetFormat(LONG* bits, LONG* rate, LONG* channels) override {
        // The format is fixed and does not follow the media type the pin was connected with.
        if (!bits || !rate || !channels) return E_POINTER;
        *bits = 16;
        *rate = 44100;
        *channels = 2;
        return S_OK;
    }
    // Reports zero even while script answers are waiting, so a caller cannot use it to tell
    // whether ReadData has something to give.
    HRESULT STDMETHODCALLTYPE GetBufferedBytes(ULONG* bytes) override {
        if (!bytes) return E_POINTER;
        *bytes = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadData(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* end) override {
        std::lock_guard<std::mutex> lock(Sink().lock);
        // Noted before the script is checked, so a read past the end of the script is also listed:
        // two answers and three reads give three capacities.
        Sink().capacities.push_back(capacity);
        if (Sink().script.empty()) return E_UNEXPECTED;
        // Taken as a copy, since a reference to the front element would dangle after the pop.
        const SinkAnswer a = Sink().script.front();
        Sink().script.pop_front();
        // The copy is bounded by the buffer but the reported count is not: with 10 scripted bytes,
        // a capacity of 4 and delivered set to 10, 4 bytes are copied and 10 are reported.
        if (!a.bytes.empty()) std::memcpy(buffer, a.bytes.data(), std::min<size_t>(a.bytes.size(), capacity));
        if (delivered) *delivered = a.delivered;
        // Without setEnd the caller's variable keeps its old value, which lets a test script an
        // answer that leaves the end flag unwritten.
        if (a.setEnd && end) *end = a.end;
        return a.hr;
    }

protected:
    void* GetInterface(REFIID riid) override {
        // The cast matters because the result travels as void*: it must already point at the
        // IDlnaSrcReader base, which lies at a different address from the filter base.
        if (riid == IDlnaSrcReader::iid) return static_cast<IDlnaSrcReader*>(this);
        return CBaseFilter::GetInterface(riid);
    }

private:
    // A member rather than a heap object, so the pointer GetPin hands out is valid exactly as long
    // as the filter.
    CScriptedSinkPin pin_;
};

class CScriptedSinkFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Constant counts, since the factory is a static object that must not delete itself;
    // QueryInterface can therefore skip AddRef.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return kvo::strm::CreateInstance<CScriptedSinkFilter>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
CScriptedSinkFactory g_sinkFactory;

}  // namespace

ScaledDurationGraph::ScaledDurationGraph(double scale) {
    // Must come before the registration below, so that the saved factory is the platform's own.
    RealGraphFactory();
    {
        // The record is reset before the class is replaced, so the first wrapped graph already
        // sees the new scale and empty records.
        std::lock_guard<std::mutex> lock(Record().lock);
        Record().scale = scale;
        Record().durationCalls = 0;
        Record().starts.clear();
    }
    EXPECT_EQ(KvoRegisterPlatformClass(CLSID_FilterGraph, CreateScaledGraph), S_OK);
}

// Registers a creator that forwards to the saved factory. Wrappers still alive keep working and go
// on using the last scale set.
ScaledDurationGraph::~ScaledDurationGraph() { KvoRegisterPlatformClass(CLSID_FilterGraph, CreateRealGraph); }

int ScaledDurationGraph::DurationCalls() const {
    std::lock_guard<std::mutex> lock(Record().lock);
    return Record().durationCalls;
}

// Returns a copy made under the lock, so the caller can go through it while later seeks are being
// added.
std::vector<LONGLONG> ScaledDurationGraph::Starts() const {
    std::lock_guard<std::mutex> lock(Record().lock);
    return Record().starts;
}

ScriptedSink::ScriptedSink(std::deque<SinkAnswer> script) {
    {
        // Script and capacities are replaced together before registration, so answers left unread
        // by an earlier test cannot reach this one.
        std::lock_guard<std::mutex> lock(Sink().lock);
        Sink().script = std::move(script);
        Sink().capacities.clear();
    }
    // The cookie identifies this registration and is what the destructor needs to revoke it.
    EXPECT_EQ(CoRegisterClassObject(CLSID_DlnaSrc, &g_sinkFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
}

ScriptedSink::~ScriptedSink() { CoRevokeClassObject(cookie_); }

std::vector<ULONG> ScriptedSink::Capacities() const {
    std::lock_guard<std::mutex> lock(Sink().lock);
    return Sink().capacities;
}

}  // namespace kvo::test
