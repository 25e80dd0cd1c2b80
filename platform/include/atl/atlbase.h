// The module side of the object frame: threading models, critical sections,
// the module object with its lock count, and the class table.
//
// Header-only on purpose: every module carries its own module object, lock
// count and class table, so all of it is compiled into each module with
// hidden visibility and two modules in one process never share any of it.
//
// A module declares, in this order (the order the globals are built in):
//
//   ATL::_ATL_OBJMAP_ENTRY g_classes[] = {ATL::ObjectEntry<CFirst>(), ATL::ObjectEntry<CSecond>()};
//   ATL::CAtlComModule _AtlComModule(g_classes);
//   class CMyModule : public ATL::CAtlDllModuleT<CMyModule> {
//   public:
//       CMyModule() : CAtlDllModuleT(_AtlComModule) {}
//   } _AtlModule;
//
// and forwards its exports to _AtlModule.DllGetClassObject and the others.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>
#include <atl/registrar.h>
#include <win/platform.h>

#pragma GCC visibility push(hidden)

namespace ATL {

// --- critical sections

class CComCriticalSection {
public:
    CComCriticalSection() = default;
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;

    // A step of its own because it can fail (out of memory), and that failure
    // has to become a result rather than an exception.
    HRESULT Init() noexcept {
        if (m_sec) return S_OK;
        if (KvoFaultHit(KVO_FAULT_ALLOC)) return E_OUTOFMEMORY;
        try {
            m_sec = new std::recursive_mutex;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT Term() noexcept {
        delete std::exchange(m_sec, nullptr);
        return S_OK;
    }
    HRESULT Lock() {
        m_sec->lock();
        return S_OK;
    }
    HRESULT Unlock() noexcept {
        m_sec->unlock();
        return S_OK;
    }
    bool IsInitialized() const noexcept { return m_sec != nullptr; }

private:
    std::recursive_mutex* m_sec = nullptr;
};

// Initialised by Init like its base, deleted with its owner.
class CComAutoDeleteCriticalSection : public CComCriticalSection {
public:
    ~CComAutoDeleteCriticalSection() { Term(); }
};

class CComFakeCriticalSection {
public:
    HRESULT Init() noexcept { return S_OK; }
    HRESULT Term() noexcept { return S_OK; }
    HRESULT Lock() noexcept { return S_OK; }
    HRESULT Unlock() noexcept { return S_OK; }
};

template <class CS>
class CComCritSecLock {
public:
    explicit CComCritSecLock(CS& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CComCritSecLock() { m_cs.Unlock(); }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;

private:
    CS& m_cs;
};

// --- threading models: every count changes by interlocked operations.

class CComMultiThreadModelNoCS {
public:
    static LONG Increment(std::atomic<LONG>* p) noexcept { return p->fetch_add(1) + 1; }
    static LONG Decrement(std::atomic<LONG>* p) noexcept { return p->fetch_sub(1) - 1; }
    using AutoCriticalSection = CComFakeCriticalSection;
    using AutoDeleteCriticalSection = CComFakeCriticalSection;
    using CriticalSection = CComFakeCriticalSection;
    using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

class CComMultiThreadModel {
public:
    static LONG Increment(std::atomic<LONG>* p) noexcept { return p->fetch_add(1) + 1; }
    static LONG Decrement(std::atomic<LONG>* p) noexcept { return p->fetch_sub(1) - 1; }
    using AutoCriticalSection = CComAutoDeleteCriticalSection;
    using AutoDeleteCriticalSection = CComAutoDeleteCriticalSection;
    using CriticalSection = CComCriticalSection;
    using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

// --- the module's lock count

// What holds the module: its objects, the references to its class factories
// beyond the class table's own, and its server locks. Plain data that no
// destructor touches, because what holds the module may outlive the module's
// statics: a host releases its globals from its own static destructors, and
// on this platform those run after the statics of a module it loaded.
// Every object's creation and end writes it, from any thread: on a cache
// line of its own, so that those writes do not evict the class table and
// module data that every activation reads (they were beside it).
struct alignas(64) CAtlModuleLockCount {
    std::atomic<LONG> value;
};
inline constinit CAtlModuleLockCount _AtlModuleLockCount __attribute__((visibility("hidden"))){0};
static_assert(std::is_trivially_destructible_v<CAtlModuleLockCount> && sizeof(CAtlModuleLockCount) == 64);

inline LONG AtlModuleLock() noexcept { return _AtlModuleLockCount.value.fetch_add(1) + 1; }
inline LONG AtlModuleUnlock() noexcept { return _AtlModuleLockCount.value.fetch_sub(1) - 1; }

// Whether nothing holds the module. What the module's statics keep for its
// objects (class table, module data, the product's own tables and logger) is
// torn down only then; something still holding the module when its statics
// are destroyed means the process is ending, and the rest stays for the
// releases still to come, or for none.
inline bool AtlModuleIdle() noexcept { return _AtlModuleLockCount.value.load() == 0; }

// --- the class table

// Creates an object of a class: stand-alone without an outer unknown, else aggregated.
typedef HRESULT _ATL_CREATORFUNC(IUnknown* pUnkOuter, REFIID riid, void** ppv);
// Creates the class factory that calls the given creation function.
typedef HRESULT _ATL_FACTORYFUNC(_ATL_CREATORFUNC* pfnCreateInstance, REFIID riid, void** ppv);

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
    _ATL_FACTORYFUNC* pfnGetClassObject;
    _ATL_CREATORFUNC* pfnCreateInstance;
    IUnknown* pCF;  // the cached factory, created at the first request; read through std::atomic_ref
    void (*pfnObjectMain)(bool bStarting);
};

// The class table and the lock under which factories are first created.
class CAtlComModule {
public:
    explicit CAtlComModule(std::span<_ATL_OBJMAP_ENTRY> classes) noexcept : m_classes(classes) {
        m_bInitFailed = FAILED(m_csObjMap.Init());
    }
    ~CAtlComModule() {
        // A factory still held elsewhere keeps the table's reference too.
        if (!AtlModuleIdle()) return;
        for (_ATL_OBJMAP_ENTRY& e : m_classes)
            if (IUnknown* cf = std::exchange(e.pCF, nullptr)) cf->Release();
        m_csObjMap.Term();
    }
    CAtlComModule(const CAtlComModule&) = delete;
    CAtlComModule& operator=(const CAtlComModule&) = delete;

    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        for (_ATL_OBJMAP_ENTRY& e : m_classes) {
            if (*e.pclsid != rclsid) continue;
            if (m_bInitFailed) return E_OUTOFMEMORY;
            // Made once under the lock, then handed out without it: every
            // creation of an object of the class comes here, from any thread.
            std::atomic_ref<IUnknown*> cached(e.pCF);
            IUnknown* cf = cached.load(std::memory_order_acquire);
            if (!cf) {
                CComCritSecLock<CComCriticalSection> lock(m_csObjMap);
                cf = cached.load(std::memory_order_relaxed);
                if (!cf) {
                    HRESULT hr = e.pfnGetClassObject(e.pfnCreateInstance, IID_IUnknown, reinterpret_cast<void**>(&cf));
                    if (FAILED(hr)) return hr;
                    cached.store(cf, std::memory_order_release);
                }
            }
            return cf->QueryInterface(riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    // In table order; the first failure ends the run.
    HRESULT RegisterServer() noexcept { return UpdateRegistry(TRUE); }
    HRESULT UnregisterServer() noexcept { return UpdateRegistry(FALSE); }

    std::span<_ATL_OBJMAP_ENTRY> Entries() const noexcept { return m_classes; }

    bool m_bInitFailed = false;

private:
    HRESULT UpdateRegistry(BOOL bRegister) noexcept {
        for (const _ATL_OBJMAP_ENTRY& e : m_classes) {
            HRESULT hr = e.pfnUpdateRegistry(bRegister);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    std::span<_ATL_OBJMAP_ENTRY> m_classes;
    CComCriticalSection m_csObjMap;
};

// --- the module object

typedef void _ATL_TERMFUNC(uintptr_t dw);

struct _ATL_MODULE70 {
    UINT cbSize = 0;
    CComCriticalSection m_csStaticDataInitAndTypeInfo;
};

class CAtlModule;
// This module's module object: the first one constructed in the module.
inline CAtlModule* _pAtlModule __attribute__((visibility("hidden"))) = nullptr;

class CAtlModule : public _ATL_MODULE70 {
public:
    CAtlModule() noexcept {
        cbSize = sizeof(*this);
        m_bInitFailed = FAILED(m_csStaticDataInitAndTypeInfo.Init());
        if (!_pAtlModule) _pAtlModule = this;
    }
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    virtual ~CAtlModule() {
        if (AtlModuleIdle()) Term();
        if (_pAtlModule == this) _pAtlModule = nullptr;
    }
    // The wrappers and factories count through AtlModuleLock and
    // AtlModuleUnlock, which work after this object is gone.
    virtual LONG Lock() noexcept { return AtlModuleLock(); }
    virtual LONG Unlock() noexcept { return AtlModuleUnlock(); }
    virtual LONG GetLockCount() noexcept { return _AtlModuleLockCount.value.load(); }

    // Created in process at the first request; handed out with a reference added.
    virtual HRESULT GetGITPtr(IGlobalInterfaceTable** ppGIT) noexcept {
        if (!ppGIT) return E_POINTER;
        *ppGIT = nullptr;
        if (m_bInitFailed) return E_OUTOFMEMORY;
        CComCritSecLock<CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
        if (!m_pGIT) {
            HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                                          reinterpret_cast<void**>(&m_pGIT));
            if (FAILED(hr)) return hr;
        }
        m_pGIT->AddRef();
        *ppGIT = m_pGIT;
        return S_OK;
    }

    virtual HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) noexcept = 0;

    // Run, in reverse order of adding, when the module object goes.
    HRESULT AddTermFunc(_ATL_TERMFUNC* pFunc, uintptr_t dw) noexcept {
        if (m_bInitFailed) return E_OUTOFMEMORY;
        try {
            CComCritSecLock<CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
            m_termFuncs.emplace_back(pFunc, dw);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Runs a registration script with this module's replacements: those
    // passed in, the common ones, and MODULE, the module's own file path.
    HRESULT UpdateRegistryFromScript(LPCOLESTR script, BOOL bRegister, const _ATL_REGMAP_ENTRY* pMapEntries = nullptr) noexcept {
        CRegObject registrar;
        for (const _ATL_REGMAP_ENTRY* e = pMapEntries; e && e->szKey; ++e) {
            HRESULT hr = registrar.AddReplacement(e->szKey, e->szData);
            if (FAILED(hr)) return hr;
        }
        HRESULT hr = AddCommonRGSReplacements(&registrar);
        if (FAILED(hr)) return hr;
        std::u16string path;
        hr = ModuleFileName(path);
        if (FAILED(hr)) return hr;
        hr = registrar.AddReplacement(u"MODULE", path.c_str());
        if (FAILED(hr)) return hr;
        return bRegister ? registrar.StringRegister(script) : registrar.StringUnregister(script);
    }

    GUID m_libid{};
    bool m_bInitFailed = false;

private:
    void Term() noexcept {
        for (auto it = m_termFuncs.rbegin(); it != m_termFuncs.rend(); ++it) it->first(it->second);
        m_termFuncs.clear();
        if (m_pGIT) std::exchange(m_pGIT, nullptr)->Release();
        m_csStaticDataInitAndTypeInfo.Term();
    }

    // The file of the module this code was compiled into.
    static HRESULT ModuleFileName(std::u16string& out) noexcept {
        HMODULE self = KvoModuleFromAddress(&_pAtlModule);
        try {
            for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
                out.assign(size, u'\0');
                SetLastError(ERROR_SUCCESS);
                DWORD n = GetModuleFileNameW(self, out.data(), size);
                if (n == 0) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND);
                if (n < size) {
                    out.resize(n);
                    return S_OK;
                }
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }

    IGlobalInterfaceTable* m_pGIT = nullptr;
    std::vector<std::pair<_ATL_TERMFUNC*, uintptr_t>> m_termFuncs;
};

template <class T>
class CAtlModuleT : public CAtlModule {
public:
    CAtlModuleT() noexcept { m_libid = T::GetLibId(); }

    // A module without DECLARE_LIBID / DECLARE_REGISTRY_APPID_SCRIPT has neither.
    static const GUID& GetLibId() noexcept { return GUID_NULL; }
    static LPCOLESTR GetAppId() noexcept { return u""; }
    static HRESULT UpdateRegistryAppId(BOOL) noexcept { return S_OK; }

    HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) noexcept override {
        return pRegistrar->AddReplacement(u"APPID", T::GetAppId());
    }
};

// Registration runs in the system default locale, and the caller's comes back
// on every way out.
class CThreadLocaleScope {
public:
    CThreadLocaleScope() noexcept : m_saved(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~CThreadLocaleScope() { SetThreadLocale(m_saved); }
    CThreadLocaleScope(const CThreadLocaleScope&) = delete;
    CThreadLocaleScope& operator=(const CThreadLocaleScope&) = delete;

private:
    LCID m_saved;
};

template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
public:
    explicit CAtlDllModuleT(CAtlComModule& classes) noexcept : m_classes(classes) {
        for (const _ATL_OBJMAP_ENTRY& e : m_classes.Entries()) e.pfnObjectMain(true);
    }
    ~CAtlDllModuleT() override {
        if (!AtlModuleIdle()) return;
        for (const _ATL_OBJMAP_ENTRY& e : m_classes.Entries()) e.pfnObjectMain(false);
    }

    // The load fails when the module data could not initialise its locks.
    BOOL DllMain(DWORD dwReason, void*) noexcept {
        if (dwReason == DLL_PROCESS_ATTACH && (this->m_bInitFailed || m_classes.m_bInitFailed)) return FALSE;
        return TRUE;
    }

    HRESULT DllCanUnloadNow() noexcept { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }

    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
        return m_classes.GetClassObject(rclsid, riid, ppv);
    }

    // The AppID script, then each class's script in table order. Modules
    // here carry no type library, so none is registered.
    HRESULT DllRegisterServer() noexcept {
        CThreadLocaleScope locale;
        HRESULT hr = T::UpdateRegistryAppId(TRUE);
        if (SUCCEEDED(hr)) hr = m_classes.RegisterServer();
        return hr;
    }

    // Each class's script in table order, then the AppID script.
    HRESULT DllUnregisterServer() noexcept {
        CThreadLocaleScope locale;
        HRESULT hr = m_classes.UnregisterServer();
        if (SUCCEEDED(hr)) hr = T::UpdateRegistryAppId(FALSE);
        return hr;
    }

private:
    CAtlComModule& m_classes;
};

}  // namespace ATL

#define DECLARE_LIBID(libid)                                 \
    static const GUID& GetLibId() noexcept {                 \
        static constexpr GUID id = ::MakeGuid(libid);        \
        return id;                                           \
    }

// The module's AppID and the script that registers it; "%APPID%" in every
// script of the module stands for appid.
#define DECLARE_REGISTRY_APPID_SCRIPT(script, appid)                                                   \
    static LPCOLESTR GetAppId() noexcept { return appid; }                                           \
    static HRESULT UpdateRegistryAppId(BOOL bRegister) noexcept {                                    \
        const ::ATL::_ATL_REGMAP_ENTRY entries[] = {{u"APPID", GetAppId()}, {nullptr, nullptr}};       \
        return ::ATL::_pAtlModule->UpdateRegistryFromScript(script, bRegister, entries);               \
    }

#pragma GCC visibility pop
