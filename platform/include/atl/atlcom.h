// The object side of the frame: the object root with its reference count,
// critical section and interface table; the wrappers that make a class a
// COM object (stand-alone, aggregated, cached); the class factory; and the
// entry a class takes in its module's class table.
//
// A class:
//
//   class CThing : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
//                  public ATL::CComCoClass<CThing, &CLSID_Thing>,
//                  public IThing {
//   public:
//       DECLARE_REGISTRY_SCRIPT(kThingScript)
//       DECLARE_GET_CONTROLLING_UNKNOWN()
//       BEGIN_COM_MAP(CThing)
//           COM_INTERFACE_ENTRY(IThing)
//           COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler)
//       END_COM_MAP()
//       HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), m_pUnkMarshaler.put()); }
//       void FinalRelease() { m_pUnkMarshaler.reset(); }
//       kvo::ComPtr<IUnknown> m_pUnkMarshaler;
//   };
#pragma once

#include <type_traits>
#include <atl/atlbase.h>
#include <win/comutil.h>

#pragma GCC visibility push(hidden)

namespace ATL {

// The reference count of an object being destroyed, so that a stray
// AddRef/Release pair during final release cannot destroy it a second time.
inline constexpr LONG kDestroyingRefCount = -(0x7FFFFFFF / 2);
static_assert(static_cast<uint32_t>(kDestroyingRefCount) == 0xC0000001u);

// What an exception escaping a construction step turns into.
inline HRESULT AtlHresultFromCurrentException() noexcept {
    try {
        throw;
    } catch (const CAtlException& e) {
        return FAILED(e.m_hr) ? e.m_hr : E_FAIL;
    } catch (const _com_error& e) {
        return FAILED(e.Error()) ? e.Error() : E_FAIL;
    } catch (HRESULT hr) {
        return FAILED(hr) ? hr : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// --- interface tables

struct _ATL_INTMAP_ENTRY {
    enum Kind {
        kEnd,
        kInterface,  // locate gives the interface itself, part of the object
        kAggregate,  // locate gives the inner unknown to ask, null until it exists
    };
    const IID* piid = nullptr;
    Kind kind = kEnd;
    IUnknown* (*locate)(void* pThis) = nullptr;

    template <class T, class I>
    static IUnknown* InterfaceOf(void* pThis) noexcept {
        return static_cast<I*>(static_cast<T*>(pThis));
    }
    template <class T, auto Member>
    static IUnknown* InnerOf(void* pThis) noexcept {
        const auto& inner = static_cast<T*>(pThis)->*Member;
        if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(inner)>>)
            return inner;
        else
            return inner.get();
    }

    template <class T, class I>
    static constexpr _ATL_INTMAP_ENTRY Interface() noexcept {
        return {&uuidof<I>(), kInterface, &InterfaceOf<T, I>};
    }
    template <class T, auto Member>
    static constexpr _ATL_INTMAP_ENTRY Aggregate(const IID& iid) noexcept {
        return {&iid, kAggregate, &InnerOf<T, Member>};
    }
};

// --- interface-table declaration, inside the class body

#define BEGIN_COM_MAP(x)                                                       \
public:                                                                        \
    using _ComMapClass = x;                                                    \
    static const ::ATL::_ATL_INTMAP_ENTRY* _GetEntries() noexcept {            \
        static constexpr ::ATL::_ATL_INTMAP_ENTRY entries[] = {
#define COM_INTERFACE_ENTRY(I) ::ATL::_ATL_INTMAP_ENTRY::Interface<_ComMapClass, I>(),
// The IID is answered by the inner unknown held in member; E_NOINTERFACE while it is null.
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, member) ::ATL::_ATL_INTMAP_ENTRY::Aggregate<_ComMapClass, &_ComMapClass::member>(iid),
#define END_COM_MAP()                                                                                         \
            ::ATL::_ATL_INTMAP_ENTRY{}};                                                                      \
        static_assert(entries[0].kind == ::ATL::_ATL_INTMAP_ENTRY::kInterface,                                \
                      "the first entry of a COM map is an interface of the object: it is its identity");      \
        return entries;                                                                                       \
    }                                                                                                         \
    IUnknown* GetUnknown() noexcept { return _GetEntries()[0].locate(this); }                                 \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) noexcept {                                        \
        return InternalQueryInterface(this, _GetEntries(), iid, ppv);                                         \
    }

// The object itself when it stands alone, the outer unknown when aggregated.
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
public:                                   \
    virtual IUnknown* GetControllingUnknown() noexcept { return GetUnknown(); }

// --- the object root

class CComObjectRootBase {
public:
    // Construction and destruction hooks a class may hide with its own.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT _AtlFinalConstruct() { return S_OK; }
    static void ObjectMain(bool) noexcept {}

    // IUnknown answers with the table's first entry, the object's identity.
    static HRESULT InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv) noexcept {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid == IID_IUnknown) {
            IUnknown* p = entries[0].locate(pThis);
            p->AddRef();
            *ppv = p;
            return S_OK;
        }
        for (const _ATL_INTMAP_ENTRY* e = entries; e->kind != _ATL_INTMAP_ENTRY::kEnd; ++e) {
            if (*e->piid != iid) continue;
            IUnknown* p = e->locate(pThis);
            if (e->kind == _ATL_INTMAP_ENTRY::kAggregate) return p ? p->QueryInterface(iid, ppv) : E_NOINTERFACE;
            p->AddRef();
            *ppv = p;
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

    std::atomic<LONG> m_dwRef{0};
    IUnknown* m_pOuterUnknown = nullptr;  // set when the object is aggregated
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    using _ThreadModel = ThreadModel;
    using _CritSec = typename ThreadModel::AutoDeleteCriticalSection;

    ULONG InternalAddRef() noexcept { return static_cast<ULONG>(ThreadModel::Increment(&m_dwRef)); }
    ULONG InternalRelease() noexcept { return static_cast<ULONG>(ThreadModel::Decrement(&m_dwRef)); }

    // Held through construction so that a reference taken and dropped by
    // FinalConstruct cannot destroy the object early.
    void InternalFinalConstructAddRef() noexcept { InternalAddRef(); }
    void InternalFinalConstructRelease() noexcept { InternalRelease(); }

    HRESULT _AtlInitialConstruct() noexcept { return m_critsec.Init(); }

    void Lock() { m_critsec.Lock(); }
    void Unlock() noexcept { m_critsec.Unlock(); }

    class ObjectLock {
    public:
        explicit ObjectLock(CComObjectRootEx* p) : m_p(p) { m_p->Lock(); }
        ~ObjectLock() { m_p->Unlock(); }
        ObjectLock(const ObjectLock&) = delete;
        ObjectLock& operator=(const ObjectLock&) = delete;

    private:
        CComObjectRootEx* m_p;
    };

    _CritSec m_critsec;
};

// --- construction steps shared by every wrapper

// Protect the count, initialise the critical section, final construction,
// drop the protection. Exceptions from the class's hooks become the result.
template <class W>
HRESULT AtlConstructObject(W* p) noexcept {
    p->InternalFinalConstructAddRef();
    HRESULT hr;
    try {
        hr = p->_AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = p->FinalConstruct();
        if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
    } catch (...) {
        hr = AtlHresultFromCurrentException();
    }
    p->InternalFinalConstructRelease();
    return hr;
}

// Allocates and constructs the wrapper. On success it comes back with a
// reference count of 0; on failure it has been destroyed and *pp is null.
template <class W>
HRESULT AtlCreateWrapper(W** pp, IUnknown* pUnkOuter) noexcept {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    W* p = nullptr;
    try {
        p = new (std::nothrow) W(pUnkOuter);
    } catch (...) {
        return AtlHresultFromCurrentException();
    }
    if (!p) return E_OUTOFMEMORY;
    HRESULT hr = AtlConstructObject(p);
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    *pp = p;
    return hr;
}

// Creation followed by the query; a failed query destroys the new object.
template <class W>
HRESULT AtlCreateAndQuery(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    W* p = nullptr;
    HRESULT hr = AtlCreateWrapper(&p, pUnkOuter);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
}

// --- wrappers

// A stand-alone object. It holds the module for its lifetime.
template <class Base>
class CComObject : public Base {
public:
    using _BaseClass = Base;

    explicit CComObject(IUnknown* = nullptr) noexcept { AtlModuleLock(); }
    virtual ~CComObject() {
        this->m_dwRef = kDestroyingRefCount;
        // Release may not throw to its caller, whatever the class's hook does.
        try {
            this->FinalRelease();
        } catch (...) {
        }
        AtlModuleUnlock();
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }

    // Creation without a query: the wrapper itself, with a reference count of 0.
    static HRESULT CreateInstance(CComObject<Base>** pp) noexcept { return AtlCreateWrapper(pp, nullptr); }
};

// The class inside an aggregate: every IUnknown call goes to the outer unknown.
template <class Base>
class CComContainedObject : public Base {
public:
    using _BaseClass = Base;

    explicit CComContainedObject(IUnknown* pUnkOuter) noexcept { this->m_pOuterUnknown = pUnkOuter; }

    ULONG STDMETHODCALLTYPE AddRef() override { return this->OuterAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->OuterRelease(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override { return this->OuterQueryInterface(iid, ppv); }
    IUnknown* GetControllingUnknown() noexcept { return this->m_pOuterUnknown; }
};

// An aggregated object. Its own unknown, the one the outer object holds,
// answers IUnknown itself and hands every other IID to the class's table.
template <class Contained>
class CComAggObject : public IUnknown, public CComObjectRootEx<typename Contained::_ThreadModel::ThreadModelNoCS> {
public:
    using _BaseClass = Contained;

    explicit CComAggObject(IUnknown* pUnkOuter) noexcept : m_contained(pUnkOuter) { AtlModuleLock(); }
    virtual ~CComAggObject() {
        this->m_dwRef = kDestroyingRefCount;
        try {
            FinalRelease();
        } catch (...) {
        }
        AtlModuleUnlock();
    }

    HRESULT _AtlInitialConstruct() noexcept {
        HRESULT hr = m_contained._AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = CComObjectRootEx<typename Contained::_ThreadModel::ThreadModelNoCS>::_AtlInitialConstruct();
        return hr;
    }
    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
    HRESULT _AtlFinalConstruct() { return m_contained._AtlFinalConstruct(); }
    void FinalRelease() { m_contained.FinalRelease(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }

    // Creation without a query, aggregated on pUnkOuter; count 0 on success.
    static HRESULT CreateInstance(IUnknown* pUnkOuter, CComAggObject<Contained>** pp) noexcept {
        if (!pUnkOuter) return E_INVALIDARG;
        return AtlCreateWrapper(pp, pUnkOuter);
    }

    CComContainedObject<Contained> m_contained;
};

// The class factory as the class table keeps it: the table's own reference
// does not hold the module, every further one does.
template <class Base>
class CComObjectCached : public Base {
public:
    using _BaseClass = Base;

    explicit CComObjectCached(IUnknown* = nullptr) noexcept {}
    virtual ~CComObjectCached() {
        this->m_dwRef = kDestroyingRefCount;
        try {
            this->FinalRelease();
        } catch (...) {
        }
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
        const ULONG l = this->InternalAddRef();
        if (l == 2) AtlModuleLock();
        return l;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG l = this->InternalRelease();
        if (l == 0)
            delete this;
        else if (l == 1)
            AtlModuleUnlock();
        return l;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }

    static HRESULT CreateInstance(CComObjectCached<Base>** pp) noexcept { return AtlCreateWrapper(pp, nullptr); }
};

// --- creators

template <class W>
class CComCreator {
public:
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept {
        return AtlCreateAndQuery<W>(pUnkOuter, riid, ppv);
    }
};

// T1 without an outer unknown, T2 with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept {
        return pUnkOuter ? T2::CreateInstance(pUnkOuter, riid, ppv) : T1::CreateInstance(nullptr, riid, ppv);
    }
};

// --- the class factory

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
        COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override {
        if (!ppvObj) return E_POINTER;
        *ppvObj = nullptr;
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }

    // Always S_OK. An unlock without a matching lock through this factory is
    // ignored: it would otherwise take a lock some live object holds.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock) {
            m_nServerLocks.fetch_add(1);
            AtlModuleLock();
            return S_OK;
        }
        LONG held = m_nServerLocks.load();
        while (held > 0 && !m_nServerLocks.compare_exchange_weak(held, held - 1)) {
        }
        if (held > 0) AtlModuleUnlock();
        return S_OK;
    }

    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;

private:
    std::atomic<LONG> m_nServerLocks{0};
};

// Creates the cached factory of a class, handing its creation function over.
template <class Factory>
HRESULT AtlCreateClassFactory(_ATL_CREATORFUNC* pfnCreateInstance, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    CComObjectCached<Factory>* p = nullptr;
    HRESULT hr = CComObjectCached<Factory>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->m_pfnCreateInstance = pfnCreateInstance;
    hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
}

// --- the coclass

template <class T, const CLSID* pclsid>
class CComCoClass {
public:
    static constexpr const CLSID* _pclsid = pclsid;
    using _ClassFactoryClass = CComClassFactory;
    // Every class here can be aggregated.
    using _CreatorClass = CComCreator2<CComCreator<CComObject<T>>, CComCreator<CComAggObject<T>>>;

    static const CLSID& GetObjectCLSID() noexcept { return *pclsid; }
};

// A class's entry in its module's class table.
template <class T>
constexpr _ATL_OBJMAP_ENTRY ObjectEntry() noexcept {
    return {T::_pclsid, &T::UpdateRegistry, &AtlCreateClassFactory<typename T::_ClassFactoryClass>, &T::_CreatorClass::CreateInstance,
            nullptr, &T::ObjectMain};
}

}  // namespace ATL

// The class's registration script, run with the module's replacements.
#define DECLARE_REGISTRY_SCRIPT(script)                                              \
    static HRESULT UpdateRegistry(BOOL bRegister) noexcept {                         \
        return ::ATL::_pAtlModule->UpdateRegistryFromScript(script, bRegister);      \
    }

#define DECLARE_NO_REGISTRY() \
    static HRESULT UpdateRegistry(BOOL) noexcept { return S_OK; }

#pragma GCC visibility pop
