/*
 * Holds the registrar scripts as text, and the two UpdateRegistry methods that run the class
 * scripts through the ATL module. The same script serves both directions: bRegister chooses
 * whether its keys are written or removed. %MODULE% and %APPID% are placeholders that are filled
 * in when a script runs.
 */
#include "module/Resources.h"

#include <atl/atlbase.h>

#include "info/Mp3ConverterInfo.h"
#include "transcoder/Mp3Converter.h"

namespace kvo::module {

// NoRemove keeps the AppID key, which other programs share, when the module is unregistered; only
// the two keys below it go.
const OLECHAR kAppIdScript[] = uR"(HKCR
{
	NoRemove AppID
	{
		'%APPID%' = s 'KvoMp3Transcoder'
		'KvoMp3Transcoder.DLL'
		{
			val AppID = s '%APPID%'
		}
	}
}
)";

// The class id stands three times and must agree, or a ProgID would lead to a different class.
// ForceRemove deletes an existing class key before writing it, so no stale values survive a new
// registration.
const OLECHAR kMp3ConverterScript[] = uR"(HKCR
{
	KvoMp3Transcoder.Mp3Converter.1 = s 'Mp3Converter Class'
	{
		CLSID = s '{E82A3A7D-1D16-4699-A5EA-658B6A90305F}'
	}
	KvoMp3Transcoder.Mp3Converter = s 'Mp3Converter Class'
	{
		CLSID = s '{E82A3A7D-1D16-4699-A5EA-658B6A90305F}'
		CurVer = s 'KvoMp3Transcoder.Mp3Converter.1'
	}
	NoRemove CLSID
	{
		ForceRemove {E82A3A7D-1D16-4699-A5EA-658B6A90305F} = s 'Mp3Converter Class'
		{
			ProgID = s 'KvoMp3Transcoder.Mp3Converter.1'
			VersionIndependentProgID = s 'KvoMp3Transcoder.Mp3Converter'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
			val AppID = s '%APPID%'
			'TypeLib' = s '{4E742936-B913-46A6-A02D-4A193A38F6F7}'
		}
	}
}
)";

// Same layout as the script above. The TypeLib id is shared by both and matches the module's
// DECLARE_LIBID.
const OLECHAR kMp3ConverterInfoScript[] = uR"(HKCR
{
	KvoMp3Transcoder.Mp3ConverterInfo.1 = s 'Mp3ConverterInfo Class'
	{
		CLSID = s '{64EB2FA3-C2E6-4382-9004-96227DE58FE1}'
	}
	KvoMp3Transcoder.Mp3ConverterInfo = s 'Mp3ConverterInfo Class'
	{
		CLSID = s '{64EB2FA3-C2E6-4382-9004-96227DE58FE1}'
		CurVer = s 'KvoMp3Transcoder.Mp3ConverterInfo.1'
	}
	NoRemove CLSID
	{
		ForceRemove {64EB2FA3-C2E6-4382-9004-96227DE58FE1} = s 'Mp3ConverterInfo Class'
		{
			ProgID = s 'KvoMp3Transcoder.Mp3ConverterInfo.1'
			VersionIndependentProgID = s 'KvoMp3Transcoder.Mp3ConverterInfo'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
			val AppID = s '%APPID%'
			'TypeLib' = s '{4E742936-B913-46A6-A02D-4A193A38F6F7}'
		}
	}
}
)";

// The used attribute makes the compiler keep this text even though no code refers to it.
__attribute__((used, section(".kvo_version"))) const char kVersionNote[] =
    "FileVersion=3.0.0.21020\n"
    "ProductVersion=3.0.0.21020\n"
    "InternalName=KvoMp3Transcoder.dll\n"
    "OriginalFilename=KvoMp3Transcoder.dll\n"
    "Language=0x0411\n"
    "String100=KvoMp3Transcoder\n";

}  // namespace kvo::module

// Needs the module object to be built already, since _pAtlModule points to it.
HRESULT CMp3Converter::UpdateRegistry(BOOL bRegister) noexcept {
    return ATL::_pAtlModule->UpdateRegistryFromScript(kvo::module::kMp3ConverterScript, bRegister);
}

HRESULT CMp3ConverterInfo::UpdateRegistry(BOOL bRegister) noexcept {
    return ATL::_pAtlModule->UpdateRegistryFromScript(kvo::module::kMp3ConverterInfoScript, bRegister);
}
