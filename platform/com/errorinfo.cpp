// The per-thread error object and the standard error-information object.
#include <atomic>
#include <mutex>
#include <new>
#include <win/comutil.h>

namespace {

// One object serves both the writer's and the reader's interface, with a single reference count
// behind them. The mutex guards the fields, since setters and getters may run on different
// threads.
class ErrorInfoObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered with the IErrorInfo base every time, because COM compares IUnknown
        // pointers to tell whether two interfaces belong to the same object.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
            *ppv = static_cast<IErrorInfo*>(this);
        } else if (riid == IID_ICreateErrorInfo) {
            *ppv = static_cast<ICreateErrorInfo*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ is gone once the object deletes itself.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* p) override { return Get(source_, p); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* p) override { return Get(description_, p); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* p) override { return Get(helpFile_, p); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* p) override {
        if (!p) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *p = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        std::lock_guard lock(mutex_);
        guid_ = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Set(source_, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Set(description_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Set(helpFile_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
        std::lock_guard lock(mutex_);
        helpContext_ = c;
        return S_OK;
    }

private:
    ~ErrorInfoObject() = default;

    // A field never set gives a null BSTR, which reads as empty.
    HRESULT Get(const kvo::Bstr& field, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // The lock covers the copy as well, so a concurrent Set cannot free the string while it is
        // being read. The caller owns the copy and frees it with SysFreeString.
        std::lock_guard lock(mutex_);
        if (!field.get()) return S_OK;
        *out = SysAllocStringLen(field.get(), field.length());
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Set(kvo::Bstr& field, LPOLESTR s) {
        // The copy is made before the lock is taken and the field touched, so a failed allocation
        // leaves the old value in place. A null s clears the field.
        BSTR copy = nullptr;
        if (s) {
            copy = SysAllocString(s);
            if (!copy) return E_OUTOFMEMORY;
        }
        std::lock_guard lock(mutex_);
        field = kvo::Bstr::Attach(copy);
        return S_OK;
    }

    // Starts at one: the creator already holds a reference, which CreateErrorInfo passes to its
    // caller.
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    GUID guid_{};
    kvo::Bstr source_;
    kvo::Bstr description_;
    kvo::Bstr helpFile_;
    DWORD helpContext_ = 0;
};

// Released when the thread ends, so an error object left behind does not leak.
thread_local kvo::ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

KVO_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    // The nothrow form turns a failed allocation into a null pointer, so it is reported as an
    // HRESULT and no exception crosses the COM boundary.
    auto* obj = new (std::nothrow) ErrorInfoObject();
    if (!obj) return E_OUTOFMEMORY;
    *pperrinfo = obj;
    return S_OK;
}

KVO_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    // The old object is released after the slot holds the new one, so its
    // destructor may itself set error information safely.
    kvo::ComPtr<IErrorInfo> old(std::move(t_errorInfo));
    // The move above left the slot empty, so this assignment releases nothing. A null perrinfo
    // simply clears the thread's error.
    t_errorInfo = kvo::ComPtr<IErrorInfo>(perrinfo);
    return S_OK;
}

// Reading consumes the error: detach passes the slot's reference to the caller and leaves the slot
// empty. After one SetErrorInfo with an object, the first call returns S_OK and a second returns
// S_FALSE with a null pointer.
KVO_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0) return E_INVALIDARG;
    if (!t_errorInfo) return S_FALSE;
    *pperrinfo = t_errorInfo.detach();
    return S_OK;
}
