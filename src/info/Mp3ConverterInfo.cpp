/*
 * Answers a host's questions about MP3 files: which profiles are on offer, whether one fits a file
 * and what properties the file has in it; it also creates transcoders. The entry points do their
 * work inside GuardedCall, and failures found there are thrown as HRESULTs. Profile lists are
 * collected in a CVariantArray, grouped and stripped of duplicates by OrderProfiles, then detached
 * to the caller. GetMediaInfo first asks IsProfileSupported, so it describes a file only in a
 * profile that method accepts.
 */
#include "info/Mp3ConverterInfo.h"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <win/dshow.h>

#include "media/AudioMediaType.h"
#include "media/HostObjects.h"
#include "media/Mp3FileInfo.h"
#include "media/ProfileVocabulary.h"
#include "module/ErrorBoundary.h"
#include "transcoder/Mp3Converter.h"

using kvo::Bstr;
using kvo::ComPtr;
using kvo::boundary::kConverterInfoSource;
using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;

namespace {

// Throws the exact type that the catch (HRESULT) blocks below take as "cannot serve this file". A
// _com_error is a class and passes those blocks by.
[[noreturn]] void Fail(HRESULT hr) { throw HRESULT(hr); }

// In-process server, in-process handler, local server and remote server.
constexpr DWORD kSplitterContext = 0x17;

// Bit rates (bit/s) and sample rates (Hz) a renderer takes as "MP3": MPEG-1 Layer III.
constexpr uint32_t kMp3Bitrates[] = {32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr uint32_t kMp3SampleRates[] = {32000, 44100, 48000};
// The wider "MP3X" set. 144 kbit/s, an MPEG-2 Layer III rate, is not in it.
constexpr uint32_t kMp3XBitrates[] = {8000,  16000, 24000,  32000,  40000,  48000,  56000,  64000, 80000,
                                      96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr uint32_t kMp3XSampleRates[] = {16000, 22050, 24000, 32000, 44100, 48000};

constexpr uint32_t kStreamTypeMpeg1Layer3 = 2;
constexpr uint32_t kStreamTypeMpeg2Layer3 = 4;

template <size_t N>
bool OneOf(uint32_t value, const uint32_t (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Only a direct, non-null BSTR counts. A null BSTR, which COM otherwise treats as an empty string,
// is refused, and so is a VT_BYREF variant.
bool IsPathArgument(const VARIANT& path) { return path.vt == VT_BSTR && path.bstrVal; }

// The view borrows the caller's string and is valid only as long as the VARIANT keeps it. The
// length comes from the BSTR itself, not from a search for a terminator.
std::u16string_view PathOf(const VARIANT& path) { return {path.bstrVal, SysStringLen(path.bstrVal)}; }

ComPtr<ITranscodeProfile> CreateProfile(const ProfileDefinition& d) {
    return CMp3ConverterInfo::CreateProfile(d.mediaType, d.name, d.timeSeekable, d.byteSeekable, d.converted);
}

void AddProfile(CVariantArray& list, const ProfileDefinition& d) { list.Append(CreateProfile(d).get()); }

// Rates up to 44100 share the lower profile: 22050 and 32000 give kProfileLpcm44100, while 48000
// gives kProfileLpcm48000.
const ProfileDefinition& LpcmFor(uint32_t sampleRate) { return sampleRate > 44100 ? kProfileLpcm48000 : kProfileLpcm44100; }

// The pass-through profile a plain MPEG stream is offered in.
const ProfileDefinition& PassThroughFor(uint32_t streamType, uint32_t bitrate, uint32_t sampleRate) {
    // The narrow set must be tested first, because its rates are all in the wider set too. MPEG-1
    // at 128000 bit/s and 44100 Hz ends here.
    if (streamType == kStreamTypeMpeg1Layer3 && OneOf(bitrate, kMp3Bitrates) && OneOf(sampleRate, kMp3SampleRates)) return kProfileMp3;
    // MPEG-2 at 64000 bit/s and 24000 Hz fits here; at 144000 bit/s it drops through to the
    // unnamed profile.
    if ((streamType == kStreamTypeMpeg1Layer3 || streamType == kStreamTypeMpeg2Layer3) && OneOf(bitrate, kMp3XBitrates) &&
        OneOf(sampleRate, kMp3XSampleRates))
        return kProfileMp3X;
    return kProfileUnnamed;
}

// A profile of a list being ordered. Name and Converted decide the group and
// are read at once; the rest is read only when a duplicate test needs it.
struct ListedProfile {
    ComPtr<ITranscodeProfile> profile;
    Bstr name;
    VARIANT_BOOL converted = VARIANT_FALSE;
    bool restRead = false;
    Bstr mimeType;
    VARIANT_BOOL timeSeekable = VARIANT_FALSE;
    VARIANT_BOOL byteSeekable = VARIANT_FALSE;

    void ReadRest() {
        if (restRead) return;
        mimeType = ProfileMimeType(profile.get());
        timeSeekable = ProfileTimeSeekable(profile.get());
        byteSeekable = ProfileByteSeekable(profile.get());
        // Set last, so a getter that throws does not leave half-read values marked as complete.
        restRead = true;
    }
};

bool SameProfile(ListedProfile& a, ListedProfile& b) {
    // Flags are compared as raw VARIANT_BOOL values, so 1 and VARIANT_TRUE (-1) count as
    // different.
    if (a.name.view() != b.name.view() || a.converted != b.converted) return false;
    a.ReadRest();
    b.ReadRest();
    return a.mimeType.view() == b.mimeType.view() && a.timeSeekable == b.timeSeekable && a.byteSeekable == b.byteSeekable;
}

std::u16string Widen(const char* text) {
    std::u16string out;
    // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

std::u16string FormatLong(LONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return Widen(text);
}

std::u16string FormatLongLong(LONGLONG value) {
    char text[24];
    // The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes
    // are enough.
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return Widen(text);
}

void AddProperty(CVariantArray& properties, std::u16string_view name, std::u16string_view value) {
    ComPtr<IMetadataProperty> property = CreateHostObject<IMetadataProperty>(CLSID_MetadataProperty);
    PropertyPutName(property.get(), name);
    PropertyPutValue(property.get(), value);
    // The array takes a reference of its own, so the local pointer can release its one on return.
    properties.Append(property.get());
}

// Owns a copy of a VARIANT.
class CVariantCopy {
public:
    explicit CVariantCopy(const VARIANT& source) {
        // VariantCopy clears its destination before writing, so the variant must hold a valid
        // empty state first or stray bytes would be freed as a value.
        VariantInit(&m_var);
        const HRESULT hr = VariantCopy(&m_var, &source);
        if (FAILED(hr)) AtlThrow(hr);
    }
    ~CVariantCopy() { VariantClear(&m_var); }
    CVariantCopy(const CVariantCopy&) = delete;
    CVariantCopy& operator=(const CVariantCopy&) = delete;
    const VARIANT& get() const { return m_var; }

private:
    VARIANT m_var;
};

}  // namespace

HRESULT CMp3ConverterInfo::FinalConstruct() {
    // The marshaler is aggregated, hence the controlling unknown: it lets other apartments of the
    // process call this object directly, without a proxy. Methods can therefore run on several
    // threads at once, and new members would need their own locking.
    return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), m_pFreeThreadedUnk.put());
}

void CMp3ConverterInfo::FinalRelease() { m_pFreeThreadedUnk.reset(); }

// --- internal operations

ComPtr<ITranscodeProfile> CMp3ConverterInfo::CreateProfile(std::u16string_view mediaType, std::optional<std::u16string_view> name,
                                                           bool timeSeekable, bool byteSeekable, bool converted) {
    ComPtr<ITranscodeProfile> profile = CreateHostObject<ITranscodeProfile>(CLSID_TranscodeProfile);
    if (name) ProfilePutName(profile.get(), *name);
    ProfilePutMimeType(profile.get(), mediaType);
    ProfilePutTimeSeekable(profile.get(), timeSeekable ? VARIANT_TRUE : VARIANT_FALSE);
    ProfilePutByteSeekable(profile.get(), byteSeekable ? VARIANT_TRUE : VARIANT_FALSE);
    ProfilePutConverted(profile.get(), converted ? VARIANT_TRUE : VARIANT_FALSE);
    return profile;
}

CVariantArray CMp3ConverterInfo::OrderProfiles(SAFEARRAY* list) {
    if (!list) Fail(E_POINTER);
    if (SafeArrayGetDim(list) != 1) Fail(E_INVALIDARG);
    LONG lower = 0;
    // An empty array has an upper bound one below its lower bound, so the loop below runs zero
    // times and the result is an empty array.
    LONG upper = -1;
    HRESULT hr = SafeArrayGetLBound(list, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(list, 1, &upper);
    if (FAILED(hr)) Fail(hr);

    std::vector<ListedProfile> groups[4];
    for (LONG i = lower; i <= upper; ++i) {
        VARIANT element;
        VariantInit(&element);
        hr = SafeArrayGetElement(list, &i, &element);
        if (FAILED(hr)) Fail(hr);
        // SafeArrayGetElement returned a copy holding its own reference. Attach takes that
        // reference over, so the element must not also be cleared once a pointer was found.
        const ComPtr<IUnknown> unknown = ComPtr<IUnknown>::Attach((element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH) ? element.punkVal : nullptr);
        if (!unknown) {
            // Reached for other variant types, whose copied contents still need freeing, and for a
            // null interface pointer.
            VariantClear(&element);
            Fail(E_INVALIDARG);
        }
        ListedProfile listed;
        hr = unknown->QueryInterface(uuidof<ITranscodeProfile>(), listed.profile.put_void());
        if (FAILED(hr)) Fail(hr);
        if (!listed.profile) Fail(E_NOINTERFACE);
        listed.name = ProfileName(listed.profile.get());
        listed.converted = ProfileConverted(listed.profile.get());
        // Gives the index 0 to 3 in output order: a named pass-through profile is 0, an unnamed
        // converted one 2 + 1 = 3. Any flag value other than VARIANT_TRUE counts as pass-through.
        const size_t group = (listed.name.empty() ? 2 : 0) + (listed.converted == VARIANT_TRUE ? 1 : 0);
        groups[group].push_back(std::move(listed));
    }

    CVariantArray ordered;
    // Points into the group vectors, which is valid because nothing is added to them after the
    // first loop.
    std::vector<ListedProfile*> taken;
    for (std::vector<ListedProfile>& group : groups) {
        for (ListedProfile& candidate : group) {
            // The first of several equal profiles wins, since a candidate is compared only with
            // those already output.
            const bool duplicate = std::any_of(taken.begin(), taken.end(), [&](ListedProfile* p) { return SameProfile(*p, candidate); });
            if (duplicate) continue;
            ordered.Append(candidate.profile.get());
            taken.push_back(&candidate);
        }
    }
    return ordered;
}

std::u16string CMp3ConverterInfo::FormatDuration(LONG durationMs) {
    const int d = static_cast<int>(durationMs);
    char text[32];
    // 3723045 ms gives 1 hour, 123045 / 60000 = 2 minutes, 3045 / 1000 = 3 seconds and 45 ms:
    // "01:02:03.045". The largest LONG gives "596:31:23.647", well within the buffer.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", d / 3600000, d % 3600000 / 60000, d % 60000 / 1000, d % 1000);
    return Widen(text);
}

// --- IKvoMediaTranscoderInfo

HRESULT CMp3ConverterInfo::CheckAvailability(LONG) {
    return GuardedCall(kConverterInfoSource, 48, [&]() -> HRESULT {
        // The splitter is created only as a probe and released when the lambda ends; a failed
        // creation passes its own HRESULT on.
        ComPtr<IBaseFilter> splitter;
        const HRESULT hr = CoCreateInstance(CLSID_MPEG1Splitter, nullptr, kSplitterContext, IID_IBaseFilter, splitter.put_void());
        if (FAILED(hr)) Fail(hr);
        return S_OK;
    });
}

HRESULT CMp3ConverterInfo::GetSupportedProfiles(SAFEARRAY** profiles) {
    if (!profiles) return E_POINTER;
    return GuardedCall(kConverterInfoSource, 70, [&]() -> HRESULT {
        CVariantArray list;
        for (const ProfileDefinition* d : {&kProfileLpcm44100, &kProfileLpcm48000, &kProfileMp3, &kProfileMp3X, &kProfileUnnamed})
            AddProfile(list, *d);
        // The caller's pointer is written only after ordering has succeeded. Detach then makes the
        // caller the owner of the new array, while list destroys its own.
        CVariantArray ordered = OrderProfiles(list.Get());
        *profiles = ordered.Detach();
        return S_OK;
    });
}

HRESULT CMp3ConverterInfo::GetProfilesForFile(VARIANT path, SAFEARRAY** profiles) {
    // The path is checked before the output pointer, so a call with both wrong gets E_INVALIDARG.
    if (!IsPathArgument(path)) return E_INVALIDARG;
    if (!profiles) return E_POINTER;
    return GuardedCall(kConverterInfoSource, 236, [&]() -> HRESULT {
        CVariantArray list;
        // A file this system cannot serve is answered with a shorter list, not
        // a failure; anything but a raised HRESULT still ends the call.
        try {
            if (!IsAcceptedExtension(PathOf(path))) Fail(E_INVALIDARG);
            CMp3FileInfo info;
            info.Open(PathOf(path));
            const CMp3FrameHeader& frame = info.GetFirstFrame();
            const uint32_t streamType = frame.GetStreamType();
            if (streamType == 0) Fail(E_FAIL);
            const Mp3AudioFormat format = frame.GetAudioFormat();
            // Audio inside a RIFF or WAVE container is offered only decoded. A plain MPEG-1 file
            // at 128000 bit/s and 44100 Hz gets both kProfileMp3 and kProfileLpcm44100.
            if (info.IsRiffMp3() || info.IsWave()) {
                AddProfile(list, LpcmFor(format.sampleRate));
            } else {
                AddProfile(list, PassThroughFor(streamType, format.bitrate, format.sampleRate));
                AddProfile(list, LpcmFor(format.sampleRate));
            }
        } catch (HRESULT) {
        }
        // After a caught HRESULT the list holds whatever was added before it, often nothing; the
        // caller then gets S_OK with an empty array.
        CVariantArray ordered = OrderProfiles(list.Get());
        *profiles = ordered.Detach();
        return S_OK;
    });
}

HRESULT CMp3ConverterInfo::IsProfileSupported(VARIANT path, ITranscodeProfile* profile, VARIANT_BOOL* supported) {
    if (!IsPathArgument(path) || !profile) return E_INVALIDARG;
    if (!supported) return E_POINTER;
    return GuardedCall(kConverterInfoSource, 364, [&]() -> HRESULT {
        VARIANT_BOOL answer = VARIANT_FALSE;
        // Only raised HRESULTs mean "not supported"; a failing call on the
        // profile is the method's failure.
        try {
            // A wrong extension is not an error to the caller: the throw is caught below and the
            // answer is S_OK with VARIANT_FALSE.
            if (!IsAcceptedExtension(PathOf(path))) Fail(E_INVALIDARG);
            const Bstr mimeType = ProfileMimeType(profile);
            const Bstr name = ProfileName(profile);
            CMp3FileInfo info;
            info.Open(PathOf(path));
            if (info.GetFirstFrame().GetStreamType() == 0) Fail(E_FAIL);
            bool fits;
            // Every name but the LPCM one is judged as pass-through, the empty name included.
            // TimeSeekable is not consulted in either branch.
            if (name.view() != kProfileNameLpcm) {
                // Which pass-through name suits the stream is not judged here.
                fits = IsMpegMediaType(mimeType.view()) && IsPassThroughProfileName(name.view()) &&
                       ProfileConverted(profile) != VARIANT_TRUE && !info.IsRiffMp3() && !info.IsWave();
            } else {
                // A decoded profile must be marked as converted and must not claim byte seeking.
                fits = IsAcceptedPcmMediaType(mimeType.view()) && ProfileByteSeekable(profile) != VARIANT_TRUE &&
                       ProfileConverted(profile) == VARIANT_TRUE;
            }
            if (fits) answer = VARIANT_TRUE;
        } catch (HRESULT) {
        }
        *supported = answer;
        return S_OK;
    });
}

HRESULT CMp3ConverterInfo::GetMediaInfo(VARIANT path, ITranscodeProfile* profile, SAFEARRAY** properties) {
    if (!properties) return E_POINTER;
    return GuardedCall(kConverterInfoSource, 474, [&]() -> HRESULT {
        CVariantArray list;
        // The same interface pointer serves for the call and as the error source given to
        // _com_issue_errorex.
        IKvoMediaTranscoderInfo* self = this;
        {
            const CVariantCopy pathCopy(path);
            VARIANT_BOOL supported = VARIANT_FALSE;
            // This call also rejects a bad path or a null profile. It has to stay ahead of the
            // code below, which uses both without checking them again.
            const HRESULT hr = self->IsProfileSupported(pathCopy.get(), profile, &supported);
            // A failed check is raised as a _com_error with the error details attached, whereas a
            // plain "no" becomes E_INVALIDARG.
            if (FAILED(hr)) _com_issue_errorex(hr, self, uuidof<IKvoMediaTranscoderInfo>());
            if (supported != VARIANT_TRUE) Fail(E_INVALIDARG);
        }
        const Bstr mimeType = ProfileMimeType(profile);
        const Bstr name = ProfileName(profile);

        CMp3FileInfo info;
        info.Open(PathOf(path));
        const LONG durationMs = info.GetDurationMs();
        // A negative duration yields no property, which also keeps FormatDuration within the range
        // it can format.
        if (durationMs >= 0) AddProperty(list, u"duration", FormatDuration(durationMs));

        if (name.view() != kProfileNameLpcm) {
            const CMp3FrameHeader& frame = info.GetFirstFrame();
            const LONG channels = static_cast<LONG>(frame.GetChannels());
            const LONG sampleRate = static_cast<LONG>(frame.GetAudioFormat().sampleRate);
            const DWORD averageBitrate = info.GetAverageBitrate();
            // Kept in 64 bits so that files of 2 GB and more are reported in full.
            const LONGLONG size = static_cast<LONGLONG>(info.GetFileSize());
            AddProperty(list, u"size", FormatLongLong(size));
            AddProperty(list, u"nrAudioChannels", FormatLong(channels));
            // Reported in bytes, not bits: 128000 becomes 16000. An average of zero leaves the
            // property out.
            if (averageBitrate != 0) AddProperty(list, u"bitrate", FormatLong(static_cast<LONG>(averageBitrate / 8)));
            AddProperty(list, u"sampleFrequency", FormatLong(sampleRate));
        } else {
            // The decoded stream is described by the profile, not by the file.
            const CAudioMediaType type(mimeType.view());
            AddProperty(list, u"nrAudioChannels", FormatLong(type.GetChannelCount()));
            AddProperty(list, u"bitPerSample", FormatLong(type.GetBitsPerSample()));
            AddProperty(list, u"sampleFrequency", FormatLong(type.GetSampleRate()));
        }
        *properties = list.Detach();
        return S_OK;
    });
}

HRESULT CMp3ConverterInfo::CreateTranscoder(IKvoMediaTranscoder** transcoder) {
    if (!transcoder) return E_POINTER;
    *transcoder = nullptr;
    return GuardedCall(kConverterInfoSource, 503, [&]() -> HRESULT {
        ATL::CComObject<CMp3Converter>* object = nullptr;
        HRESULT hr = ATL::CComObject<CMp3Converter>::CreateInstance(&object);
        if (FAILED(hr)) Fail(hr);
        if (!object) Fail(E_UNEXPECTED);
        IKvoMediaTranscoder* result = nullptr;
        // The reference added by this query is the object's first, and it passes to the caller.
        // The output stays null unless the query succeeds.
        hr = object->QueryInterface(uuidof<IKvoMediaTranscoder>(), reinterpret_cast<void**>(&result));
        if (FAILED(hr)) {
            // Created without a query, the object has no reference yet.
            delete object;
            Fail(hr);
        }
        *transcoder = result;
        return S_OK;
    });
}
