// The media-server host's profile and property classes.
#pragma once

#include <win/oleauto.h>

// A COM interface: callers reach the methods by their slot in the vtable, so reordering, inserting
// or removing one breaks every binary built against this IID. By COM convention the caller frees
// the BSTR a getter hands out, and keeps ownership of one it passes to a setter.
struct ITranscodeProfile : IUnknown {
    KVO_IID("{E8DA6BAC-8204-4980-B213-74203CE928CD}");
    virtual HRESULT STDMETHODCALLTYPE get_MimeType(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MimeType(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Converted(VARIANT_BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Converted(VARIANT_BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TimeSeekable(VARIANT_BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TimeSeekable(VARIANT_BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ByteSeekable(VARIANT_BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ByteSeekable(VARIANT_BOOL value) = 0;
};

// Name and value are both strings, so a numeric property has to travel as text.
struct IMetadataProperty : IUnknown {
    KVO_IID("{811AE906-B39B-40B1-AC91-47D7DBFE2463}");
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Value(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Value(BSTR value) = 0;
};

// These identify the classes to create, as distinct from the interface IDs above.
inline constexpr CLSID CLSID_TranscodeProfile = MakeGuid("{77A3A473-1AD2-475F-97EC-1E90229770E9}");
inline constexpr CLSID CLSID_MetadataProperty = MakeGuid("{E5C8CBCE-AD20-48F7-9501-F87626B6BE78}");
