// Activation: CoCreateInstance and CoGetClassObject find a class among the
// platform's own classes, then the class objects registered in this process,
// then the registry, whose HKCR\CLSID\{...}\InprocServer32 default value names
// the module to load. Every class is in-process here, so class context flags
// are accepted as given and do not narrow the search.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include <win/comutil.h>
#include <win/faults.h>
#include <win/registry.h>

namespace {

// Hands a platform class's creator out as a class object.
class PlatformClassFactory final : public IClassFactory {
public:
    explicit PlatformClassFactory(KvoPlatformClassCreator creator) : creator_(creator) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return creator_(pUnkOuter, riid, ppv);
    }
    // The platform library never unloads, so there is nothing to hold.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    ~PlatformClassFactory() = default;
    KvoPlatformClassCreator creator_;
    std::atomic<ULONG> refs_{1};
};

struct Registration {
    DWORD cookie;
    CLSID clsid;
    kvo::ComPtr<IUnknown> object;
};

struct LoadedModule {
    std::u16string path;
    HMODULE handle;
    LPFNGETCLASSOBJECT getClassObject;
    LPFNCANUNLOADNOW canUnloadNow;  // null: the module never unloads
};

// The tables live until the process ends and are never destroyed: at exit
// the objects they hold may belong to modules already gone.
struct PlatformClasses {
    std::mutex lock;
    std::map<CLSID, KvoPlatformClassCreator> creators;
};
PlatformClasses& Platform() {
    static PlatformClasses& t = *new PlatformClasses;
    return t;
}

struct Registrations {
    std::mutex lock;
    std::vector<Registration> entries;
    DWORD nextCookie = 1;
};
Registrations& Registered() {
    static Registrations& t = *new Registrations;
    return t;
}

// Recursive: a module's DllGetClassObject or DllCanUnloadNow, called under
// the lock, may itself activate classes.
struct Modules {
    std::recursive_mutex lock;
    std::vector<LoadedModule> loaded;
};
Modules& Loaded() {
    static Modules& t = *new Modules;
    return t;
}

HRESULT FromPlatform(REFCLSID rclsid, REFIID riid, void** ppv, bool& found) {
    KvoPlatformClassCreator creator = nullptr;
    {
        PlatformClasses& t = Platform();
        std::lock_guard guard(t.lock);
        auto it = t.creators.find(rclsid);
        if (it != t.creators.end()) creator = it->second;
    }
    found = creator != nullptr;
    if (!found) return REGDB_E_CLASSNOTREG;
    PlatformClassFactory* factory = new (std::nothrow) PlatformClassFactory(creator);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

HRESULT FromRegistered(REFCLSID rclsid, REFIID riid, void** ppv, bool& found) {
    kvo::ComPtr<IUnknown> object;
    {
        Registrations& t = Registered();
        std::lock_guard guard(t.lock);
        // The latest registration of a class wins.
        for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it) {
            if (it->clsid == rclsid) {
                object = it->object;
                break;
            }
        }
    }
    found = static_cast<bool>(object);
    if (!found) return REGDB_E_CLASSNOTREG;
    return object->QueryInterface(riid, ppv);
}

class KeyCloser {
public:
    explicit KeyCloser(HKEY key) : key_(key) {}
    ~KeyCloser() { RegCloseKey(key_); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    HKEY key_;
};

// The module path the registry names for the class.
HRESULT ReadServerPath(REFCLSID rclsid, std::u16string& path) {
    const std::u16string name = u"CLSID\\" + GuidToWString(rclsid) + u"\\InprocServer32";
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, &key);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
    KeyCloser closer(key);

    std::vector<BYTE> data;
    DWORD type = REG_NONE;
    DWORD size = 0;
    // The value may change between asking for its size and reading it.
    for (int attempt = 0;; ++attempt) {
        rc = RegQueryValueExW(key, nullptr, nullptr, &type, data.empty() ? nullptr : data.data(), &size);
        if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.size() < size)) {
            if (attempt == 4) return REGDB_E_READREGDB;
            data.assign(size + sizeof(WCHAR), 0);
            size = static_cast<DWORD>(data.size());
            continue;
        }
        break;
    }
    // A server key without a module: registered, but its module cannot be found.
    if (rc == ERROR_FILE_NOT_FOUND) return CO_E_DLLNOTFOUND;
    if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
    if (type != REG_SZ) return REGDB_E_INVALIDVALUE;

    const size_t chars = std::min<size_t>(size, data.size()) / sizeof(WCHAR);
    path.clear();
    for (size_t i = 0; i < chars; ++i) {
        WCHAR c;
        std::memcpy(&c, data.data() + i * sizeof(WCHAR), sizeof c);
        if (c == 0) break;
        path.push_back(c);
    }
    return path.empty() ? CO_E_DLLNOTFOUND : S_OK;
}

// Why a module did not load: CO_E_DLLNOTFOUND when there is no file to load,
// CO_E_ERRORINDLL when there is one that is not a loadable module.
HRESULT LoadFailure(const std::u16string& path) {
    const std::string file = kvo::ToUtf8(path);
    if (file.find('/') == std::string::npos) return CO_E_DLLNOTFOUND;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return CO_E_DLLNOTFOUND;
    return CO_E_ERRORINDLL;
}

// Loads (or finds) the module once per process; Loaded().lock must be held.
HRESULT FindOrLoad(const std::u16string& path, LoadedModule*& out) {
    Modules& t = Loaded();
    for (LoadedModule& m : t.loaded) {
        if (m.path == path) {
            out = &m;
            return S_OK;
        }
    }
    HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!handle) return LoadFailure(path);
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(handle, "DllGetClassObject"));
    if (!getClassObject) {
        FreeLibrary(handle);
        return CO_E_ERRORINDLL;
    }
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(handle, "DllCanUnloadNow"));
    try {
        t.loaded.push_back(LoadedModule{path, handle, getClassObject, canUnloadNow});
    } catch (...) {
        FreeLibrary(handle);
        throw;
    }
    out = &t.loaded.back();
    return S_OK;
}

HRESULT FromRegistry(REFCLSID rclsid, REFIID riid, void** ppv) {
    std::u16string path;
    HRESULT hr = ReadServerPath(rclsid, path);
    if (FAILED(hr)) return hr;
    Modules& t = Loaded();
    // Held across DllGetClassObject so that CoFreeUnusedLibraries cannot
    // unload the module before the class object it hands out holds it.
    std::lock_guard guard(t.lock);
    LoadedModule* module = nullptr;
    hr = FindOrLoad(path, module);
    if (FAILED(hr)) return hr;
    return module->getClassObject(rclsid, riid, ppv);
}

HRESULT GetClassObjectImpl(REFCLSID rclsid, REFIID riid, void** ppv) {
    bool found = false;
    HRESULT hr = FromPlatform(rclsid, riid, ppv, found);
    if (found) return hr;
    hr = FromRegistered(rclsid, riid, ppv, found);
    if (found) return hr;
    return FromRegistry(rclsid, riid, ppv);
}

}  // namespace

KVO_API HRESULT CoInitialize(void*) { return S_OK; }
KVO_API HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
KVO_API void CoUninitialize() {}

KVO_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD, void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KvoFaultHit(KVO_FAULT_CLASS_CREATE)) return E_OUTOFMEMORY;
    try {
        return GetClassObjectImpl(rclsid, riid, ppv);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

KVO_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (KvoFaultHit(KVO_FAULT_CLASS_CREATE)) return E_OUTOFMEMORY;
    kvo::ComPtr<IClassFactory> factory;
    try {
        HRESULT hr = GetClassObjectImpl(rclsid, IID_IClassFactory, factory.put_void());
        if (FAILED(hr)) return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (!factory) return E_NOINTERFACE;
    return factory->CreateInstance(pUnkOuter, riid, ppv);
}

KVO_API HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD, DWORD, DWORD* lpdwRegister) {
    if (lpdwRegister) *lpdwRegister = 0;
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    try {
        Registrations& t = Registered();
        std::lock_guard guard(t.lock);
        DWORD cookie = t.nextCookie++;
        if (cookie == 0) cookie = t.nextCookie++;
        t.entries.push_back(Registration{cookie, rclsid, kvo::ComPtr<IUnknown>(pUnk)});
        *lpdwRegister = cookie;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

KVO_API HRESULT CoRevokeClassObject(DWORD dwRegister) {
    kvo::ComPtr<IUnknown> object;
    {
        Registrations& t = Registered();
        std::lock_guard guard(t.lock);
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
            if (it->cookie == dwRegister) {
                object = std::move(it->object);
                t.entries.erase(it);
                break;
            }
        }
    }
    // Released outside the lock: the last release may call back into COM.
    return object ? S_OK : CO_E_OBJNOTREG;
}

// A module's answer is trusted as given: an object whose last Release has
// dropped the module's count is still returning through the module's code,
// so a module must not be unloaded while another thread may be releasing its
// last object. Hosts call this when they are idle.
KVO_API void CoFreeUnusedLibraries() {
    Modules& t = Loaded();
    std::lock_guard guard(t.lock);
    std::vector<HMODULE> handles;
    try {
        for (const LoadedModule& m : t.loaded) handles.push_back(m.handle);
    } catch (...) {
        return;
    }
    // By handle, not by position: DllCanUnloadNow may activate classes and
    // so change the table while it runs.
    for (HMODULE handle : handles) {
        auto find = [&] {
            return std::find_if(t.loaded.begin(), t.loaded.end(), [&](const LoadedModule& m) { return m.handle == handle; });
        };
        auto it = find();
        if (it == t.loaded.end() || !it->canUnloadNow) continue;
        if (it->canUnloadNow() != S_OK) continue;
        it = find();
        if (it == t.loaded.end()) continue;
        t.loaded.erase(it);
        FreeLibrary(handle);
    }
}

KVO_API HRESULT KvoRegisterPlatformClass(REFCLSID rclsid, KvoPlatformClassCreator creator) {
    if (!creator) return E_INVALIDARG;
    try {
        PlatformClasses& t = Platform();
        std::lock_guard guard(t.lock);
        t.creators[rclsid] = creator;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
