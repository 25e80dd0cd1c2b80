/*
 * Connects a module's class table to COM activation and to the registry. GetModuleClassObject
 * looks a CLSID up in the table and hands out a short-lived factory, which passes creation on to
 * the entry's function. Factories, other CUnknown objects and server locks share one module count,
 * and CanUnloadModule answers from it. RegisterServer and UnregisterServer write and remove the
 * keys through which COM finds the module.
 */
#include <strmbase/module.h>

#include <string>
#include <win/registry.h>

namespace kvo::strm {
namespace {

class CClassFactory final : public CUnknown, public IClassFactory {
public:
    KVO_STRM_IUNKNOWN
    explicit CClassFactory(ClassCreator create) : create_(create) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The classes cannot be aggregated, so the creator is always called with a null outer.
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        return create_(nullptr, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        // Goes to the same count that live objects hold, so each TRUE needs a matching FALSE
        // before the module can unload.
        if (fLock) LockModule();
        else UnlockModule();
        return S_OK;
    }

protected:
    void* GetInterface(REFIID riid) override {
        // The cast matters: the pointer returned as void* must address the IClassFactory part, not
        // the CUnknown base.
        if (riid == IID_IUnknown || riid == IID_IClassFactory) return static_cast<IClassFactory*>(this);
        return nullptr;
    }

private:
    ClassCreator create_;
};

std::u16string ClassKey(const CLSID& clsid) { return u"CLSID\\" + GuidToWString(clsid); }

// A null name sets the key's default value. The registry wants the size in bytes with the
// terminator, so "Both" is stored as (4 + 1) * 2 = 10 bytes; the local copy guarantees that
// terminator, which a view need not have.
LONG SetString(HKEY key, LPCWSTR name, std::u16string_view value) {
    const std::u16string v(value);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
}

}  // namespace

HRESULT GetModuleClassObject(const ClassEntry* classes, size_t count, REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (*classes[i].clsid == rclsid) return CreateInstance<CClassFactory>(riid, ppv, classes[i].create);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadModule() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT RegisterServer(const ClassEntry& entry, const void* addressInModule) {
    HMODULE module = KvoModuleFromAddress(addressInModule);
    if (!module) return E_FAIL;
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    // A path that does not fit is cut and reported as the full buffer size, MAX_PATH + 1, so a
    // larger n means truncation.
    if (n == 0 || n > MAX_PATH) return E_FAIL;
    try {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKey(*entry.clsid).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
        rc = SetString(key, nullptr, entry.name);
        HKEY server = nullptr;
        // From here each step runs only while rc is still ERROR_SUCCESS, so the first error
        // survives to the end and the opened keys are closed on the way.
        if (rc == ERROR_SUCCESS)
            rc = RegCreateKeyExW(key, u"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &server,
                                 nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = SetString(server, nullptr, std::u16string_view(path, n));
            if (rc == ERROR_SUCCESS) rc = SetString(server, u"ThreadingModel", u"Both");
            RegCloseKey(server);
        }
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            // Takes back a half-written registration; its own result is dropped so that the caller
            // sees the original error.
            UnregisterServer(entry);
            return HRESULT_FROM_WIN32(rc);
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterServer(const ClassEntry& entry) {
    try {
        const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(*entry.clsid).c_str());
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return S_OK;
        return HRESULT_FROM_WIN32(rc);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace kvo::strm
