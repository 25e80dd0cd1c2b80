// The free-threaded marshaler and OleRun.
#include <atomic>
#include <new>
#include <win/comutil.h>

namespace {

// Aggregated by objects that want to be called directly from any thread.
// There are no apartments and no other processes here, so the marshaling
// methods have nothing to do and answer E_NOTIMPL; what matters is that the
// aggregate answers IMarshal.
class FreeThreadedMarshaler final : public IUnknown {
public:
    explicit FreeThreadedMarshaler(IUnknown* outer) : outer_(outer ? outer : this), marshal_(*this) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IMarshal) {
            *ppv = static_cast<IMarshal*>(&marshal_);
            marshal_.AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    // Answers for the aggregate: identity and reference count are the outer
    // object's.
    class Marshal final : public IMarshal {
    public:
        explicit Marshal(FreeThreadedMarshaler& owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return owner_.outer_->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner_.outer_->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner_.outer_->Release(); }

        HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) override {
            if (pCid) *pCid = GUID_NULL;
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* pSize) override {
            if (pSize) *pSize = 0;
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE MarshalInterface(IUnknown*, REFIID, void*, DWORD, void*, DWORD) override {
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE UnmarshalInterface(IUnknown*, REFIID, void** ppv) override {
            if (ppv) *ppv = nullptr;
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IUnknown*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return E_NOTIMPL; }

    private:
        FreeThreadedMarshaler& owner_;
    };

    ~FreeThreadedMarshaler() = default;

    IUnknown* outer_;  // not held: the outer object holds this one
    Marshal marshal_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

KVO_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal) {
    if (!ppunkMarshal) return E_INVALIDARG;
    *ppunkMarshal = nullptr;
    auto* ftm = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
    if (!ftm) return E_OUTOFMEMORY;
    *ppunkMarshal = ftm;
    return S_OK;
}

KVO_API HRESULT OleRun(IUnknown* pUnknown) {
    if (!pUnknown) return E_INVALIDARG;
    kvo::ComPtr<IRunnableObject> runnable;
    if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, runnable.put_void())) || !runnable) return S_OK;
    return runnable->Run(nullptr);
}
