// The module's exports. Loaded by path from beside the server; it is not
// registered, so it exports no registration entry points.
#include <filters/Filters.h>
#include <strmbase/module.h>
#include "WaveFitterFilter.h"

namespace {
const kvo::strm::ClassEntry kClasses[] = {
    {&CLSID_WaveFitterFilter, kvo::wavefitter::CreateWaveFitterFilter, u"Dorsk Wave Fitter Filter"},
};
}

KVO_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return kvo::strm::GetModuleClassObject(kClasses, std::size(kClasses), rclsid, riid, ppv);
}
KVO_API HRESULT DllCanUnloadNow() { return kvo::strm::CanUnloadModule(); }
