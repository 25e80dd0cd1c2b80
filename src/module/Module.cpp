// The module KvoMp3Transcoder: its globals, module object, class table and
// the four exports a host reaches it by.
#include <atl/atlbase.h>
#include <atl/atlcom.h>
#include <kvo/MediaTranscoder.h>
#include <new>

#include "info/Mp3ConverterInfo.h"
#include "module/LoadOrder.h"
#include "module/Resources.h"
#include "oplogsys/AppLogger.h"
#include "transcoder/Mp3Converter.h"

namespace {

// Constant-initialised: in place before any constructor of the module runs.
ATL::_ATL_OBJMAP_ENTRY g_classes[] = {
    ATL::ObjectEntry<CMp3Converter>(),
    ATL::ObjectEntry<CMp3ConverterInfo>(),
};

}  // namespace

KVO_LOAD_ORDER(1) ATL::CAtlComModule _AtlComModule(g_classes);

class CKvoMp3TranscoderModule : public ATL::CAtlDllModuleT<CKvoMp3TranscoderModule> {
public:
    DECLARE_LIBID("{4E742936-B913-46A6-A02D-4A193A38F6F7}")
    DECLARE_REGISTRY_APPID_SCRIPT(kvo::module::kAppIdScript, kvo::module::kAppId)

    CKvoMp3TranscoderModule() noexcept : CAtlDllModuleT(_AtlComModule) {}
};

KVO_LOAD_ORDER(2) CKvoMp3TranscoderModule _AtlModule;

namespace {

// The module's one logger: created with the module, destroyed (closing its
// outputs) when the module unloads. It reads nothing before its first message.
// Objects still alive when the module's statics go (a process ending) may
// still log, so it stays for them then.
class CAppLoggerGlobal {
public:
    CAppLoggerGlobal() noexcept {
        try {
            g_pAppLogger = new CAppLogger(u"Default", u"kivo.middle.KvoMp3Transcoder");
        } catch (...) {
            g_pAppLogger = nullptr;
        }
    }
    ~CAppLoggerGlobal() {
        if (ATL::AtlModuleIdle()) delete std::exchange(g_pAppLogger, nullptr);
    }
};
KVO_LOAD_ORDER(4) CAppLoggerGlobal g_appLoggerGlobal;

// The entry notification of a loading module: when the module data could not
// initialise its locks, the load is refused and the host's LoadLibrary fails.
class CEntryNotification {
public:
    CEntryNotification() noexcept {
        if (!_AtlModule.DllMain(DLL_PROCESS_ATTACH, nullptr)) KvoRefuseModuleLoad();
    }
};
KVO_LOAD_ORDER(5) CEntryNotification g_entryNotification;

}  // namespace

KVO_API HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

KVO_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

KVO_API HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(); }

KVO_API HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
