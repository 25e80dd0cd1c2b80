// The filter graph manager (CLSID_FilterGraph): holds the filters of one
// graph, connects and renders pins (inserting the platform's splitter and
// decoder where a direct connection fails), changes the state of every
// filter, collects their events and forwards seeking to the filters that
// can seek.
//
// State changes go from the renderers upstream, so that a filter is ready
// before data reach it, and so that on Stop every filter downstream of a
// streaming thread already refuses data and wakes its waits before that
// thread is ended and joined.
//
// Locks: lock_ (graph structure and state; graph calls only) is taken before
// any filter's own locks. Filters report events from streaming threads into
// eventLock_, which is never held while calling out, so a Stop that joins a
// streaming thread cannot deadlock with it.
//
// Automation-only calls have no meaning on this platform and answer
// E_NOTIMPL: IMediaControl's filter collections, IMediaEvent's event handle
// and notification windows.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include <strmbase/filter.h>
#include <win/kernel.h>
#include "graphclasses.h"

namespace kvo::graph {
namespace {

using kvo::ComPtr;

// Lists the pins one by one into counted references, so callers can connect or disconnect pins
// while they walk the result. A filter that cannot enumerate gives an empty list, and the callers'
// loops then do nothing.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter) {
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(e.put())) || !e) return pins;
    for (;;) {
        ComPtr<IPin> pin;
        ULONG fetched = 0;
        // Anything but S_OK with exactly one pin ends the walk, so a failing enumerator cannot
        // loop for ever or add a null pin.
        if (e->Next(1, pin.put(), &fetched) != S_OK || fetched != 1) break;
        pins.push_back(std::move(pin));
    }
    return pins;
}

PIN_DIRECTION DirectionOf(IPin* pin) {
    // The preset makes a pin that fails to answer count as an input, so it is not taken for a
    // source of data.
    PIN_DIRECTION d = PINDIR_INPUT;
    pin->QueryDirection(&d);
    return d;
}

ComPtr<IBaseFilter> FilterOf(IPin* pin) {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) return {};
    // QueryPinInfo hands out pFilter with a reference already counted. Attach takes that reference
    // over; counting it again would leak the filter.
    return ComPtr<IBaseFilter>::Attach(info.pFilter);
}

// The pins an output pin really feeds: its peer must see it as its peer too.
ComPtr<IPin> Downstream(IPin* output) {
    ComPtr<IPin> peer;
    if (FAILED(output->ConnectedTo(peer.put())) || !peer) return {};
    ComPtr<IPin> back;
    if (FAILED(peer->ConnectedTo(back.put())) || back.get() != output) {
        // Compare identities: the peer may hand out another interface pointer of the same pin.
        ComPtr<IUnknown> a, b;
        // No back pointer means that the peer does not know of the connection, which is then
        // treated as absent. A peer connected to some other pin fails the identity test in the
        // same way.
        if (!back || FAILED(back->QueryInterface(IID_IUnknown, a.put_void())) ||
            FAILED(output->QueryInterface(IID_IUnknown, b.put_void())) || a.get() != b.get())
            return {};
    }
    return peer;
}

// COM promises a stable pointer only for IUnknown, so two interface pointers of one object may
// differ while their IUnknown pointers match. Two nulls count as equal, a null and an object do
// not.
bool SameObject(IUnknown* a, IUnknown* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    ComPtr<IUnknown> ua, ub;
    a->QueryInterface(IID_IUnknown, ua.put_void());
    b->QueryInterface(IID_IUnknown, ub.put_void());
    // The test of ua matters when both queries fail: two null pointers would otherwise compare as
    // the same object.
    return ua && ua.get() == ub.get();
}

// Walks a private copy of the filter list, so filters can be added to or removed from the graph
// between two calls without disturbing the walk. Only Reset brings this enumerator up to date.
class CEnumFilters final : public strm::CUnknown, public IEnumFilters {
public:
    KVO_STRM_IUNKNOWN
    CEnumFilters(std::function<std::vector<ComPtr<IBaseFilter>>()> snapshot, size_t pos)
        : snapshot_(std::move(snapshot)), filters_(snapshot_()), pos_(pos) {}

    // Follows the usual enumerator contract: fetched may be null only when one item is asked for.
    // With two filters left, Next(3) hands out two, sets fetched to 2 and returns S_FALSE. The
    // caller must release each pointer it gets.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        if (count != 1 && !fetched) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < filters_.size()) {
            out[n] = filters_[pos_++].get();
            out[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        // Measures against what is left. With 5 filters and position 3, Skip(2) lands on the end
        // with S_OK, while Skip(3) exceeds the 2 left, also stops at the end, and returns S_FALSE.
        if (count > filters_.size() - pos_) {
            pos_ = filters_.size();
            return S_FALSE;
        }
        pos_ += count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        try {
            // If the snapshot throws, the assignment has not happened yet, so the old list and
            // position stay usable.
            filters_ = snapshot_();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        pos_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        try {
            return strm::CreateInstance<CEnumFilters>(IID_IEnumFilters, reinterpret_cast<void**>(ppEnum), snapshot_, pos_);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IEnumFilters) return static_cast<IEnumFilters*>(this);
        return nullptr;
    }

private:
    // Must stay declared before filters_: members are initialised in this order, and the
    // constructor calls snapshot_ to fill filters_.
    std::function<std::vector<ComPtr<IBaseFilter>>()> snapshot_;
    // Counted references, so a filter stays alive here even after the graph has removed it.
    std::vector<ComPtr<IBaseFilter>> filters_;
    size_t pos_;
};

// The body of a COM method: no exception leaves it.
template <class F>
HRESULT Guarded(F&& body) noexcept {
    // The specific handler must come first, or the general one would turn an out-of-memory into
    // E_FAIL. Because the function is noexcept, an exception that got past both would end the
    // process.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// One queue entry. Notify stores a filter's code and parameters unchanged, while the graph's own
// completion is made up with S_OK and 0.
struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
};

// The one bit SetNotifyFlags accepts. While it is set nothing is queued for GetEvent, yet Notify
// still tracks completion for WaitForCompletion.
constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;

// Public calls that change the structure take lock_, insist on a stopped graph and then use
// private helpers that rely on the lock being held. Where both locks are needed, lock_ is taken
// before eventLock_. State changes count the renderers, and Notify counts that number down to one
// completion for the whole graph.
class CFilterGraph final : public strm::CUnknown,
                           public IGraphBuilder,
                           public IMediaControl,
                           public IMediaEventEx,
                           public IMediaSeeking,
                           public IMediaEventSink {
public:
    KVO_STRM_IUNKNOWN

    CFilterGraph() = default;

    // --- IFilterGraph
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* pFilter) override;
    HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE Reconnect(IPin* ppin) override;
    HRESULT STDMETHODCALLTYPE Disconnect(IPin* ppin) override;
    // The graph runs without a reference clock: samples flow as fast as the sink takes them.
    HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return S_OK; }

    // --- IGraphBuilder
    HRESULT STDMETHODCALLTYPE Connect(IPin* ppinOut, IPin* ppinIn) override;
    HRESULT STDMETHODCALLTYPE Render(IPin* ppinOut) override;
    HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) override;
    HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                              IBaseFilter** ppFilter) override;
    HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR hFile) override;
    // Only sets a flag and takes no lock, so another thread can call it while Connect or Render
    // holds lock_. ConnectVia and RenderVia look at the flag before they try transforms, so an
    // attempt already under way inside a pin runs to its end first.
    HRESULT STDMETHODCALLTYPE Abort() override {
        abort_.store(true, std::memory_order_release);
        return S_OK;
    }
    // S_FALSE, a success code, means stop. Callers must therefore compare with S_OK and not use
    // SUCCEEDED.
    HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override {
        return abort_.load(std::memory_order_acquire) ? S_FALSE : S_OK;
    }

    // --- IMediaControl
    HRESULT STDMETHODCALLTYPE Run() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE GetState(LONG msTimeout, OAFilterState* pfs) override;
    // A null name is passed on as it is and refused with E_POINTER by the other overload.
    HRESULT STDMETHODCALLTYPE RenderFile(BSTR strFilename) override { return RenderFile(strFilename, nullptr); }
    // Hands out the source filter itself (there are no automation wrappers here).
    HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR strFilename, IUnknown** ppUnk) override;
    HRESULT STDMETHODCALLTYPE get_FilterCollection(IUnknown** ppUnk) override {
        if (ppUnk) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IUnknown** ppUnk) override {
        if (ppUnk) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    // Pausing first takes a stopped graph's filters through Pause before they are stopped. If a
    // filter refuses to pause, ChangeState has already stopped the graph again, so its error can
    // be returned at once.
    HRESULT STDMETHODCALLTYPE StopWhenReady() override {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
        return Stop();
    }

    // --- IMediaEvent / IMediaEventEx
    HRESULT STDMETHODCALLTYPE GetEventHandle(OAEVENT* hEvent) override {
        if (hEvent) *hEvent = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override;
    HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG msTimeout, LONG* pEvCode) override;
    HRESULT STDMETHODCALLTYPE CancelDefaultHandling(LONG lEvCode) override;
    HRESULT STDMETHODCALLTYPE RestoreDefaultHandling(LONG lEvCode) override;
    // Event parameters here are plain integers: nothing to free.
    HRESULT STDMETHODCALLTYPE FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
    // No window is ever stored, so clearing it with 0 has nothing to do and succeeds.
    HRESULT STDMETHODCALLTYPE SetNotifyWindow(OAHWND hwnd, LONG, LONG_PTR) override { return hwnd == 0 ? S_OK : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetNotifyFlags(LONG lNoNotifyFlags) override {
        if (lNoNotifyFlags & ~AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
        std::lock_guard guard(eventLock_);
        notifyFlags_ = lNoNotifyFlags;
        // Turning notification off also drops what is waiting in the queue. The complete_ flag is
        // left alone, so WaitForCompletion still works.
        if (notifyFlags_ & AM_MEDIAEVENT_NONOTIFY) events_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNotifyFlags(LONG* lplNoNotifyFlags) override {
        if (!lplNoNotifyFlags) return E_POINTER;
        std::lock_guard guard(eventLock_);
        *lplNoNotifyFlags = notifyFlags_;
        return S_OK;
    }

    // --- IMediaEventSink
    HRESULT STDMETHODCALLTYPE Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // --- IMediaSeeking, forwarded to the filters that seek
    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* pDuration) override;
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* pCurrent) override;
    HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                const GUID* pSourceFormat) override;
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) override;
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT STDMETHODCALLTYPE SetRate(double dRate) override;
    HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) override;
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) override;

protected:
    void* GetInterface(REFIID riid) override {
        // IUnknown must give the same pointer at every query, as object identity rests on it. The
        // class inherits IUnknown through several interfaces, so one of them, IGraphBuilder, is
        // fixed as the answer.
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
            return static_cast<IGraphBuilder*>(this);
        if (riid == IID_IMediaControl) return static_cast<IMediaControl*>(this);
        if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx) return static_cast<IMediaEventEx*>(this);
        if (riid == IID_IMediaSeeking) return static_cast<IMediaSeeking*>(this);
        if (riid == IID_IMediaEventSink) return static_cast<IMediaEventSink*>(this);
        return nullptr;
    }

private:
    // Private, so a graph cannot live on the stack or be deleted by its users; it ends through its
    // reference count.
    ~CFilterGraph() override;

    // One filter of the graph with the name it was joined under. The name is unique within
    // filters_ and may differ from the one the caller asked for.
    struct Entry {
        ComPtr<IBaseFilter> filter;
        std::u16string name;
    };
    // The filters that hear of an abort, not counted (filters_ holds them);
    // guarded by eventLock_, so that Notify never needs lock_.
    std::vector<strm::IKvoStreamAbortSink*> abortSinks_;
    void ForgetAbortSink(IBaseFilter* filter);

    bool Contains(IBaseFilter* filter) const;
    std::u16string UniqueName(std::u16string_view wanted) const;
    std::vector<ComPtr<IBaseFilter>> Snapshot();
    // Filters ordered from the renderers upstream.
    std::vector<ComPtr<IBaseFilter>> DownstreamFirst();
    int CountRenderers();
    HRESULT ChangeState(FILTER_STATE target);
    void DisconnectAll(IBaseFilter* filter);
    // The filters that can seek now. When there is none, whyNone says why:
    // E_NOTIMPL, or the failure of a filter that could have (a stream it
    // could not read), so that the caller learns the cause.
    std::vector<ComPtr<IMediaSeeking>> Seekers(HRESULT& whyNone);
    void Log(const char* what, HRESULT hr);

    // Intelligent connect: out to in directly, else through one or more
    // platform transforms added on the way. depth bounds the chain.
    HRESULT ConnectVia(IPin* out, IPin* in, int depth);
    HRESULT RenderVia(IPin* out, int depth);
    HRESULT AddTransform(HRESULT (*create)(IUnknown*, REFIID, void**), ComPtr<IBaseFilter>& filter);

    // Recursive because public calls nest: RenderFile holds it while calling AddSourceFilter,
    // which calls AddFilter, and then Render, which may call RemoveFilter.
    std::recursive_mutex lock_;
    // Kept in the order of adding, with no filter and no name twice. The order shows outside: the
    // first filter here that can seek answers position queries.
    std::vector<Entry> filters_;
    FILTER_STATE state_ = State_Stopped;
    std::atomic<bool> abort_{false};
    // The caller's handle, which the graph never closes. Null means that nothing is logged.
    HANDLE logFile_ = nullptr;

    std::mutex eventLock_;
    // Signals both a new queue entry and a change of complete_. The two kinds of waiter test
    // different conditions, so a wake must reach all of them.
    std::condition_variable eventQueued_;
    std::deque<Event> events_;
    LONG notifyFlags_ = 0;
    // While true, EC_COMPLETE from a filter is counted and not queued. While false, it is queued
    // like other events and not counted.
    bool defaultCompleteHandling_ = true;
    // Renderers whose EC_COMPLETE is still outstanding for the current stream. Set on leaving the
    // stopped state and on a seek, and counted down by Notify.
    int renderersLeft_ = 0;
    // Stays true from the end or abort of a stream until the next start or seek, so a
    // WaitForCompletion that comes late still sees it.
    bool complete_ = false;
    // Has a meaning only while complete_ is true; it then holds EC_COMPLETE or the code of the
    // abort.
    LONG completeCode_ = 0;
};

CFilterGraph::~CFilterGraph() {
    std::lock_guard guard(lock_);
    // Stopping comes first, because connections may only be taken apart once no filter is
    // streaming through them.
    Guarded([&] { return ChangeState(State_Stopped); });
    // Out of memory here leaves connections (and so filters) behind, never a fault.
    for (Entry& e : filters_) {
        Guarded([&] {
            DisconnectAll(e.filter.get());
            return S_OK;
        });
    }
    {
        std::lock_guard events(eventLock_);
        // These pointers hold no reference, so they have to go before filters_ releases the
        // filters they point to.
        abortSinks_.clear();
    }
    // A client may still hold a filter after the graph is gone. Filters by convention keep an
    // uncounted pointer to their graph, so each must be told to drop it.
    for (Entry& e : filters_) e.filter->JoinFilterGraph(nullptr, nullptr);
    filters_.clear();
}

// Finds the stored pointer by asking the filter for the same interface again. Must run while the
// filter is still alive and before the graph lets it go, or Notify could call a filter that no
// longer exists.
void CFilterGraph::ForgetAbortSink(IBaseFilter* filter) {
    ComPtr<strm::IKvoStreamAbortSink> abortSink;
    if (FAILED(filter->QueryInterface(uuidof<strm::IKvoStreamAbortSink>(), abortSink.put_void())) || !abortSink) return;
    std::lock_guard events(eventLock_);
    std::erase(abortSinks_, abortSink.get());
}

// Compares identities, since a caller may pass another interface pointer of a filter already
// listed. The caller holds lock_.
bool CFilterGraph::Contains(IBaseFilter* filter) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return SameObject(e.filter.get(), filter); });
}

// Keeps a free name as it is and otherwise appends a number: with "Tone" taken the result is "Tone
// 0001", and with that taken too, "Tone 0002". The loop ends because the graph holds finitely many
// names. The result may be longer than the wish, so the caller checks its length.
std::u16string CFilterGraph::UniqueName(std::u16string_view wanted) const {
    auto taken = [&](const std::u16string& n) {
        return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.name == n; });
    };
    std::u16string name(wanted);
    if (!taken(name)) return name;
    for (int i = 1;; ++i) {
        char digits[16];
        std::snprintf(digits, sizeof digits, " %04d", i);
        std::u16string candidate(wanted);
        for (const char* p = digits; *p; ++p) candidate.push_back(static_cast<char16_t>(*p));
        if (!taken(candidate)) return candidate;
    }
}

// Writes one line such as "AddFilter: 0x00000000". Callers hold lock_, which guards logFile_. A
// failed write is ignored, so logging cannot change the result of a graph call.
void CFilterGraph::Log(const char* what, HRESULT hr) {
    if (!logFile_) return;
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%s: 0x%08X\r\n", what, static_cast<unsigned>(hr));
    DWORD written = 0;
    // snprintf returns the length the full text would have had, which may exceed the buffer. The
    // cap of 159 keeps the write within the characters really stored and leaves out the final
    // null.
    if (n > 0) WriteFile(logFile_, line, static_cast<DWORD>(std::min<int>(n, sizeof line - 1)), &written, nullptr);
}

HRESULT CFilterGraph::SetLogFile(DWORD_PTR hFile) {
    std::lock_guard guard(lock_);
    logFile_ = reinterpret_cast<HANDLE>(hFile);
    // Both 0 and INVALID_HANDLE_VALUE turn logging off, so Log needs to test for null only.
    if (logFile_ == INVALID_HANDLE_VALUE) logFile_ = nullptr;
    return S_OK;
}

// Joins the filter first and lists it afterwards, so a filter that refuses to join leaves no trace
// in the graph.
HRESULT CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
    if (!pFilter) return E_POINTER;
    std::lock_guard guard(lock_);
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    // This code also answers a second attempt to add the same object, whatever name is passed with
    // it.
    if (Contains(pFilter)) return VFW_E_DUPLICATE_NAME;
    try {
        const std::u16string wanted = pName && *pName ? std::u16string(pName) : std::u16string(u"Filter");
        // A missing or empty name becomes "Filter", then "Filter 0001" for the next one. The
        // length test follows this step so that an added number counts too.
        const std::u16string name = UniqueName(wanted);
        // Past the filter's name field a name would be cut: keep it within.
        if (name.size() >= MAX_FILTER_NAME) return E_INVALIDARG;
        HRESULT hr = pFilter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), name.c_str());
        if (FAILED(hr)) return hr;
        filters_.push_back(Entry{ComPtr<IBaseFilter>(pFilter), name});
        ComPtr<strm::IKvoStreamAbortSink> abortSink;
        if (SUCCEEDED(pFilter->QueryInterface(uuidof<strm::IKvoStreamAbortSink>(), abortSink.put_void())) && abortSink) {
            std::lock_guard events(eventLock_);
            abortSinks_.push_back(abortSink.get());
        }
        Log("AddFilter", S_OK);
        // A success code that tells the caller its name was altered, and that FindFilterByName
        // needs the altered one. A changed default name is not reported, as the caller asked for
        // none.
        return pName && *pName && name != wanted ? VFW_S_DUPLICATE_NAME : S_OK;
    } catch (...) {
        pFilter->JoinFilterGraph(nullptr, nullptr);
        return E_OUTOFMEMORY;
    }
}

// Each end of a connection keeps its own record, so both must be told. The peer goes first, while
// the pin can still name it.
void CFilterGraph::DisconnectAll(IBaseFilter* filter) {
    for (ComPtr<IPin>& pin : PinsOf(filter)) {
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(peer.put())) && peer) {
            ComPtr<IPin> back;
            // The peer is disconnected only if it points back at this pin; otherwise a valid
            // connection between the peer and a third pin would be broken.
            if (SUCCEEDED(peer->ConnectedTo(back.put())) && SameObject(back.get(), pin.get())) peer->Disconnect();
        }
        pin->Disconnect();
    }
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
    return Guarded([&]() -> HRESULT {
        if (!pFilter) return E_POINTER;
        std::lock_guard guard(lock_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        auto it = std::find_if(filters_.begin(), filters_.end(), [&](const Entry& e) { return SameObject(e.filter.get(), pFilter); });
        if (it == filters_.end()) return VFW_E_NOT_FOUND;
        // Holds a reference of its own, so the filter outlives the erasing of its entry even when
        // the graph held the last one.
        ComPtr<IBaseFilter> filter = it->filter;
        DisconnectAll(filter.get());
        ForgetAbortSink(filter.get());
        // Comes after disconnecting and forgetting the sink, so the filter is told to leave only
        // when the graph has no more ties to it.
        filter->JoinFilterGraph(nullptr, nullptr);
        filters_.erase(it);
        return S_OK;
    });
}

// Takes lock_ itself because enumerators call it later, from Reset and Clone, outside any graph
// call. The copy lets them walk the filters without holding the lock.
std::vector<ComPtr<IBaseFilter>> CFilterGraph::Snapshot() {
    std::lock_guard guard(lock_);
    std::vector<ComPtr<IBaseFilter>> out;
    for (Entry& e : filters_) out.push_back(e.filter);
    return out;
}

HRESULT CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // The enumerator's callback keeps this reference, so the graph lives at least as long as its
    // enumerators. No cycle arises, since the graph keeps no pointer to them.
    ComPtr<CFilterGraph> self(this);
    try {
        return strm::CreateInstance<CEnumFilters>(IID_IEnumFilters, reinterpret_cast<void**>(ppEnum),
                                                  [self] { return self->Snapshot(); }, size_t{0});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The match is exact, including case, and is made against the name the graph gave, not the one
// asked for. The caller must release the filter it receives.
HRESULT CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
    if (!ppFilter) return E_POINTER;
    *ppFilter = nullptr;
    if (!pName) return E_POINTER;
    std::lock_guard guard(lock_);
    for (Entry& e : filters_) {
        if (e.name == pName) {
            *ppFilter = e.filter.get();
            (*ppFilter)->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// Tries just this pair of pins and inserts no filter, unlike Connect. The media type is passed on
// to the output pin as given; Connect passes null there and leaves the choice to the pins.
HRESULT CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
    if (!ppinOut || !ppinIn) return E_POINTER;
    std::lock_guard guard(lock_);
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    HRESULT hr = ppinOut->Connect(ppinIn, pmt);
    Log("ConnectDirect", hr);
    return hr;
}

// Connects the same two pins again with the type they used before. Peer and type are read first
// because disconnecting loses both, and a failure to read either leaves the connection as it was.
HRESULT CFilterGraph::Reconnect(IPin* ppin) {
    return Guarded([&]() -> HRESULT {
        if (!ppin) return E_POINTER;
        std::lock_guard guard(lock_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        ComPtr<IPin> peer;
        HRESULT hr = ppin->ConnectedTo(peer.put());
        if (FAILED(hr)) return hr;
        AM_MEDIA_TYPE mt{};
        hr = ppin->ConnectionMediaType(&mt);
        if (FAILED(hr)) return hr;
        // The caller may pass either end, but a connection is always opened from the output pin,
        // so the two are sorted here.
        IPin* out = DirectionOf(ppin) == PINDIR_OUTPUT ? ppin : peer.get();
        IPin* in = out == ppin ? peer.get() : ppin;
        out->Disconnect();
        in->Disconnect();
        hr = out->Connect(in, &mt);
        // ConnectionMediaType returns a copy whose format block belongs to the caller, so it is
        // freed whether or not the new connection succeeded.
        FreeMediaType(mt);
        return hr;
    });
}

// Undoes only this pin's side. The caller has to disconnect the other end with a call of its own.
HRESULT CFilterGraph::Disconnect(IPin* ppin) {
    if (!ppin) return E_POINTER;
    std::lock_guard guard(lock_);
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    return ppin->Disconnect();
}

// Creates one transform and adds it under a fixed name; a second one of a kind gets a number, as
// in "ACM Wrapper 0001". On success the caller holds a reference and must remove the filter again
// if it turns out not to fit.
HRESULT CFilterGraph::AddTransform(HRESULT (*create)(IUnknown*, REFIID, void**), ComPtr<IBaseFilter>& filter) {
    HRESULT hr = create(nullptr, IID_IBaseFilter, filter.put_void());
    if (FAILED(hr)) return hr;
    CLSID clsid{};
    filter->GetClassID(&clsid);
    const char16_t* name = clsid == CLSID_MPEG1Splitter ? u"MPEG-I Stream Splitter" : u"ACM Wrapper";
    hr = AddFilter(filter.get(), name);
    // Folds the notice of a changed name into S_OK, as the names here are the graph's own choice.
    return FAILED(hr) ? hr : S_OK;
}

// Each level tries the direct connection, then puts one transform after out and calls itself for
// that transform's outputs. For a stream that needs both, level 0 adds the splitter, level 1 the
// decoder, and level 2 connects directly to in. A level that fails removes what it added.
HRESULT CFilterGraph::ConnectVia(IPin* out, IPin* in, int depth) {
    HRESULT direct = out->Connect(in, nullptr);
    Log("Connect", direct);
    // At depth 3 only the direct attempt is made, so a chain has at most three transforms. This
    // limit also ends the recursion when transforms keep accepting each other's output.
    if (SUCCEEDED(direct) || depth >= 3 || ShouldOperationContinue() != S_OK) return direct;
    HRESULT (*const transforms[])(IUnknown*, REFIID, void**) = {CreateMpegSplitter, CreateAcmWrapper};
    // Each attempt uses a new filter, so nothing a failed attempt left in a transform can affect
    // the next one.
    for (auto create : transforms) {
        ComPtr<IBaseFilter> t;
        if (FAILED(AddTransform(create, t))) continue;
        bool done = false;
        for (ComPtr<IPin>& tIn : PinsOf(t.get())) {
            if (DirectionOf(tIn.get()) != PINDIR_INPUT || FAILED(out->Connect(tIn.get(), nullptr))) continue;
            // The outputs are listed only after the input is connected, because a splitter may
            // create its output pins only once it knows the stream.
            for (ComPtr<IPin>& tOut : PinsOf(t.get())) {
                if (DirectionOf(tOut.get()) == PINDIR_OUTPUT && SUCCEEDED(ConnectVia(tOut.get(), in, depth + 1))) {
                    done = true;
                    break;
                }
            }
            // Reached once an input has accepted out. Since out is now taken, further inputs of
            // this transform are not worth trying.
            break;
        }
        if (done) return S_OK;
        // Besides dropping the transform this disconnects out from it, which the next transform in
        // the list needs before it can connect.
        RemoveFilter(t.get());
    }
    // The direct attempt's reason tells more than "nothing fitted" when it refused the stream itself.
    return direct == VFW_E_NO_ACCEPTABLE_TYPES || direct == VFW_E_TYPE_NOT_ACCEPTED ? VFW_E_CANNOT_CONNECT : direct;
}

HRESULT CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn) {
    return Guarded([&]() -> HRESULT {
        if (!ppinOut || !ppinIn) return E_POINTER;
        std::lock_guard guard(lock_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
        // Clears an abort left from an earlier operation, which would otherwise keep this one from
        // trying any transform.
        abort_.store(false, std::memory_order_release);
        return ConnectVia(ppinOut, ppinIn, 0);
    });
}

// Like ConnectVia, but with no given end: a new audio renderer is offered the stream first, and
// transforms are tried only when it refuses. Every level creates its own renderer and removes it
// on refusal, so a failed attempt leaves no filter behind.
HRESULT CFilterGraph::RenderVia(IPin* out, int depth) {
    {
        ComPtr<IBaseFilter> renderer;
        HRESULT hr = CreateAudioRenderer(nullptr, IID_IBaseFilter, renderer.put_void());
        if (SUCCEEDED(hr)) hr = AddFilter(renderer.get(), u"Default DirectSound Device");
        if (SUCCEEDED(hr)) {
            for (ComPtr<IPin>& rIn : PinsOf(renderer.get())) {
                if (DirectionOf(rIn.get()) == PINDIR_INPUT && SUCCEEDED(out->Connect(rIn.get(), nullptr))) return S_OK;
            }
            // Takes the refused renderer out before transforms are tried, or each failed level
            // would leave an unconnected renderer in the graph.
            RemoveFilter(renderer.get());
        }
    }
    // With depth limited to 3, at most three transforms come before a renderer. An abort gives the
    // same answer as a stream that nothing accepts.
    if (depth >= 3 || ShouldOperationContinue() != S_OK) return VFW_E_CANNOT_RENDER;
    HRESULT (*const transforms[])(IUnknown*, REFIID, void**) = {CreateMpegSplitter, CreateAcmWrapper};
    for (auto create : transforms) {
        ComPtr<IBaseFilter> t;
        if (FAILED(AddTransform(create, t))) continue;
        bool rendered = false;
        for (ComPtr<IPin>& tIn : PinsOf(t.get())) {
            if (DirectionOf(tIn.get()) != PINDIR_INPUT || FAILED(out->Connect(tIn.get(), nullptr))) continue;
            // Goes on after a success, unlike ConnectVia, because a splitter may have several
            // streams to render. One rendered output is enough to keep the transform; outputs that
            // failed stay unconnected.
            for (ComPtr<IPin>& tOut : PinsOf(t.get()))
                if (DirectionOf(tOut.get()) == PINDIR_OUTPUT && SUCCEEDED(RenderVia(tOut.get(), depth + 1))) rendered = true;
            break;
        }
        if (rendered) return S_OK;
        RemoveFilter(t.get());
    }
    return VFW_E_CANNOT_RENDER;
}

HRESULT CFilterGraph::Render(IPin* ppinOut) {
    return Guarded([&]() -> HRESULT {
        if (!ppinOut) return E_POINTER;
        std::lock_guard guard(lock_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        if (DirectionOf(ppinOut) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
        ComPtr<IPin> peer;
        // An output feeds one input only, so a pin already in use is refused before any filter is
        // created for it.
        if (SUCCEEDED(ppinOut->ConnectedTo(peer.put())) && peer) return VFW_E_ALREADY_CONNECTED;
        abort_.store(false, std::memory_order_release);
        HRESULT hr = RenderVia(ppinOut, 0);
        Log("Render", hr);
        return hr;
    });
}

// The file is loaded before the source is added, so a file that cannot be loaded leaves the graph
// unchanged. Without a filter name the file name serves as one.
HRESULT CFilterGraph::AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) {
    return Guarded([&]() -> HRESULT {
        if (!ppFilter) return E_POINTER;
        *ppFilter = nullptr;
        if (!lpcwstrFileName) return E_POINTER;
        std::lock_guard guard(lock_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        ComPtr<IBaseFilter> source;
        HRESULT hr = CreateAsyncFileSource(nullptr, IID_IBaseFilter, source.put_void());
        if (FAILED(hr)) return hr;
        ComPtr<IFileSourceFilter> file;
        hr = source.as(file);
        if (FAILED(hr)) return hr;
        hr = file->Load(lpcwstrFileName, nullptr);
        if (FAILED(hr)) return hr;
        hr = AddFilter(source.get(), lpcwstrFilterName ? lpcwstrFilterName : lpcwstrFileName);
        if (FAILED(hr)) return hr;
        *ppFilter = source.detach();
        // Returns the result of AddFilter and not plain S_OK, so the caller learns when the name
        // had to be changed.
        return hr;
    });
}

HRESULT CFilterGraph::AddSourceFilter(BSTR strFilename, IUnknown** ppUnk) {
    if (!ppUnk) return E_POINTER;
    *ppUnk = nullptr;
    ComPtr<IBaseFilter> source;
    // The file name is used as the filter name too. A null name is refused by the overload called
    // here.
    HRESULT hr = AddSourceFilter(strFilename, strFilename, source.put());
    if (FAILED(hr)) return hr;
    *ppUnk = source.detach();
    return hr;
}

// Adds the source and renders its outputs under one hold of lock_, so no other graph call can come
// between the steps. The second parameter is not used. One rendered output makes the call succeed.
HRESULT CFilterGraph::RenderFile(LPCWSTR lpcwstrFile, LPCWSTR) {
    return Guarded([&]() -> HRESULT {
        if (!lpcwstrFile) return E_POINTER;
        std::lock_guard guard(lock_);
        ComPtr<IBaseFilter> source;
        HRESULT hr = AddSourceFilter(lpcwstrFile, lpcwstrFile, source.put());
        if (FAILED(hr)) return hr;
        bool any = false;
        for (ComPtr<IPin>& pin : PinsOf(source.get()))
            if (DirectionOf(pin.get()) == PINDIR_OUTPUT && SUCCEEDED(Render(pin.get()))) any = true;
        if (!any) {
            // When no output could be rendered the source is removed again, so a failed call does
            // not leave it in the graph.
            RemoveFilter(source.get());
            return VFW_E_CANNOT_RENDER;
        }
        return S_OK;
    });
}

// Places a filter only when every filter it feeds has been placed. For source, splitter, decoder
// and renderer added in that order, the first pass places just the renderer and each later pass
// the next one upstream, four passes in all. The caller holds lock_.
std::vector<ComPtr<IBaseFilter>> CFilterGraph::DownstreamFirst() {
    std::vector<ComPtr<IBaseFilter>> remaining;
    // Runs parallel to remaining: below[i] lists the filters that remaining[i] feeds directly.
    std::vector<std::vector<ComPtr<IBaseFilter>>> below;
    for (Entry& e : filters_) {
        remaining.push_back(e.filter);
        std::vector<ComPtr<IBaseFilter>> feeds;
        for (ComPtr<IPin>& pin : PinsOf(e.filter.get())) {
            if (DirectionOf(pin.get()) != PINDIR_OUTPUT) continue;
            if (ComPtr<IPin> peer = Downstream(pin.get())) {
                if (ComPtr<IBaseFilter> f = FilterOf(peer.get())) feeds.push_back(std::move(f));
            }
        }
        below.push_back(std::move(feeds));
    }
    std::vector<ComPtr<IBaseFilter>> order;
    std::vector<bool> placed(remaining.size(), false);
    auto isPlaced = [&](IBaseFilter* f) {
        for (size_t i = 0; i < remaining.size(); ++i)
            if (placed[i] && SameObject(remaining[i].get(), f)) return true;
        return !Contains(f);  // a filter outside the graph does not hold anything up
    };
    while (order.size() < remaining.size()) {
        bool progress = false;
        for (size_t i = 0; i < remaining.size(); ++i) {
            if (placed[i]) continue;
            // A filter that feeds nothing has an empty list, for which all_of is true, so
            // renderers and unconnected filters are placed in the first pass.
            if (std::all_of(below[i].begin(), below[i].end(), [&](const ComPtr<IBaseFilter>& f) { return isPlaced(f.get()); })) {
                placed[i] = true;
                order.push_back(remaining[i]);
                progress = true;
            }
        }
        if (!progress) {  // a cycle: take the rest as they are
            for (size_t i = 0; i < remaining.size(); ++i)
                if (!placed[i]) {
                    // Placing all the rest at once ends the outer loop; without it a cycle would
                    // keep the loop running for ever.
                    placed[i] = true;
                    order.push_back(remaining[i]);
                }
        }
    }
    return order;
}

// Filters that end a stream: an input fed by a connected output, and no output feeding anything.
int CFilterGraph::CountRenderers() {
    // Works in two passes: the first collects the input pins that outputs in this graph feed, the
    // second counts filters that own such a pin and feed nothing themselves. A splitter with two
    // rendered branches gives 2, and an unconnected filter adds nothing. The result is the number
    // of EC_COMPLETE events to expect.
    int count = 0;
    std::vector<ComPtr<IPin>> fed;
    for (Entry& e : filters_)
        for (ComPtr<IPin>& pin : PinsOf(e.filter.get()))
            if (DirectionOf(pin.get()) == PINDIR_OUTPUT)
                if (ComPtr<IPin> peer = Downstream(pin.get())) fed.push_back(std::move(peer));
    for (Entry& e : filters_) {
        bool isFed = false, feeds = false;
        for (ComPtr<IPin>& pin : PinsOf(e.filter.get())) {
            if (DirectionOf(pin.get()) == PINDIR_OUTPUT) {
                if (Downstream(pin.get())) feeds = true;
            } else if (std::any_of(fed.begin(), fed.end(), [&](const ComPtr<IPin>& p) { return SameObject(p.get(), pin.get()); })) {
                isFed = true;
            }
        }
        if (isFed && !feeds) ++count;
    }
    return count;
}

// Going from stopped to running passes through paused, so each filter sees Pause before Run. The
// caller holds lock_. If a filter refuses to pause out of stop, or to run, the whole graph is
// stopped and that filter's error returned.
HRESULT CFilterGraph::ChangeState(FILTER_STATE target) {
    if (target == state_) return S_OK;
    std::vector<ComPtr<IBaseFilter>> order;
    try {
        // The order is worked out before any filter is touched, so running out of memory here
        // leaves all filters in their present state.
        order = DownstreamFirst();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (target == State_Stopped) {
        // Results are ignored, because one filter's error must not keep the others from being
        // stopped.
        for (auto& f : order) f->Stop();
        state_ = State_Stopped;
        return S_OK;
    }
    if (state_ == State_Stopped) {
        // Counted before the first Pause, because a filter may start streaming when paused and
        // report its end at once; that report must find the new count. Going on from pause does
        // not count again, as the stream is the same.
        const int renderers = CountRenderers();
        {
            std::lock_guard events(eventLock_);
            renderersLeft_ = renderers;
            complete_ = false;
            completeCode_ = 0;
        }
        for (auto& f : order) {
            HRESULT hr = f->Pause();
            if (FAILED(hr)) {
                // Stops every filter, including those not yet paused, so that none is left in a
                // state different from state_.
                for (auto& g : order) g->Stop();
                state_ = State_Stopped;
                return hr;
            }
        }
        state_ = State_Paused;
    }
    if (target == State_Running) {
        for (auto& f : order) {
            // The start time is 0, as there is no reference clock to which a later start could
            // refer.
            HRESULT hr = f->Run(0);
            if (FAILED(hr)) {
                for (auto& g : order) g->Stop();
                state_ = State_Stopped;
                return hr;
            }
        }
    } else if (state_ == State_Running) {
        for (auto& f : order) f->Pause();
    }
    state_ = target;
    return S_OK;
}

HRESULT CFilterGraph::Run() {
    return Guarded([&]() -> HRESULT {
        std::lock_guard guard(lock_);
        return ChangeState(State_Running);
    });
}

HRESULT CFilterGraph::Pause() {
    return Guarded([&]() -> HRESULT {
        std::lock_guard guard(lock_);
        return ChangeState(State_Paused);
    });
}

HRESULT CFilterGraph::Stop() {
    return Guarded([&]() -> HRESULT {
        std::lock_guard guard(lock_);
        return ChangeState(State_Stopped);
    });
}

// Takes lock_, so a change in progress is finished before the state is read, however long it
// takes. The timeout has no part in this.
HRESULT CFilterGraph::GetState(LONG, OAFilterState* pfs) {
    if (!pfs) return E_POINTER;
    std::lock_guard guard(lock_);
    *pfs = state_;
    return S_OK;
}

// --- events

HRESULT CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    return Guarded([&]() -> HRESULT {
        bool wake = false;
        {
            std::lock_guard guard(eventLock_);
            // With two renderers the first EC_COMPLETE takes renderersLeft_ from 2 to 1 and queues
            // nothing; the second takes it to 0, queues one event and wakes the waiters. Further
            // ones find 0 and are ignored, and after an abort complete_ keeps a completion from
            // being reported as well.
            if (EventCode == EC_COMPLETE && defaultCompleteHandling_) {
                // One completion for the graph, once every renderer has finished.
                if (renderersLeft_ > 0 && --renderersLeft_ == 0 && !complete_) {
                    complete_ = true;
                    completeCode_ = EC_COMPLETE;
                    if (!(notifyFlags_ & AM_MEDIAEVENT_NONOTIFY)) events_.push_back(Event{EC_COMPLETE, S_OK, 0});
                    wake = true;
                }
            } else {
                // An abort ends the wait for completion without waiting for the renderers. The
                // first one sets the code; a later one is still queued but does not replace it.
                if ((EventCode == EC_ERRORABORT || EventCode == EC_USERABORT) && !complete_) {
                    complete_ = true;
                    completeCode_ = EventCode;
                    if (EventCode == EC_ERRORABORT) {
                        const auto why = static_cast<HRESULT>(EventParam1);
                        // The sinks run under eventLock_, which keeps ForgetAbortSink from
                        // removing one meanwhile, so a sink must not call Notify from here. They
                        // are always given a failure: a parameter that is no error, such as S_OK,
                        // becomes E_FAIL, while the queued event keeps the original value.
                        for (strm::IKvoStreamAbortSink* sink : abortSinks_) sink->StreamAborted(FAILED(why) ? why : E_FAIL);
                    }
                }
                if (!(notifyFlags_ & AM_MEDIAEVENT_NONOTIFY)) events_.push_back(Event{EventCode, EventParam1, EventParam2});
                wake = true;
            }
        }
        // Done after the lock is released, so a woken thread does not run straight into a mutex
        // still held here.
        if (wake) eventQueued_.notify_all();
        return S_OK;
    });
}

// A negative timeout waits without limit, and 0 only tests the condition. The predicate is tested
// again after each wake, so a wake meant for another kind of waiter does no harm. False means that
// time ran out with the condition still unmet.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, LONG msTimeout, Pred pred) {
    if (msTimeout < 0) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(msTimeout), pred);
}

// Takes the oldest event off the queue. The outputs are cleared first, so a timeout returns
// E_ABORT with zeros in them. It does not touch lock_, so waiting here holds up no graph call.
HRESULT CFilterGraph::GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) {
    if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
    *lEventCode = 0;
    *lParam1 = *lParam2 = 0;
    std::unique_lock guard(eventLock_);
    if (!WaitFor(eventQueued_, guard, msTimeout, [&] { return !events_.empty(); })) return E_ABORT;
    const Event e = events_.front();
    events_.pop_front();
    *lEventCode = e.code;
    *lParam1 = e.param1;
    *lParam2 = e.param2;
    return S_OK;
}

// Waits on the complete_ flag and not on the queue, so the event itself stays there for GetEvent,
// and a second call returns the same code at once.
HRESULT CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* pEvCode) {
    if (!pEvCode) return E_POINTER;
    *pEvCode = 0;
    {
        // Held for the state test only. Keeping lock_ during the wait would block Stop and every
        // other graph call until the stream had ended.
        std::lock_guard guard(lock_);
        if (state_ != State_Running) return VFW_E_WRONG_STATE;
    }
    std::unique_lock guard(eventLock_);
    if (!WaitFor(eventQueued_, guard, msTimeout, [&] { return complete_; })) return E_ABORT;
    *pEvCode = completeCode_;
    return S_OK;
}

HRESULT CFilterGraph::CancelDefaultHandling(LONG lEvCode) {
    if (lEvCode != EC_COMPLETE) return S_FALSE;  // only the completion has a default handling here
    std::lock_guard guard(eventLock_);
    // From now on each renderer's EC_COMPLETE goes into the queue as it arrives and no longer ends
    // WaitForCompletion, which then returns only for an abort or on timeout.
    defaultCompleteHandling_ = false;
    return S_OK;
}

HRESULT CFilterGraph::RestoreDefaultHandling(LONG lEvCode) {
    if (lEvCode != EC_COMPLETE) return S_FALSE;
    std::lock_guard guard(eventLock_);
    defaultCompleteHandling_ = true;
    return S_OK;
}

// --- seeking

std::vector<ComPtr<IMediaSeeking>> CFilterGraph::Seekers(HRESULT& whyNone) {
    std::vector<ComPtr<IMediaSeeking>> out;
    // Set first, so a graph without any seeking filter gives this answer. It is replaced only by
    // the first telling failure, and callers look at it only when the list is empty.
    whyNone = E_NOTIMPL;
    for (Entry& e : filters_) {
        ComPtr<IMediaSeeking> s;
        if (FAILED(e.filter.as(s)) || !s) continue;
        // The capabilities, not the duration: a duration may cost a walk of the whole stream.
        DWORD caps = 0;
        const HRESULT hr = s->GetCapabilities(&caps);
        if (SUCCEEDED(hr))
            out.push_back(std::move(s));
        else if (hr != VFW_E_NOT_CONNECTED && hr != E_NOTIMPL && whyNone == E_NOTIMPL)  // an unconnected splitter cannot seek
            whyNone = hr;
    }
    return out;
}

HRESULT CFilterGraph::GetCapabilities(DWORD* pCapabilities) {
    return Guarded([&]() -> HRESULT {
        if (!pCapabilities) return E_POINTER;
        std::lock_guard guard(lock_);
        HRESULT whyNone = E_NOTIMPL;
        auto seekers = Seekers(whyNone);
        if (seekers.empty()) {
            *pCapabilities = 0;
            return whyNone;
        }
        // Starts with all bits set and keeps those that every seeker has: 0x7 and 0x5 give 0x5.
        // The graph can promise only what all of them can do.
        DWORD caps = ~DWORD{0};
        for (auto& s : seekers) {
            DWORD c = 0;
            s->GetCapabilities(&c);
            caps &= c;
        }
        *pCapabilities = caps;
        return S_OK;
    });
}

// Reduces the request to what the graph has. Asked 0x3 with 0x1 present, it writes 0x1 and returns
// S_FALSE; with only 0x4 present it writes 0 and returns E_FAIL. An empty request counts as met.
HRESULT CFilterGraph::CheckCapabilities(DWORD* pCapabilities) {
    if (!pCapabilities) return E_POINTER;
    DWORD have = 0;
    HRESULT hr = GetCapabilities(&have);
    if (FAILED(hr)) return hr;
    const DWORD asked = *pCapabilities;
    *pCapabilities &= have;
    if (*pCapabilities == asked) return S_OK;
    return *pCapabilities ? S_FALSE : E_FAIL;
}

HRESULT CFilterGraph::IsFormatSupported(const GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CFilterGraph::QueryPreferredFormat(GUID* pFormat) { return GetTimeFormat(pFormat); }

HRESULT CFilterGraph::GetTimeFormat(GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

HRESULT CFilterGraph::IsUsingTimeFormat(const GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

// Media time is the one format in use, so choosing it stores nothing, and any other is refused.
HRESULT CFilterGraph::SetTimeFormat(const GUID* pFormat) {
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CFilterGraph::GetDuration(LONGLONG* pDuration) {
    return Guarded([&]() -> HRESULT {
        if (!pDuration) return E_POINTER;
        *pDuration = 0;
        std::lock_guard guard(lock_);
        HRESULT whyNone = E_NOTIMPL;
        auto seekers = Seekers(whyNone);
        if (seekers.empty()) return whyNone;
        // A seeker that cannot tell its duration (its stream cannot be read)
        // leaves the graph's unknown: its failure is the answer.
        for (auto& s : seekers) {
            LONGLONG d = 0;
            const HRESULT hr = s->GetDuration(&d);
            if (FAILED(hr)) {
                *pDuration = 0;
                return hr;
            }
            *pDuration = std::max(*pDuration, d);
        }
        return S_OK;
    });
}

HRESULT CFilterGraph::GetStopPosition(LONGLONG* pStop) {
    return Guarded([&]() -> HRESULT {
        if (!pStop) return E_POINTER;
        std::lock_guard guard(lock_);
        HRESULT whyNone = E_NOTIMPL;
        auto seekers = Seekers(whyNone);
        if (seekers.empty()) return whyNone;
        // The first seeker in the order of adding speaks for the graph, the same one whose times
        // SetPositions returns.
        return seekers.front()->GetStopPosition(pStop);
    });
}

HRESULT CFilterGraph::GetCurrentPosition(LONGLONG* pCurrent) {
    return Guarded([&]() -> HRESULT {
        if (!pCurrent) return E_POINTER;
        std::lock_guard guard(lock_);
        HRESULT whyNone = E_NOTIMPL;
        auto seekers = Seekers(whyNone);
        if (seekers.empty()) return whyNone;
        return seekers.front()->GetCurrentPosition(pCurrent);
    });
}

HRESULT CFilterGraph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                        const GUID* pSourceFormat) {
    if (!pTarget) return E_POINTER;
    // A null format means the current one, which is always media time here, so a conversion is at
    // most a copy.
    auto isMediaTime = [](const GUID* f) { return !f || *f == TIME_FORMAT_MEDIA_TIME; };
    if (!isMediaTime(pTargetFormat) || !isMediaTime(pSourceFormat)) return E_INVALIDARG;
    *pTarget = Source;
    return S_OK;
}

HRESULT CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard guard(lock_);
        HRESULT whyNone = E_NOTIMPL;
        auto seekers = Seekers(whyNone);
        if (seekers.empty()) return whyNone;
        // Only a moved start on a graph that is not stopped needs this; a stopped graph resets the
        // same values when it is next paused or run.
        if ((dwCurrentFlags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_NoPositioning && state_ != State_Stopped) {
            // A running graph starts a new stream, whose end is to be reported again:
            // count before the filters start streaming it.
            const int renderers = CountRenderers();
            // Lives in this block only, so eventLock_ is free again before the seekers are called;
            // they may send events while they reposition.
            std::lock_guard events(eventLock_);
            renderersLeft_ = renderers;
            complete_ = false;
        }
        HRESULT result = S_OK;
        for (auto& s : seekers) {
            // Each seeker gets fresh copies, because with AM_SEEKING_ReturnTime it may overwrite
            // them. Shared variables would pass the first one's result to the second as its
            // target.
            LONGLONG current = pCurrent ? *pCurrent : 0, stop = pStop ? *pStop : 0;
            HRESULT hr = s->SetPositions(pCurrent ? &current : nullptr, dwCurrentFlags, pStop ? &stop : nullptr, dwStopFlags);
            // A failure does not end the loop: the remaining seekers are still moved, and the last
            // failure is returned.
            if (FAILED(hr)) result = hr;
            else if (&s == &seekers.front()) {
                if ((dwCurrentFlags & AM_SEEKING_ReturnTime) && pCurrent) *pCurrent = current;
                if ((dwStopFlags & AM_SEEKING_ReturnTime) && pStop) *pStop = stop;
            }
        }
        return result;
    });
}

// Either pointer may be null and is then skipped. If the current position fails, the stop position
// is not asked for.
HRESULT CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    if (pCurrent) {
        HRESULT hr = GetCurrentPosition(pCurrent);
        if (FAILED(hr)) return hr;
    }
    if (pStop) return GetStopPosition(pStop);
    return S_OK;
}

// The whole stream counts as available, from 0 to the graph's duration, so a request for the end
// can fail for the same reasons as GetDuration.
HRESULT CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    if (pEarliest) *pEarliest = 0;
    if (pLatest) return GetDuration(pLatest);
    return S_OK;
}

// Passes the rate to the seekers in the order of adding and returns the first refusal.
HRESULT CFilterGraph::SetRate(double dRate) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard guard(lock_);
        HRESULT whyNone = E_NOTIMPL;
        auto seekers = Seekers(whyNone);
        if (seekers.empty()) return whyNone;
        for (auto& s : seekers) {
            HRESULT hr = s->SetRate(dRate);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

HRESULT CFilterGraph::GetRate(double* pdRate) {
    if (!pdRate) return E_POINTER;
    *pdRate = 1.0;
    return S_OK;
}

HRESULT CFilterGraph::GetPreroll(LONGLONG* pllPreroll) {
    if (!pllPreroll) return E_POINTER;
    *pllPreroll = 0;
    return S_OK;
}

}  // namespace

// The way in for creating a graph. The output is cleared before the other checks, so a refused
// call leaves null there. Aggregation is not supported, hence a non-null outer is refused.
HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CFilterGraph>(riid, ppv);
}

}  // namespace kvo::graph
