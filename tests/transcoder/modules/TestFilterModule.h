// A filter module for the loader's tests: one class whose objects count
// themselves, a switch that makes creation fail, and DllCanUnloadNow that
// answers S_OK only when no object and no lock is left.
#pragma once

#include <win/objbase.h>

struct ITestPing : IUnknown {
    KVO_IID("{3C1E5A61-8E0B-4F52-9D57-2B6A0C7D4E11}");
    // The module's own count of live objects.
    virtual LONG STDMETHODCALLTYPE LiveObjects() = 0;
};

inline constexpr CLSID CLSID_TestFilter = MakeGuid("{3C1E5A62-8E0B-4F52-9D57-2B6A0C7D4E11}");

// Exports besides DllGetClassObject and DllCanUnloadNow.
typedef void (*TestFilterSetCreateResultFn)(HRESULT hr);  // "TestFilterSetCreateResult"
