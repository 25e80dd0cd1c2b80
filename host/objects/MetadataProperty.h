// The host's metadata property object: one name/value pair.
#pragma once

#include <atl/atlcom.h>
#include <host/HostObjects.h>

#include "StoredText.h"

// Holds two strings behind IMetadataProperty. Each accessor takes the object lock and passes the
// work to CStoredText, so a get on one thread cannot meet a half-replaced string while another
// thread puts.
class CMetadataProperty : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                          public ATL::CComCoClass<CMetadataProperty, &CLSID_MetadataProperty>,
                          public IMetadataProperty {
public:
    static HRESULT UpdateRegistry(BOOL bRegister) noexcept;

    BEGIN_COM_MAP(CMetadataProperty)
        COM_INTERFACE_ENTRY(IMetadataProperty)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Value(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Value(BSTR value) override;

private:
    // Starts as a null BSTR and can be put back to null.
    CStoredText m_name;
    CStoredText m_value;
};
