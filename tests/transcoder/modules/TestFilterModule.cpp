/*
 * Serves one COM class from a loadable module and lets a test watch object lifetimes.
 * DllGetClassObject hands out a static factory, and the factory makes heap objects that delete
 * themselves on their last Release. Objects and factory references feed two module-wide counters,
 * which DllCanUnloadNow reads. An exported setter changes the result the factory consults before
 * it creates anything.
 */
#include "TestFilterModule.h"

#include <atomic>
#include <new>

namespace {

std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_factoryRefs{0};
std::atomic<HRESULT> g_createResult{S_OK};

class TestObject final : public ITestPing {
public:
    TestObject() { ++g_objects; }
    ~TestObject() { --g_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != ITestPing::iid) return E_NOINTERFACE;
        *ppv = static_cast<ITestPing*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    // The count includes the object being asked, so a call through a live pointer returns at least
    // 1.
    LONG STDMETHODCALLTYPE LiveObjects() override { return g_objects.load(); }

private:
    std::atomic<ULONG> m_refs{0};
};

// One factory for the module's lifetime; its references keep the module in use.
class TestFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_factoryRefs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_factoryRefs); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // A forced failure wins over the aggregation check; a success code lets creation go on.
        if (FAILED(g_createResult.load())) return g_createResult.load();
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) TestObject;
        if (!object) return E_OUTOFMEMORY;
        // Objects start with a count of 0, so this temporary reference holds the new one during
        // QueryInterface. If the interface is granted, the count goes 1, 2, 1 and the caller keeps
        // the last reference. If it is refused, Release takes 1 to 0 and deletes the object, and
        // g_objects drops back.
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
} g_factory;

}  // namespace

KVO_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != CLSID_TestFilter) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

KVO_API HRESULT DllCanUnloadNow() { return g_objects.load() == 0 && g_factoryRefs.load() == 0 ? S_OK : S_FALSE; }

KVO_API void TestFilterSetCreateResult(HRESULT hr) { g_createResult = hr; }
