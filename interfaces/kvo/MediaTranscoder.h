// The system's two interfaces and classes, as a host sees them.
#pragma once

#include <win/oleauto.h>

struct ITranscodeProfile;

namespace MediaTranscoderLib {

struct IKvoMediaTranscoder : IUnknown {
    KVO_IID("{D6333CD0-3339-4212-B73E-0942FD835DFD}");
    virtual HRESULT STDMETHODCALLTYPE Open(VARIANT path, ITranscodeProfile* profile) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE SeekByte(LONGLONG offset) = 0;
    virtual HRESULT STDMETHODCALLTYPE SeekTime(LONG timeMs, LONG* timeMsOut, LONGLONG* byteOffset) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRangeEnd(LONG endTimeMs, LONG* endTimeMsOut, LONGLONG* lastByte) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRate(double rate) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSize(LONGLONG* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDuration(LONG* durationMs) = 0;
    virtual HRESULT STDMETHODCALLTYPE Read(ULONG bytes, SAFEARRAY** data, VARIANT_BOOL* endOfStream) = 0;
};

// The transcoder's second interface (QueryInterface on the transcoder), so
// that a host can serve either kind of stream as it serves a file, while the
// first interface keeps its slots and answers.
struct IKvoExactStream : IUnknown {
    KVO_IID("{42C24BAE-5CE3-4260-AB9C-885706FAC0C8}");
    // The byte count of the whole stream, from its start whatever seek came
    // before: the file's size when passing through, the exact PCM length when
    // decoding. S_FALSE with -1 where it cannot be known. Not while Closed.
    virtual HRESULT STDMETHODCALLTYPE GetExactSize(LONGLONG* size) = 0;
    // The next Start begins at this byte of the whole stream, in either mode;
    // at or past the end the stream is empty. Only while Opened.
    virtual HRESULT STDMETHODCALLTYPE SeekExactByte(LONGLONG offset) = 0;
};

struct IKvoMediaTranscoderInfo : IUnknown {
    KVO_IID("{F0D20C3B-DDCD-402B-83F8-37DFB67B22FD}");
    virtual HRESULT STDMETHODCALLTYPE CheckAvailability(LONG reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSupportedProfiles(SAFEARRAY** profiles) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProfilesForFile(VARIANT path, SAFEARRAY** profiles) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsProfileSupported(VARIANT path, ITranscodeProfile* profile, VARIANT_BOOL* supported) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaInfo(VARIANT path, ITranscodeProfile* profile, SAFEARRAY** properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateTranscoder(IKvoMediaTranscoder** transcoder) = 0;
};

}  // namespace MediaTranscoderLib

inline constexpr CLSID CLSID_Mp3Converter = MakeGuid("{E82A3A7D-1D16-4699-A5EA-658B6A90305F}");
inline constexpr CLSID CLSID_Mp3ConverterInfo = MakeGuid("{64EB2FA3-C2E6-4382-9004-96227DE58FE1}");
inline constexpr GUID APPID_KvoMp3Transcoder = MakeGuid("{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}");
inline constexpr GUID LIBID_MediaTranscoderLib = MakeGuid("{4E742936-B913-46A6-A02D-4A193A38F6F7}");
