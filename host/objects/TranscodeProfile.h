// The host's transcode profile object: five values, each read back as the
// last put stored it. Booleans are kept exactly as given.
#pragma once

#include <atl/atlcom.h>
#include <host/HostObjects.h>

#include "StoredText.h"

// Keeps two strings and three flags behind ITranscodeProfile. The string accessors go through
// CStoredText and the flag accessors through GetFlag and PutFlag, with the object lock held for
// one access at a time. A caller that reads several properties may therefore see values from
// before and after another thread's puts.
class CTranscodeProfile : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                          public ATL::CComCoClass<CTranscodeProfile, &CLSID_TranscodeProfile>,
                          public ITranscodeProfile {
public:
    static HRESULT UpdateRegistry(BOOL bRegister) noexcept;

    BEGIN_COM_MAP(CTranscodeProfile)
        COM_INTERFACE_ENTRY(ITranscodeProfile)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE get_MimeType(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_MimeType(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Converted(VARIANT_BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_Converted(VARIANT_BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_TimeSeekable(VARIANT_BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_TimeSeekable(VARIANT_BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_ByteSeekable(VARIANT_BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_ByteSeekable(VARIANT_BOOL value) override;

private:
    // The flag comes by reference so that it is read after the lock is taken, not while the
    // argument is passed. A null value gives E_POINTER.
    HRESULT GetFlag(const VARIANT_BOOL& flag, VARIANT_BOOL* value);
    // Stores without normalizing: a put of 1 reads back as 1, not as VARIANT_TRUE (-1).
    HRESULT PutFlag(VARIANT_BOOL& flag, VARIANT_BOOL value);

    CStoredText m_mimeType;
    CStoredText m_name;
    VARIANT_BOOL m_converted = VARIANT_FALSE;
    VARIANT_BOOL m_timeSeekable = VARIANT_FALSE;
    VARIANT_BOOL m_byteSeekable = VARIANT_FALSE;
};
