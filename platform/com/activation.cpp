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
#include <memory>
#include <mutex>
#include <utility>
#include <new>
#include <string>
#include <vector>
#include <kvo/threadslot.h>
#include <win/comutil.h>
#include <win/faults.h>
#include <win/registry.h>

#include "registry/store.h"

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
    // Calls into getClassObject made without the lock, and whether the
    // module is being (or has been) unloaded: one who sees the other's mark
    // stands back. The calls are counted in slots of a cache line each, a
    // thread always in its own, since every activation of every thread
    // counts here.
    struct alignas(64) Calls {
        std::atomic<int> count{0};
    };
    static constexpr unsigned kCallSlots = 64;
    Calls callsWithoutLock[kCallSlots];
    std::atomic<bool> unloading{false};

    std::atomic<int>& ThisThreadsCalls() { return callsWithoutLock[kvo::ThisThreadsSlot() % kCallSlots].count; }
    bool AnyCallWithoutLock() const {
        for (const Calls& c : callsWithoutLock)
            if (c.count.load() != 0) return true;
        return false;
    }
};

// The tables live until the process ends and are never destroyed: at exit
// the objects they hold may belong to modules already gone.

// Looked up at every activation and changed a few times in a process's
// life: readers take the current table without a lock; a change publishes a
// new one, and every table stays, since a reader may still be in an old one.
struct PlatformClasses {
    using Table = std::map<CLSID, KvoPlatformClassCreator>;
    std::mutex lock;  // writers
    std::vector<std::unique_ptr<const Table>> tables;
    std::atomic<const Table*> current{nullptr};
};
PlatformClasses& Platform() {
    static PlatformClasses& t = *new PlatformClasses;
    return t;
}

// count lets the activations of a process that registers no class object
// pass by without the lock.
struct Registrations {
    std::mutex lock;
    std::vector<Registration> entries;
    std::atomic<size_t> count{0};
    DWORD nextCookie = 1;
};
Registrations& Registered() {
    static Registrations& t = *new Registrations;
    return t;
}

// Recursive: a module's DllGetClassObject or DllCanUnloadNow, called under
// the lock, may itself activate classes. Activations of a module already
// loaded take none: they read the published list, which changes only when a
// module is loaded or unloaded. Modules are never freed, since a reader
// may still hold one from an older list.
struct Modules {
    using List = std::vector<LoadedModule*>;
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<LoadedModule>> all;  // every module ever loaded
    List loaded;
    std::vector<std::unique_ptr<const List>> lists;
    std::atomic<const List*> published{nullptr};

    void Publish() {
        lists.push_back(std::make_unique<const List>(loaded));
        published.store(lists.back().get(), std::memory_order_release);
    }
};
Modules& Loaded() {
    static Modules& t = *new Modules;
    return t;
}

HRESULT FromPlatform(REFCLSID rclsid, REFIID riid, void** ppv, bool& found) {
    KvoPlatformClassCreator creator = nullptr;
    if (const PlatformClasses::Table* table = Platform().current.load(std::memory_order_acquire)) {
        auto it = table->find(rclsid);
        if (it != table->end()) creator = it->second;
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
    Registrations& t = Registered();
    if (t.count.load(std::memory_order_acquire) != 0) {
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

// The module path the registry names for the class, from one reading of the
// registry: activation asks for it at every creation, and opening the key
// and querying its value read (and stat) the registry three times.
HRESULT ReadServerPath(REFCLSID rclsid, std::u16string& path) {
    std::shared_ptr<const kvo::registry::Tree> tree;
    const DWORD rc = kvo::registry::Read(tree);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;
    const kvo::registry::Key* key = &tree->root;
    for (const std::u16string& name : {std::u16string(u"CLSID"), GuidToWString(rclsid), std::u16string(u"InprocServer32")}) {
        key = kvo::registry::FindChild(*key, name);
        if (!key) return REGDB_E_CLASSNOTREG;
    }
    // A server key without a module: registered, but its module cannot be found.
    const kvo::registry::Value* value = kvo::registry::FindValue(*key, u"");
    if (!value) return CO_E_DLLNOTFOUND;
    path.assign(value->data.c_str());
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
    for (LoadedModule* m : t.loaded) {
        if (m->path == path) {
            out = m;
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
        t.all.push_back(std::unique_ptr<LoadedModule>(new LoadedModule{path, handle, getClassObject, canUnloadNow}));
        t.loaded.push_back(t.all.back().get());
        t.Publish();
    } catch (...) {
        if (!t.loaded.empty() && t.loaded.back()->handle == handle) t.loaded.pop_back();
        FreeLibrary(handle);
        throw;
    }
    out = t.loaded.back();
    return S_OK;
}

HRESULT FromRegistry(REFCLSID rclsid, REFIID riid, void** ppv) {
    std::u16string path;
    HRESULT hr = ReadServerPath(rclsid, path);
    if (FAILED(hr)) return hr;
    Modules& t = Loaded();
    if (const Modules::List* list = t.published.load(std::memory_order_acquire)) {
        for (LoadedModule* m : *list) {
            if (m->path != path) continue;
            std::atomic<int>& calls = m->ThisThreadsCalls();
            calls.fetch_add(1);
            if (!m->unloading.load()) {
                hr = m->getClassObject(rclsid, riid, ppv);
                calls.fetch_sub(1);
                return hr;
            }
            calls.fetch_sub(1);
            break;
        }
    }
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
        t.count.store(t.entries.size(), std::memory_order_release);
        *lpdwRegister = cookie;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

KVO_API HRESULT CoRevokeClassObject(DWORD dwRegister) {
    kvo::ComPtr<IUnknown> object;
    Registrations& t = Registered();
    if (t.count.load(std::memory_order_acquire) != 0) {
        std::lock_guard guard(t.lock);
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
            if (it->cookie == dwRegister) {
                object = std::move(it->object);
                t.entries.erase(it);
                t.count.store(t.entries.size(), std::memory_order_release);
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
    std::vector<LoadedModule*> modules;
    try {
        modules = t.loaded;
    } catch (...) {
        return;
    }
    // By module, not by position: DllCanUnloadNow may activate classes and
    // so change the table while it runs.
    for (LoadedModule* m : modules) {
        auto find = [&] { return std::find(t.loaded.begin(), t.loaded.end(), m); };
        if (find() == t.loaded.end() || !m->canUnloadNow) continue;
        // Marked before it is asked: an activation without the lock that
        // began earlier is waited for by skipping the module this time;
        // one that begins later sees the mark and takes the lock.
        m->unloading.store(true);
        if (m->AnyCallWithoutLock() || m->canUnloadNow() != S_OK) {
            m->unloading.store(false);
            continue;
        }
        auto it = find();
        if (it == t.loaded.end()) continue;
        try {
            t.loaded.erase(it);
            t.Publish();
        } catch (...) {
            // Not published: readers still find the module, marked, and take the lock.
        }
        FreeLibrary(m->handle);
    }
}

KVO_API HRESULT KvoRegisterPlatformClass(REFCLSID rclsid, KvoPlatformClassCreator creator) {
    if (!creator) return E_INVALIDARG;
    try {
        PlatformClasses& t = Platform();
        std::lock_guard guard(t.lock);
        const PlatformClasses::Table* current = t.current.load(std::memory_order_relaxed);
        auto next = current ? std::make_unique<PlatformClasses::Table>(*current) : std::make_unique<PlatformClasses::Table>();
        (*next)[rclsid] = creator;
        t.tables.push_back(std::move(next));
        t.current.store(t.tables.back().get(), std::memory_order_release);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
