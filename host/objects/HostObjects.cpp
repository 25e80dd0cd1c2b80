// The host's profile and property classes as an in-process COM server.
//
// A process reaches them by CLSID in one of two ways:
// - through the registry: DllRegisterServer writes
//   HKCR\CLSID\{clsid}\InprocServer32 = this module's path (ThreadingModel
//   "Both"), and CoCreateInstance then loads the module by that path;
// - in a host process, without the registry: the host loads the module, takes
//   each class object from DllGetClassObject and registers it with
//   CoRegisterClassObject.
#include "MetadataProperty.h"
#include "TranscodeProfile.h"

namespace {

constexpr const OLECHAR* kTranscodeProfileScript = uR"(
HKCR
{
    NoRemove CLSID
    {
        ForceRemove {77A3A473-1AD2-475F-97EC-1E90229770E9} = s 'TranscodeProfile Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
        }
    }
}
)";

constexpr const OLECHAR* kMetadataPropertyScript = uR"(
HKCR
{
    NoRemove CLSID
    {
        ForceRemove {E5C8CBCE-AD20-48F7-9501-F87626B6BE78} = s 'MetadataProperty Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
        }
    }
}
)";

// The globals in the order they are built: class table, its data, module.
ATL::_ATL_OBJMAP_ENTRY g_classes[] = {
    ATL::ObjectEntry<CTranscodeProfile>(),
    ATL::ObjectEntry<CMetadataProperty>(),
};

ATL::CAtlComModule g_comModule(g_classes);

class CHostObjectsModule : public ATL::CAtlDllModuleT<CHostObjectsModule> {
public:
    CHostObjectsModule() noexcept : CAtlDllModuleT(g_comModule) {}
};

CHostObjectsModule g_module;

}  // namespace

HRESULT CTranscodeProfile::UpdateRegistry(BOOL bRegister) noexcept {
    return ATL::_pAtlModule->UpdateRegistryFromScript(kTranscodeProfileScript, bRegister);
}

HRESULT CTranscodeProfile::get_MimeType(BSTR* value) {
    ObjectLock lock(this);
    return m_mimeType.CopyTo(value);
}
HRESULT CTranscodeProfile::put_MimeType(BSTR value) {
    ObjectLock lock(this);
    return m_mimeType.Assign(value);
}
HRESULT CTranscodeProfile::get_Name(BSTR* value) {
    ObjectLock lock(this);
    return m_name.CopyTo(value);
}
HRESULT CTranscodeProfile::put_Name(BSTR value) {
    ObjectLock lock(this);
    return m_name.Assign(value);
}
HRESULT CTranscodeProfile::get_Converted(VARIANT_BOOL* value) { return GetFlag(m_converted, value); }
HRESULT CTranscodeProfile::put_Converted(VARIANT_BOOL value) { return PutFlag(m_converted, value); }
HRESULT CTranscodeProfile::get_TimeSeekable(VARIANT_BOOL* value) { return GetFlag(m_timeSeekable, value); }
HRESULT CTranscodeProfile::put_TimeSeekable(VARIANT_BOOL value) { return PutFlag(m_timeSeekable, value); }
HRESULT CTranscodeProfile::get_ByteSeekable(VARIANT_BOOL* value) { return GetFlag(m_byteSeekable, value); }
HRESULT CTranscodeProfile::put_ByteSeekable(VARIANT_BOOL value) { return PutFlag(m_byteSeekable, value); }

HRESULT CTranscodeProfile::GetFlag(const VARIANT_BOOL& flag, VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    ObjectLock lock(this);
    *value = flag;
    return S_OK;
}

HRESULT CTranscodeProfile::PutFlag(VARIANT_BOOL& flag, VARIANT_BOOL value) {
    ObjectLock lock(this);
    flag = value;
    return S_OK;
}

HRESULT CMetadataProperty::UpdateRegistry(BOOL bRegister) noexcept {
    return ATL::_pAtlModule->UpdateRegistryFromScript(kMetadataPropertyScript, bRegister);
}

HRESULT CMetadataProperty::get_Name(BSTR* value) {
    ObjectLock lock(this);
    return m_name.CopyTo(value);
}
HRESULT CMetadataProperty::put_Name(BSTR value) {
    ObjectLock lock(this);
    return m_name.Assign(value);
}
HRESULT CMetadataProperty::get_Value(BSTR* value) {
    ObjectLock lock(this);
    return m_value.CopyTo(value);
}
HRESULT CMetadataProperty::put_Value(BSTR value) {
    ObjectLock lock(this);
    return m_value.Assign(value);
}

KVO_API HRESULT DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }
KVO_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { return g_module.DllGetClassObject(rclsid, riid, ppv); }
KVO_API HRESULT DllRegisterServer() { return g_module.DllRegisterServer(); }
KVO_API HRESULT DllUnregisterServer() { return g_module.DllUnregisterServer(); }
