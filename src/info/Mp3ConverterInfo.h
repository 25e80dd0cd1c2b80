// The transcoder-info object: what the host asks before it streams a file.
// Whether the system can work here at all, which profiles it offers in
// general and for one file, whether a profile fits a file, the file's media
// properties in a profile, and new transcoder objects. It keeps no state of
// its own, so one object serves calls from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <atl/atlcom.h>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>

#include "info/VariantArray.h"

class CMp3ConverterInfo : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                          public ATL::CComCoClass<CMp3ConverterInfo, &CLSID_Mp3ConverterInfo>,
                          public MediaTranscoderLib::IKvoMediaTranscoderInfo {
public:
    CMp3ConverterInfo() = default;
    CMp3ConverterInfo(const CMp3ConverterInfo&) = delete;
    CMp3ConverterInfo& operator=(const CMp3ConverterInfo&) = delete;

    // Defined by the module beside its registration scripts.
    static HRESULT UpdateRegistry(BOOL bRegister) noexcept;

    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(CMp3ConverterInfo)
        COM_INTERFACE_ENTRY(MediaTranscoderLib::IKvoMediaTranscoderInfo)
        COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pFreeThreadedUnk)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // IKvoMediaTranscoderInfo, slots 3 to 8.
    HRESULT STDMETHODCALLTYPE CheckAvailability(LONG reserved) override;
    HRESULT STDMETHODCALLTYPE GetSupportedProfiles(SAFEARRAY** profiles) override;
    HRESULT STDMETHODCALLTYPE GetProfilesForFile(VARIANT path, SAFEARRAY** profiles) override;
    HRESULT STDMETHODCALLTYPE IsProfileSupported(VARIANT path, ITranscodeProfile* profile, VARIANT_BOOL* supported) override;
    HRESULT STDMETHODCALLTYPE GetMediaInfo(VARIANT path, ITranscodeProfile* profile, SAFEARRAY** properties) override;
    HRESULT STDMETHODCALLTYPE CreateTranscoder(MediaTranscoderLib::IKvoMediaTranscoder** transcoder) override;

    // A new host profile object with its values put in the order Name (only
    // when a name is given; the empty name is given), MimeType, TimeSeekable,
    // ByteSeekable, Converted. A failing creation or put raises _com_error.
    static kvo::ComPtr<ITranscodeProfile> CreateProfile(std::u16string_view mediaType, std::optional<std::u16string_view> name,
                                                        bool timeSeekable, bool byteSeekable, bool converted);

    // The profiles of list (VT_UNKNOWN elements) in four groups: named
    // pass-through, named converted, unnamed pass-through, unnamed converted,
    // input order kept within a group. A profile equal to one already taken
    // in Name, MimeType (both exactly) and all three flags is dropped. The
    // list itself is left as it is.
    static CVariantArray OrderProfiles(SAFEARRAY* list);

    // "%02d:%02d:%02d.%03d" of a non-negative duration; hours take as many
    // digits as they need.
    static std::u16string FormatDuration(LONG durationMs);

private:
    kvo::ComPtr<IUnknown> m_pFreeThreadedUnk;
};
