// The registrar: runs a registration script against HKEY_CLASSES_ROOT, in
// either direction, after replacing each %NAME% with its registered text.
//
// The script language:
//
//   HKCR
//   {
//       NoRemove AppID
//       {
//           '{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}' = s 'KvoMp3Transcoder'
//           'KvoMp3Transcoder.DLL'
//           {
//               val AppID = s '%APPID%'
//           }
//       }
//   }
//
// - A root (HKCR or HKEY_CLASSES_ROOT) holds keys in braces.
// - A key is a name, quoted ('...', '' for a quote) or bare, optionally
//   preceded by NoRemove or ForceRemove, optionally followed by "= s 'text'"
//   (its default value) and by its subkeys and values in braces.
// - "val name = s 'text'" is a named string value of the enclosing key.
// - %NAME% is replaced in names and texts (names compared without regard to
//   case); %% is a literal percent sign.
//
// Registering creates every key and value; a ForceRemove key is first deleted
// with everything below it. Unregistering deletes a ForceRemove key with
// everything below it, keeps a NoRemove key but processes its children, and
// deletes a plain key only when no subkeys are left under it.
//
// A script that does not parse is refused before the registry is touched
// (DISP_E_EXCEPTION). A registration that fails part-way undoes what it wrote
// and returns the registry's error as HRESULT_FROM_WIN32.
#pragma once

#include <string>
#include <utility>
#include <vector>
#include <win/registry.h>

namespace ATL {

// What a module adds its own replacements through.
struct IRegistrarBase {
    virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearReplacements() = 0;

protected:
    ~IRegistrarBase() = default;
};

// One replacement of a registration call, as a module passes them in a table
// ending in {nullptr, nullptr}.
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

class KVO_CXX_API CRegObject final : public IRegistrarBase {
public:
    CRegObject() = default;
    CRegObject(const CRegObject&) = delete;
    CRegObject& operator=(const CRegObject&) = delete;

    // A key added twice keeps the later text. Null or empty key: E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) noexcept override;
    HRESULT STDMETHODCALLTYPE ClearReplacements() noexcept override;

    HRESULT StringRegister(LPCOLESTR script) noexcept;
    HRESULT StringUnregister(LPCOLESTR script) noexcept;

private:
    HRESULT Run(LPCOLESTR script, bool doRegister) noexcept;

    std::vector<std::pair<std::u16string, std::u16string>> m_replacements;
};

}  // namespace ATL
