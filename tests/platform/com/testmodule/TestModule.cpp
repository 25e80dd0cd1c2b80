// A minimal in-process server: one class, a class object, and the module
// lifetime rule (unloadable when no object and no lock is left).
#include <atomic>
#include <new>
#include "TestModule.h"

namespace {

// Counts Greeter objects from constructor to destructor, so a Greeter keeps the module loaded
// until its last Release.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

class Greeter final : public ITestGreeter {
public:
    Greeter() { ++g_objects; }

    // The out pointer is cleared before the IID check, so a refused caller gets null, and a
    // successful one owns the reference added here.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != ITestGreeter::iid) return E_NOINTERFACE;
        *ppv = static_cast<ITestGreeter*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        // The count was copied to n first, because refs_ no longer exists once the object is
        // deleted.
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Greet(BSTR* text) override {
        if (!text) return E_POINTER;
        *text = SysAllocString(kTestGreeting);
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    LONG STDMETHODCALLTYPE LiveObjects() override { return g_objects.load(); }

private:
    ~Greeter() { --g_objects; }
    // Starts at one, the creator's own reference, which CreateInstance gives up when it is done.
    std::atomic<ULONG> refs_{1};
};

// One static class object; each reference it hands out holds the module.
class GreeterFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The factory is static and is never deleted, so it has no count of its own. References and
    // LockServer locks share g_locks: one reference plus one LockServer(TRUE) makes 2, and both
    // must go before the module may unload.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_locks); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_locks); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        Greeter* g = new (std::nothrow) Greeter;
        if (!g) return E_OUTOFMEMORY;
        // On success the count goes from 1 to 2, and the Release below leaves 1 for the caller.
        // With an unknown IID it stays 1, so that Release deletes the object and *ppv remains
        // null.
        HRESULT hr = g->QueryInterface(riid, ppv);
        g->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock)
            ++g_locks;
        else
            --g_locks;
        return S_OK;
    }
};

GreeterFactory g_factory;

}  // namespace

KVO_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TestGreeter) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

KVO_API HRESULT DllCanUnloadNow() { return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }
