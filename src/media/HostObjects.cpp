/*
 * Creates the host's COM objects and wraps their property calls so that failures surface as
 * exceptions instead of HRESULTs. A public wrapper passes the object and a pointer to the
 * interface method to one of four templates, which refuse a null object, make the call and give
 * its result to ComCheck together with the object. Text crosses the interface as BSTRs owned by
 * kvo::Bstr.
 */
#include "media/HostObjects.h"

namespace {

// Returns the pointer so that the test fits inside the call expression, ahead of the dereference.
template <class I>
I* Checked(I* object) {
    if (!object) _com_issue_error(E_POINTER);
    return object;
}

kvo::Bstr MakeBstr(std::u16string_view text) {
    kvo::Bstr b(text);
    if (!b.get()) _com_issue_error(E_OUTOFMEMORY);
    return b;
}

template <class I, class Get>
kvo::Bstr GetText(I* object, Get get) {
    kvo::Bstr value;
    ComCheck((Checked(object)->*get)(value.put()), object);
    return value;
}

template <class I, class Get>
VARIANT_BOOL GetFlag(I* object, Get get) {
    VARIANT_BOOL value = VARIANT_FALSE;
    ComCheck((Checked(object)->*get)(&value), object);
    return value;
}

template <class I, class Put>
void PutText(I* object, Put put, std::u16string_view text) {
    // Tested before the text is allocated, so a null object reports E_POINTER even when memory is
    // short.
    Checked(object);
    kvo::Bstr value = MakeBstr(text);
    ComCheck((object->*put)(value.get()), object);
}

// The flag goes through unconverted; VARIANT_TRUE is -1, so a caller should pass that constant and
// not 1.
template <class I, class Put>
void PutFlag(I* object, Put put, VARIANT_BOOL flag) {
    ComCheck((Checked(object)->*put)(flag), object);
}

}  // namespace

// The result is still only an IUnknown: iid is not queried here and serves just to look up error
// information when OleRun fails.
kvo::ComPtr<IUnknown> CreateRunningHostObject(REFCLSID clsid, REFIID iid) {
    kvo::ComPtr<IUnknown> unknown;
    // When creation fails there is no object to ask for error information, so the bare HRESULT is
    // raised.
    HRESULT hr = CoCreateInstance(clsid, nullptr, kHostObjectContext, IID_IUnknown, unknown.put_void());
    if (FAILED(hr)) _com_issue_error(hr);
    hr = OleRun(unknown.get());
    if (FAILED(hr)) _com_issue_errorex(hr, unknown.get(), iid);
    return unknown;
}

kvo::Bstr ProfileMimeType(ITranscodeProfile* profile) { return GetText(profile, &ITranscodeProfile::get_MimeType); }
kvo::Bstr ProfileName(ITranscodeProfile* profile) { return GetText(profile, &ITranscodeProfile::get_Name); }
VARIANT_BOOL ProfileConverted(ITranscodeProfile* profile) { return GetFlag(profile, &ITranscodeProfile::get_Converted); }
VARIANT_BOOL ProfileTimeSeekable(ITranscodeProfile* profile) { return GetFlag(profile, &ITranscodeProfile::get_TimeSeekable); }
VARIANT_BOOL ProfileByteSeekable(ITranscodeProfile* profile) { return GetFlag(profile, &ITranscodeProfile::get_ByteSeekable); }

void ProfilePutMimeType(ITranscodeProfile* profile, std::u16string_view mimeType) {
    PutText(profile, &ITranscodeProfile::put_MimeType, mimeType);
}
void ProfilePutName(ITranscodeProfile* profile, std::u16string_view name) { PutText(profile, &ITranscodeProfile::put_Name, name); }
void ProfilePutConverted(ITranscodeProfile* profile, VARIANT_BOOL converted) {
    PutFlag(profile, &ITranscodeProfile::put_Converted, converted);
}
void ProfilePutTimeSeekable(ITranscodeProfile* profile, VARIANT_BOOL timeSeekable) {
    PutFlag(profile, &ITranscodeProfile::put_TimeSeekable, timeSeekable);
}
void ProfilePutByteSeekable(ITranscodeProfile* profile, VARIANT_BOOL byteSeekable) {
    PutFlag(profile, &ITranscodeProfile::put_ByteSeekable, byteSeekable);
}

void PropertyPutName(IMetadataProperty* property, std::u16string_view name) { PutText(property, &IMetadataProperty::put_Name, name); }
void PropertyPutValue(IMetadataProperty* property, std::u16string_view value) {
    PutText(property, &IMetadataProperty::put_Value, value);
}
