// IUnknown and the class-object interfaces. Interfaces are pure-virtual
// structs in slot order with no data and no destructor: slot N is method N.
#pragma once

#include <win/guid.h>
#include <win/winerror.h>

struct IUnknown {
    KVO_IID("{00000000-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
    KVO_IID("{00000001-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

// The free-threaded marshaler answers this; there are no apartments here, so
// its methods only exist to make the identity visible.
struct IMarshal : IUnknown {
    KVO_IID("{00000003-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD destContext, void* pvDestContext, DWORD mshlflags, CLSID* pCid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD destContext, void* pvDestContext, DWORD mshlflags, DWORD* pSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IUnknown* pStm, REFIID riid, void* pv, DWORD destContext, void* pvDestContext, DWORD mshlflags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IUnknown* pStm, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IUnknown* pStm) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) = 0;
};

struct IRunnableObject : IUnknown {
    KVO_IID("{00000126-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* lpClsid) = 0;
    virtual HRESULT STDMETHODCALLTYPE Run(IUnknown* pbc) = 0;
    virtual BOOL STDMETHODCALLTYPE IsRunning() = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRunning(BOOL fLock, BOOL fLastUnlockCloses) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL fContained) = 0;
};

// The standard global interface table; the module object may create it in process.
struct IGlobalInterfaceTable : IUnknown {
    KVO_IID("{00000146-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};

inline constexpr IID IID_IUnknown = IUnknown::iid;
inline constexpr IID IID_IClassFactory = IClassFactory::iid;
inline constexpr IID IID_IMarshal = IMarshal::iid;
inline constexpr IID IID_IRunnableObject = IRunnableObject::iid;
inline constexpr IID IID_IGlobalInterfaceTable = IGlobalInterfaceTable::iid;
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = MakeGuid("{00000323-0000-0000-C000-000000000046}");
