// The COM object base shared by the platform's filters and the filter
// modules: an atomic reference count, a virtual destructor in the class (never
// in an interface), and a module lock held for the object's whole life.
#pragma once

#include <atomic>
#include <new>
#include <utility>
#include <win/comutil.h>

namespace kvo::strm {

// Live objects and server locks of the module this library is linked into
// (each module links its own copy); DllCanUnloadNow answers from it.
void LockModule();
void UnlockModule();
LONG ModuleLockCount();

class CUnknown {
public:
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

protected:
    CUnknown() { LockModule(); }
    virtual ~CUnknown() { UnlockModule(); }

    // This object's pointer for riid, cast to that interface, or null.
    virtual void* GetInterface(REFIID riid) = 0;

    HRESULT QueryInterfaceImpl(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = GetInterface(riid);
        if (!*ppv) return E_NOINTERFACE;
        AddRefImpl();
        return S_OK;
    }
    ULONG AddRefImpl() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG ReleaseImpl() {
        const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

private:
    std::atomic<ULONG> refs_{0};
};

#define KVO_STRM_IUNKNOWN                                                                                   \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {                          \
        return QueryInterfaceImpl(riid, ppv);                                                               \
    }                                                                                                       \
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }                                      \
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

// new T(args...), then QueryInterface; the object goes again when the query fails.
template <class T, class... Args>
HRESULT CreateInstance(REFIID riid, void** ppv, Args&&... args) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    T* object = nullptr;
    try {
        object = new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// Copies a name into a fixed WCHAR array, cut to fit with its terminator.
void CopyName(WCHAR* dst, size_t capacity, std::u16string_view name);

}  // namespace kvo::strm
