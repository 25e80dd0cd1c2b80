// The class the activation tests load from a module by path.
#pragma once

#include <win/objbase.h>

struct ITestGreeter : IUnknown {
    KVO_IID("{CDFFFC47-8316-4E06-87B8-A876B6E10D2F}");
    virtual HRESULT STDMETHODCALLTYPE Greet(BSTR* text) = 0;
    // Greeter objects alive in the module.
    virtual LONG STDMETHODCALLTYPE LiveObjects() = 0;
};

inline constexpr CLSID CLSID_TestGreeter = MakeGuid("{64D2CABB-CD36-4D6D-AB6E-6EC96FFEE1E6}");
inline constexpr char16_t kTestGreeting[] = u"hello from the test module";
