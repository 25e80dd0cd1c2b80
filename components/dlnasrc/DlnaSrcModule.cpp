// The module's exports.
#include <filters/Filters.h>
#include <strmbase/module.h>
#include "DlnaSrcFilter.h"

namespace {
// Class lookup searches this whole table, but registration and unregistration below take entry 0
// alone, so a second class added here would be found by DllGetClassObject without being
// registered.
const kvo::strm::ClassEntry kClasses[] = {
    {&CLSID_DlnaSrc, kvo::dlnasrc::CreateDlnaSrcFilter, u"DlnaSrc"},
};
}

KVO_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return kvo::strm::GetModuleClassObject(kClasses, std::size(kClasses), rclsid, riid, ppv);
}
KVO_API HRESULT DllCanUnloadNow() { return kvo::strm::CanUnloadModule(); }
KVO_API HRESULT DllRegisterServer() { return kvo::strm::RegisterServer(kClasses[0], reinterpret_cast<const void*>(&DllRegisterServer)); }
KVO_API HRESULT DllUnregisterServer() { return kvo::strm::UnregisterServer(kClasses[0]); }
