// The host's profile and property objects as the system uses them: one way
// to create them, and checking wrappers for every call made on them. A
// failing call raises _com_error with the callee's HRESULT and error
// information; a null object raises _com_error(E_POINTER).
#pragma once

#include <string_view>
#include <host/HostObjects.h>
#include <win/comutil.h>

// In-process server, in-process handler, local server and remote server.
inline constexpr DWORD kHostObjectContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
static_assert(kHostObjectContext == 0x17);

// Creates the class's object asking for IUnknown and puts it into its running
// state. Failure of either raises _com_error.
kvo::ComPtr<IUnknown> CreateRunningHostObject(REFCLSID clsid, REFIID iid);

// The object queried for I. An object without I gives a null pointer, so that
// the first call through a wrapper fails with E_POINTER; any other failure
// raises _com_error.
template <class I>
kvo::ComPtr<I> CreateHostObject(REFCLSID clsid) {
    kvo::ComPtr<IUnknown> unknown = CreateRunningHostObject(clsid, uuidof<I>());
    kvo::ComPtr<I> object;
    const HRESULT hr = unknown->QueryInterface(uuidof<I>(), object.put_void());
    if (hr == E_NOINTERFACE) return nullptr;
    if (FAILED(hr)) _com_issue_errorex(hr, unknown.get(), uuidof<I>());
    return object;
}

kvo::Bstr ProfileMimeType(ITranscodeProfile* profile);
kvo::Bstr ProfileName(ITranscodeProfile* profile);
VARIANT_BOOL ProfileConverted(ITranscodeProfile* profile);
VARIANT_BOOL ProfileTimeSeekable(ITranscodeProfile* profile);
VARIANT_BOOL ProfileByteSeekable(ITranscodeProfile* profile);

// Texts are handed over as BSTRs made from the view; an empty view is an
// empty (not a null) BSTR.
void ProfilePutMimeType(ITranscodeProfile* profile, std::u16string_view mimeType);
void ProfilePutName(ITranscodeProfile* profile, std::u16string_view name);
void ProfilePutConverted(ITranscodeProfile* profile, VARIANT_BOOL converted);
void ProfilePutTimeSeekable(ITranscodeProfile* profile, VARIANT_BOOL timeSeekable);
void ProfilePutByteSeekable(ITranscodeProfile* profile, VARIANT_BOOL byteSeekable);

void PropertyPutName(IMetadataProperty* property, std::u16string_view name);
void PropertyPutValue(IMetadataProperty* property, std::u16string_view value);
