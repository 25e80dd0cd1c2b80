/*
 * Provides the common ground for stream filters: pins that agree on a type and an allocator, and a
 * filter that moves between stopped, paused and running. An output pin's Connect offers types to
 * the peer, whose ReceiveConnection accepts or refuses, and CompleteConnect then settles the
 * buffers. While streaming, samples go from Deliver to the peer's Receive and on to OnReceive. The
 * filter's state lock guards connections and state changes, and each input pin's receiveLock_
 * serialises its stream. Code that runs under receiveLock_ must not wait for the state lock,
 * because Stop holds that one while it waits for receivers.
 */
#include <strmbase/filter.h>

#include <cstring>

namespace kvo::strm {
namespace {

// A snapshot of a filter's pins, taken at creation and at Reset.
class CEnumPins final : public CUnknown, public IEnumPins {
public:
    KVO_STRM_IUNKNOWN
    explicit CEnumPins(CBaseFilter* filter) : filter_(filter) { Snapshot(); }

    HRESULT STDMETHODCALLTYPE Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override {
        if (!ppPins) return E_POINTER;
        // The count may be left out only when one pin is asked for, since then the return value
        // tells it.
        if (cPins != 1 && !pcFetched) return E_POINTER;
        ULONG n = 0;
        while (n < cPins && pos_ < pins_.size()) {
            ppPins[n] = pins_[pos_++].get();
            ppPins[n]->AddRef();
            ++n;
        }
        if (pcFetched) *pcFetched = n;
        // S_FALSE means fewer than asked: with 3 pins and pos_ at 2, a request for 2 yields one
        // pin and S_FALSE.
        return n == cPins ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG cPins) override {
        const size_t left = pins_.size() - pos_;
        if (cPins > left) {
            pos_ = pins_.size();
            return S_FALSE;
        }
        pos_ += cPins;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        try {
            Snapshot();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        HRESULT hr = CreateInstance<CEnumPins>(IID_IEnumPins, reinterpret_cast<void**>(ppEnum), filter_.get());
        // The clone takes a snapshot of its own and is then moved to the same index.
        if (SUCCEEDED(hr)) (*ppEnum)->Skip(static_cast<ULONG>(pos_));
        return hr;
    }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IEnumPins) return static_cast<IEnumPins*>(this);
        return nullptr;
    }

private:
    void Snapshot() {
        // The state lock keeps the pins from changing between the count and the calls to GetPin.
        std::lock_guard guard(filter_->StateLock());
        std::vector<kvo::ComPtr<IPin>> pins;
        const int n = filter_->GetPinCount();
        for (int i = 0; i < n; ++i) pins.emplace_back(filter_->GetPin(i));
        // The new list is complete before it replaces the old one, so if memory runs out, Reset
        // leaves the enumerator as it was.
        pins_ = std::move(pins);
        pos_ = 0;
    }

    kvo::ComPtr<CBaseFilter> filter_;
    std::vector<kvo::ComPtr<IPin>> pins_;
    size_t pos_ = 0;
};

// A snapshot of the types a pin proposes.
class CEnumMediaTypes final : public CUnknown, public IEnumMediaTypes {
public:
    KVO_STRM_IUNKNOWN
    CEnumMediaTypes(IPin* pin, std::vector<CMediaType> types, size_t pos)
        : pin_(pin), types_(std::move(types)), pos_(pos) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        if (count != 1 && !fetched) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < types_.size()) {
            out[n] = types_[pos_].Duplicate();
            if (!out[n]) {
                // The call fails as a whole: the caller is told 0 and would not free the copies
                // already made, so they are freed here.
                for (ULONG i = 0; i < n; ++i) DeleteMediaType(out[i]);
                if (fetched) *fetched = 0;
                return E_OUTOFMEMORY;
            }
            ++pos_;
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        const size_t left = types_.size() - pos_;
        if (count > left) {
            pos_ = types_.size();
            return S_FALSE;
        }
        pos_ += count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        // Unlike the pin enumerator, this one keeps the types it was created with and only
        // rewinds.
        pos_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        try {
            return CreateInstance<CEnumMediaTypes>(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum), pin_.get(),
                                                   types_, pos_);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) return static_cast<IEnumMediaTypes*>(this);
        return nullptr;
    }

private:
    kvo::ComPtr<IPin> pin_;
    std::vector<CMediaType> types_;
    size_t pos_;
};

}  // namespace

// --- CBasePin

CBasePin::CBasePin(CBaseFilter* filter, std::u16string name, PIN_DIRECTION dir)
    : filter_(filter), name_(std::move(name)), dir_(dir) {}

HRESULT CBasePin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IPin) *ppv = static_cast<IPin*>(this);
    else *ppv = GetPinInterface(riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// Pins have no reference count of their own. They count on the filter, so a reference to a pin
// keeps the whole filter alive.
ULONG CBasePin::AddRef() { return filter_->AddRef(); }
ULONG CBasePin::Release() { return filter_->Release(); }

// The default proposes no type, which leaves a connection to the types of the other side.
HRESULT CBasePin::GetMediaType(int, CMediaType&) { return VFW_S_NO_MORE_ITEMS; }

HRESULT CBasePin::CheckConnect(IPin* pin) {
    PIN_DIRECTION other;
    HRESULT hr = pin->QueryDirection(&other);
    if (FAILED(hr)) return hr;
    // Two pins fit only if one is an input and the other an output.
    return other == dir_ ? VFW_E_INVALID_DIRECTION : S_OK;
}

void CBasePin::ResetConnection() {
    connected_.reset();
    mt_.Clear();
}

// Tries one type with one peer. This side checks first, then the peer through ReceiveConnection,
// and last CompleteConnect runs here. Each failure undoes what was done so far, so the next type
// starts from an unconnected pin.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType& mt) {
    HRESULT hr = CheckConnect(receivePin);
    if (FAILED(hr)) {
        // Needed even this early, because a derived CheckConnect may already hold something;
        // CBaseOutputPin stores input_ there.
        BreakConnect();
        return hr;
    }
    if (CheckMediaType(mt) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Peer and type are set before ReceiveConnection, so that the peer can already ask this pin
    // about the connection.
    connected_ = kvo::ComPtr<IPin>(receivePin);
    try {
        mt_ = mt;
    } catch (...) {
        ResetConnection();
        BreakConnect();
        return E_OUTOFMEMORY;
    }
    hr = receivePin->ReceiveConnection(this, &mt);
    if (FAILED(hr)) {
        ResetConnection();
        BreakConnect();
        return hr;
    }
    hr = CompleteConnect(receivePin);
    if (FAILED(hr)) {
        // By now the peer regards itself as connected, so it has to be told to let go as well.
        receivePin->Disconnect();
        ResetConnection();
        BreakConnect();
        return hr;
    }
    return S_OK;
}

// Offers the listed types one by one and stops at the first that connects. Types that do not match
// the partial type are passed over. If two types are refused with VFW_E_TYPE_NOT_ACCEPTED and one
// between them fails with E_FAIL, the result is E_FAIL.
HRESULT CBasePin::TryTypes(IPin* receivePin, const AM_MEDIA_TYPE* partial, IEnumMediaTypes* types) {
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* t = nullptr;
        ULONG fetched = 0;
        // S_FALSE at the end of the list is a success code, so the test is against S_OK.
        if (types->Next(1, &t, &fetched) != S_OK || fetched != 1) break;
        HRESULT hr;
        try {
            CMediaType candidate(*t);
            DeleteMediaType(t);
            if (!candidate.MatchesPartial(partial)) continue;
            hr = AttemptConnection(receivePin, candidate);
        } catch (...) {
            DeleteMediaType(t);
            return E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) return hr;
        // Keep the most telling failure: a refusal of the stream beats "no type".
        if (hr != VFW_E_TYPE_NOT_ACCEPTED) last = hr;
    }
    return last;
}

HRESULT CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (!pReceivePin) return E_POINTER;
    // The lock is held throughout the negotiation. EnumMediaTypes below takes it again on the same
    // thread, so it has to be recursive.
    std::lock_guard guard(filter_->StateLock());
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (filter_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    try {
        // A type with major type, subtype and format all given leaves nothing to search for, so it
        // is the only one tried.
        if (pmt && pmt->majortype != GUID_NULL && pmt->subtype != GUID_NULL && pmt->formattype != GUID_NULL)
            return AttemptConnection(pReceivePin, CMediaType(*pmt));
    } catch (...) {
        return E_OUTOFMEMORY;
    }

    HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; ++pass) {
        // Each side's list gets one pass. If TryOwnTypesFirst is true, pass 0 takes this pin's
        // types and pass 1 the peer's; if false, the order is reversed.
        const bool own = (pass == 0) == TryOwnTypesFirst();
        kvo::ComPtr<IEnumMediaTypes> types;
        HRESULT hr = own ? EnumMediaTypes(types.put()) : pReceivePin->EnumMediaTypes(types.put());
        if (FAILED(hr) || !types) continue;
        hr = TryTypes(pReceivePin, pmt, types.get());
        if (SUCCEEDED(hr)) return hr;
        // A specific failure of either pass outlives the general "no acceptable types" of the
        // other.
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES) result = hr;
    }
    return result;
}

// The accepting half of AttemptConnection, called by the connecting pin. It applies the same
// checks from this side and leaves the pin unconnected if one fails.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (!pConnector || !pmt) return E_POINTER;
    std::lock_guard guard(filter_->StateLock());
    if (connected_) return VFW_E_ALREADY_CONNECTED;
    if (filter_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    try {
        CMediaType mt(*pmt);
        if (CheckMediaType(mt) != S_OK) {
            BreakConnect();
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        // The type is stored before CompleteConnect, which may need it.
        mt_ = std::move(mt);
    } catch (...) {
        BreakConnect();
        return E_OUTOFMEMORY;
    }
    connected_ = kvo::ComPtr<IPin>(pConnector);
    hr = CompleteConnect(pConnector);
    if (FAILED(hr)) {
        ResetConnection();
        BreakConnect();
    }
    return hr;
}

HRESULT CBasePin::Disconnect() {
    std::lock_guard guard(filter_->StateLock());
    if (filter_->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    // S_FALSE tells that there was nothing to undo; it is not an error.
    if (!connected_) return S_FALSE;
    BreakConnect();
    ResetConnection();
    return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pPin) {
    if (!pPin) return E_POINTER;
    *pPin = nullptr;
    std::lock_guard guard(filter_->StateLock());
    if (!connected_) return VFW_E_NOT_CONNECTED;
    *pPin = connected_.get();
    (*pPin)->AddRef();
    return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    // Cleared before the first check that can fail, so the caller can free the structure whatever
    // the result.
    std::memset(pmt, 0, sizeof *pmt);
    std::lock_guard guard(filter_->StateLock());
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return CopyMediaType(pmt, &mt_);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    pInfo->pFilter = filter_;
    // The caller receives a counted pointer to the filter and has to release it.
    filter_->AddRef();
    pInfo->dir = dir_;
    CopyName(pInfo->achName, MAX_PIN_NAME, name_);
    return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (!pPinDir) return E_POINTER;
    *pPinDir = dir_;
    return S_OK;
}

// The pin's name doubles as its id, which is what FindPin compares with. The caller frees the copy
// with CoTaskMemFree.
HRESULT CBasePin::QueryId(LPWSTR* Id) {
    if (!Id) return E_POINTER;
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(WCHAR)));
    if (!*Id) return E_OUTOFMEMORY;
    CopyName(*Id, name_.size() + 1, name_);
    return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    try {
        // Errors of CheckMediaType are folded into S_FALSE too, so the answer is a plain yes or
        // no.
        return CheckMediaType(CMediaType(*pmt)) == S_OK ? S_OK : S_FALSE;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    try {
        std::vector<CMediaType> types;
        {
            std::lock_guard guard(filter_->StateLock());
            for (int i = 0;; ++i) {
                CMediaType mt;
                // The list ends at the first result other than S_OK. VFW_S_NO_MORE_ITEMS counts as
                // success, so a test with FAILED would never end the loop.
                if (GetMediaType(i, mt) != S_OK) break;
                types.push_back(std::move(mt));
            }
        }
        return CreateInstance<CEnumMediaTypes>(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum), this,
                                               std::move(types), size_t{0});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG* nPin) {
    if (nPin) *nPin = 0;
    // E_NOTIMPL means "every input pin feeds every output pin", which holds here.
    return E_NOTIMPL;
}

// These three calls travel downstream and so arrive at input pins, which override them; on other
// pins they are a caller's mistake.
HRESULT CBasePin::EndOfStream() { return E_UNEXPECTED; }
HRESULT CBasePin::BeginFlush() { return E_UNEXPECTED; }
HRESULT CBasePin::EndFlush() { return E_UNEXPECTED; }
HRESULT CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

// --- CBaseInputPin

void* CBaseInputPin::GetPinInterface(REFIID riid) {
    if (riid == IID_IMemInputPin) return static_cast<IMemInputPin*>(this);
    return nullptr;
}

void CBaseInputPin::BreakConnect() { allocator_.reset(); }

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (!ppAllocator) return E_POINTER;
    *ppAllocator = nullptr;
    std::lock_guard guard(filter_->StateLock());
    // Created on first demand and kept, so that repeated calls return the same allocator until the
    // connection breaks or NotifyAllocator names another.
    if (!allocator_) {
        HRESULT hr = CMemAllocator::Create(allocator_.put());
        if (FAILED(hr)) return hr;
    }
    *ppAllocator = allocator_.get();
    (*ppAllocator)->AddRef();
    return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL) {
    if (!pAllocator) return E_POINTER;
    std::lock_guard guard(filter_->StateLock());
    // The output pin makes the choice, which may differ from the allocator offered by
    // GetAllocator.
    allocator_ = kvo::ComPtr<IMemAllocator>(pAllocator);
    return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// Decides whether stream data may enter. Receive and EndOfStream call it under receiveLock_ and go
// on only for S_OK. Flushing gives S_FALSE, a success code that tells the sender to stop without
// reporting an error; it is tested before the end of stream, so it wins when both apply.
HRESULT CBaseInputPin::CheckStreaming() const {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    if (!IsActive()) return VFW_E_WRONG_STATE;
    if (IsFlushing()) return S_FALSE;
    if (endOfStream_.load(std::memory_order_acquire)) return VFW_E_SAMPLE_REJECTED_EOS;
    return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* pSample) {
    if (!pSample) return E_POINTER;
    // Held during the whole of OnReceive, so samples are handled one at a time and
    // WaitForReceivers can tell when the last one is done.
    std::lock_guard guard(receiveLock_);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    // Exceptions must not cross a COM interface, so they become error codes here.
    try {
        return OnReceive(pSample);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
    if (!pSamples || !nSamplesProcessed) return E_POINTER;
    *nSamplesProcessed = 0;
    HRESULT hr = S_OK;
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        // S_FALSE stops the batch as well. If the third of five samples returns it, the count is 2
        // and the result S_FALSE.
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

HRESULT CBaseInputPin::EndOfStream() {
    std::lock_guard guard(receiveLock_);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    // Set before the handler runs, so later samples are rejected even if OnEndOfStream fails.
    endOfStream_.store(true, std::memory_order_release);
    try {
        return OnEndOfStream();
    } catch (...) {
        return E_FAIL;
    }
}

// Deliberately does without receiveLock_: a Receive in progress may hold it while blocked, and it
// is OnBeginFlush that gets the chance to wake it. The flag goes first, so calls arriving
// meanwhile are turned away.
HRESULT CBaseInputPin::BeginFlush() {
    flushing_.store(true, std::memory_order_release);
    return OnBeginFlush();
}

HRESULT CBaseInputPin::EndFlush() {
    HRESULT hr;
    {
        // The flush has ended every receive call; what follows starts a new stream.
        std::lock_guard guard(receiveLock_);
        hr = OnEndFlush();
        endOfStream_.store(false, std::memory_order_release);
    }
    // Cleared last, so that no sample gets in before OnEndFlush has reset the stream.
    flushing_.store(false, std::memory_order_release);
    return hr;
}

HRESULT CBaseInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    // The lock keeps the segment from changing in the middle of a sample.
    std::lock_guard guard(receiveLock_);
    segmentStart_ = tStart;
    segmentStop_ = tStop;
    try {
        return OnNewSegment(tStart, tStop, dRate);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CBaseInputPin::Active() {
    endOfStream_.store(false, std::memory_order_release);
    flushing_.store(false, std::memory_order_release);
    // The leftovers of the last run are cleared before active_ admits the first sample.
    active_.store(true, std::memory_order_release);
    return S_OK;
}

void CBaseInputPin::Inactive() {
    active_.store(false, std::memory_order_release);
}

// --- CBaseOutputPin

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) return hr;
    input_.reset();
    // Samples travel through IMemInputPin, so a peer without it cannot be served. The pointer
    // stays in input_ until BreakConnect.
    hr = pin->QueryInterface(IID_IMemInputPin, input_.put_void());
    return FAILED(hr) ? VFW_E_NO_TRANSPORT : S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    // Combines the wishes of both sides by taking the larger value of each field. If the input
    // asks for 4 buffers of 1000 bytes aligned to 16 and DecideBufferSize settles on 2 of 4096
    // aligned to 1, the request is 4 of 4096 aligned to 16. An input without requirements counts
    // as zeros.
    ALLOCATOR_PROPERTIES wanted{};
    if (FAILED(input_->GetAllocatorRequirements(&wanted))) wanted = ALLOCATOR_PROPERTIES{};
    ALLOCATOR_PROPERTIES request = wanted;
    HRESULT hr = DecideBufferSize(request);
    if (FAILED(hr)) return hr;
    request.cBuffers = std::max(request.cBuffers, wanted.cBuffers);
    request.cbBuffer = std::max(request.cbBuffer, wanted.cbBuffer);
    request.cbAlign = std::max<LONG>(std::max(request.cbAlign, wanted.cbAlign), 1);
    request.cbPrefix = std::max(request.cbPrefix, wanted.cbPrefix);

    // The input pin's allocator when it offers one, else our own.
    kvo::ComPtr<IMemAllocator> allocator;
    ALLOCATOR_PROPERTIES actual{};
    // The offered allocator has to grant at least the requested number and size; it may accept the
    // call and still give less.
    if (SUCCEEDED(input_->GetAllocator(allocator.put())) && allocator &&
        SUCCEEDED(allocator->SetProperties(&request, &actual)) && actual.cBuffers >= request.cBuffers &&
        actual.cbBuffer >= request.cbBuffer) {
    } else {
        allocator.reset();
        hr = CMemAllocator::Create(allocator.put());
        if (FAILED(hr)) return hr;
        hr = allocator->SetProperties(&request, &actual);
        if (FAILED(hr)) return hr;
    }
    // The input has to agree to the allocator before this pin keeps it. On failure the members
    // stay unset and the connecting code cleans up.
    hr = input_->NotifyAllocator(allocator.get(), FALSE);
    if (FAILED(hr)) return hr;
    allocator_ = std::move(allocator);
    props_ = actual;
    return S_OK;
}

void CBaseOutputPin::BreakConnect() {
    // Frees a thread still waiting for a buffer before the allocator is let go.
    if (allocator_) allocator_->Decommit();
    allocator_.reset();
    input_.reset();
    props_ = ALLOCATOR_PROPERTIES{};
}

HRESULT CBaseOutputPin::Active() {
    if (!allocator_) return S_OK;
    return allocator_->Commit();
}

void CBaseOutputPin::Inactive() {
    // Makes a GetDeliveryBuffer blocked on another thread return with an error, without which Stop
    // could wait for it forever.
    if (allocator_) allocator_->Decommit();
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample) {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    if (!allocator_) return VFW_E_NO_ALLOCATOR;
    // Without flags the call blocks until a sample is free or the allocator is decommitted.
    return allocator_->GetBuffer(sample, nullptr, nullptr, 0);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    if (!input_) return VFW_E_NOT_CONNECTED;
    return input_->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    // Stream events go through the peer's IPin, whereas samples go through IMemInputPin.
    return connected_->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (!connected_) return VFW_E_NOT_CONNECTED;
    return connected_->NewSegment(tStart, tStop, dRate);
}

// --- CBaseFilter

void* CBaseFilter::GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
        return static_cast<IBaseFilter*>(this);
    return nullptr;
}

HRESULT CBaseFilter::GetClassID(CLSID* pClassID) {
    if (!pClassID) return E_POINTER;
    *pClassID = clsid_;
    return S_OK;
}

// The order matters. Deactivating the pins first refuses new samples and unblocks threads waiting
// for a buffer, and OnStopStreaming lets the derived filter end its work. Only then can waiting
// for receivers finish, and only after that is the stopped state announced.
HRESULT CBaseFilter::Stop() {
    std::lock_guard guard(stateLock_);
    if (State() == State_Stopped) return S_OK;
    const int n = GetPinCount();
    for (int i = 0; i < n; ++i) GetPin(i)->Inactive();
    OnStopStreaming();
    WaitForReceivers();
    state_.store(State_Stopped, std::memory_order_release);
    return S_OK;
}

void CBaseFilter::WaitForReceivers() {
    const int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin->Direction() != PINDIR_INPUT) continue;
        // Taking and dropping the lock waits for a call already inside; later ones find the pin
        // inactive and return.
        if (auto* input = dynamic_cast<CBaseInputPin*>(pin)) std::lock_guard wait(input->ReceiveLock());
    }
}

HRESULT CBaseFilter::Pause() {
    std::lock_guard guard(stateLock_);
    // Coming from the running state there is nothing to start, and only the state changes.
    if (State() == State_Stopped) {
        const int n = GetPinCount();
        HRESULT hr = S_OK;
        for (int i = 0; i < n && SUCCEEDED(hr); ++i) {
            CBasePin* pin = GetPin(i);
            // Unconnected pins are left out, as they have no stream to prepare.
            if (pin->IsConnected()) hr = pin->Active();
        }
        if (SUCCEEDED(hr)) {
            try {
                hr = OnStartStreaming();
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            } catch (...) {
                hr = E_FAIL;
            }
        }
        if (FAILED(hr)) {
            // Pins that were never activated are included, so Inactive has to tolerate that. The
            // state has not been touched and is still stopped.
            for (int i = 0; i < n; ++i) GetPin(i)->Inactive();
            OnStopStreaming();
            WaitForReceivers();
            return hr;
        }
    }
    state_.store(State_Paused, std::memory_order_release);
    return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME) {
    std::lock_guard guard(stateLock_);
    if (State() == State_Stopped) {
        // Starting goes through Pause, so there is one start sequence. It locks stateLock_ a
        // second time on this thread.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    state_.store(State_Running, std::memory_order_release);
    return S_OK;
}

HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
    if (!State) return E_POINTER;
    *State = this->State();
    return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    std::lock_guard guard(stateLock_);
    // A null clock is allowed and removes the current one.
    clock_ = kvo::ComPtr<IReferenceClock>(pClock);
    return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    if (!pClock) return E_POINTER;
    std::lock_guard guard(stateLock_);
    *pClock = clock_.get();
    if (*pClock) (*pClock)->AddRef();
    return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    try {
        return CreateInstance<CEnumPins>(IID_IEnumPins, reinterpret_cast<void**>(ppEnum), this);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (!ppPin) return E_POINTER;
    *ppPin = nullptr;
    if (!Id) return E_POINTER;
    const std::u16string_view id(Id);
    std::lock_guard guard(stateLock_);
    const int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
        CBasePin* pin = GetPin(i);
        // The comparison is exact, including case.
        if (pin->Name() == id) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    std::lock_guard guard(stateLock_);
    CopyName(pInfo->achName, MAX_FILTER_NAME, name_);
    pInfo->pGraph = graph_;
    // The graph pointer may be null; otherwise the caller gets a reference to release.
    if (graph_) graph_->AddRef();
    return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    std::lock_guard guard(stateLock_);
    // The graph holds its filters, so a counted pointer back would form a cycle. A null graph
    // means leaving it, which also clears the sink below.
    graph_ = pGraph;
    eventSink_.store(nullptr, std::memory_order_release);
    if (pGraph) {
        IMediaEventSink* sink = nullptr;
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
            eventSink_.store(sink, std::memory_order_release);
            // The sink is kept without a reference for the same reason, so it must not be used
            // once the filter has left the graph.
            sink->Release();
        }
    }
    try {
        name_ = pName ? std::u16string(pName) : std::u16string();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
    if (pVendorInfo) *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
    // Read atomically instead of under stateLock_, so that a streaming thread can report an event
    // while Stop holds the lock and waits for that very thread.
    IMediaEventSink* sink = eventSink_.load(std::memory_order_acquire);
    if (!sink) return S_FALSE;
    return sink->Notify(code, param1, param2);
}

}  // namespace kvo::strm
