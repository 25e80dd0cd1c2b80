// COM activation, the task allocator, the free-threaded marshaler and OleRun.
#pragma once

#include <win/oleauto.h>

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
};

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
};

KVO_API HRESULT CoInitialize(void* pvReserved);
KVO_API HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
KVO_API void CoUninitialize();

KVO_API void* CoTaskMemAlloc(size_t cb);
KVO_API void* CoTaskMemRealloc(void* pv, size_t cb);
KVO_API void CoTaskMemFree(void* pv);

// Looks the class up among the platform's own classes, then the class objects
// registered in this process, then the registry (HKCR\CLSID\{...}\InprocServer32
// names a module: it is loaded and its DllGetClassObject asked). Unknown
// classes give REGDB_E_CLASSNOTREG. Class context flags are accepted as given.
KVO_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
KVO_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
KVO_API HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister);
KVO_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// Asks every module that activation loaded whether it can unload (DllCanUnloadNow)
// and frees those that answer S_OK.
KVO_API void CoFreeUnusedLibraries();

// An aggregatable inner object that answers IMarshal; *ppunkMarshal is its inner unknown.
KVO_API HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal);

// IRunnableObject::Run when the object has it, else S_OK.
KVO_API HRESULT OleRun(IUnknown* pUnknown);

KVO_API HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
KVO_API INT StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, INT cchMax);

typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT (*LPFNCANUNLOADNOW)();
typedef HRESULT (*LPFNREGISTERSERVER)();

// Classes the platform itself provides (the media-graph stand-ins); a creator
// answers like IClassFactory::CreateInstance.
typedef HRESULT (*KvoPlatformClassCreator)(IUnknown* pUnkOuter, REFIID riid, void** ppv);
KVO_API HRESULT KvoRegisterPlatformClass(REFCLSID rclsid, KvoPlatformClassCreator creator);
