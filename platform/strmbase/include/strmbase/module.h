// What a filter module exports: its class objects, whether it can unload,
// and its registration as an in-process server.
#pragma once

#include <strmbase/unknown.h>

namespace kvo::strm {

using ClassCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

struct ClassEntry {
    const CLSID* clsid;
    ClassCreator create;
    const char16_t* name;  // the class's name in the registry
};

// DllGetClassObject: a class factory for one of the module's classes.
HRESULT GetModuleClassObject(const ClassEntry* classes, size_t count, REFCLSID rclsid, REFIID riid, void** ppv);
// DllCanUnloadNow: S_OK when no object of the module lives and no server lock is held.
HRESULT CanUnloadModule();

// HKCR\CLSID\{clsid} = name, with InprocServer32 = the path of the module
// that contains addressInModule and ThreadingModel = "Both".
HRESULT RegisterServer(const ClassEntry& entry, const void* addressInModule);
// Removes HKCR\CLSID\{clsid} and everything below it; S_OK when it is not there.
HRESULT UnregisterServer(const ClassEntry& entry);

}  // namespace kvo::strm
