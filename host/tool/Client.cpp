/*
 * Wraps the transcoder's COM interfaces in plain C++ values and exceptions. ServerClient creates
 * the info object through the registry and asks it for profiles, media properties and transcoders;
 * a TranscodeStream takes one transcoder, opens it in its constructor, and then runs the session
 * through Seek, Start and Read. Texts cross as UTF-16 BSTRs and come back as UTF-8, and lists
 * arrive as SAFEARRAYs that are freed here once their elements are read. Call turns a failed
 * HRESULT into a thrown ComFailure, while Close ignores results because it must not throw. m_skip
 * ties Seek to Read: one sets how many PCM bytes the other drops.
 */
#include "Client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>

#include "Registration.h"

namespace kvo::host {

std::string DescribeHresult(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
    // The message buffer belongs to this object, so the text must be converted to UTF-8 before it
    // goes out of scope.
    const _com_error error(hr);
    const OLECHAR* text = error.ErrorMessage();
    return std::string(code) + (text && *text ? " " + kvo::ToUtf8(text) : std::string());
}

namespace {

std::string FailureText(const std::string& call, HRESULT hr, const std::string& errorInfo) {
    std::string text = call + " failed: " + DescribeHresult(hr);
    if (!errorInfo.empty()) text += " (error information: " + errorInfo + ")";
    return text;
}

// GetErrorInfo hands the thread's error object over and clears it, so a second call for the same
// failure finds nothing. Returns "source: description", the description alone when no source is
// given, and an empty string when there is no object.
std::string TakeErrorInfo() {
    kvo::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    kvo::Bstr source, description;
    info->GetSource(source.put());
    info->GetDescription(description.put());
    std::string text = kvo::ToUtf8(description.view());
    if (!source.empty()) text = kvo::ToUtf8(source.view()) + ": " + text;
    return text;
}

// Runs one COM call; a failure becomes a ComFailure with the error object
// this call left (the thread's object is cleared first, so a stale one from
// an earlier call is never reported).
template <class F>
HRESULT Call(const std::string& name, F&& call) {
    SetErrorInfo(0, nullptr);
    const HRESULT hr = call();
    // The error object is fetched before anything else runs on this thread that could replace it.
    // Success codes such as S_FALSE do not throw; they are returned for callers that tell them
    // apart, as ExactSize does.
    if (FAILED(hr)) throw ComFailure(name, hr, TakeErrorInfo());
    return hr;
}

struct SafeArrayDeleter {
    void operator()(SAFEARRAY* a) const {
        if (a) SafeArrayDestroy(a);
    }
};
using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

// Collects the interface pointers of a one-dimensional array of VARIANTs. The array stays the
// caller's to free, a null array gives an empty list, and elements of another type or with a null
// pointer are left out, so the result can be shorter than the array.
std::vector<kvo::ComPtr<IUnknown>> UnknownElements(SAFEARRAY* array) {
    std::vector<kvo::ComPtr<IUnknown>> out;
    if (!array) return out;
    LONG low = 0, high = -1;
    Call("SafeArrayGetLBound", [&] { return SafeArrayGetLBound(array, 1, &low); });
    Call("SafeArrayGetUBound", [&] { return SafeArrayGetUBound(array, 1, &high); });
    // Both bounds are inclusive. An empty array has an upper bound one below its lower, so the
    // loop does not run.
    for (LONG i = low; i <= high; ++i) {
        VARIANT v;
        VariantInit(&v);
        Call("SafeArrayGetElement", [&] { return SafeArrayGetElement(array, &i, &v); });
        if (v.vt == VT_UNKNOWN && v.punkVal) out.emplace_back(v.punkVal);
        // SafeArrayGetElement gave the variant its own reference to the element; this releases it.
        VariantClear(&v);
    }
    return out;
}

// Lends a path as a VT_BSTR variant. The string belongs to m_bstr and the variant merely points at
// it, so there is no VariantClear, which would free it twice, and the object must outlive the call
// that gets the variant.
class PathVariant {
public:
    explicit PathVariant(const std::string& path) : m_bstr(std::u16string_view(kvo::FromUtf8(path))) {
        VariantInit(&m_var);
        m_var.vt = VT_BSTR;
        m_var.bstrVal = m_bstr.get();
    }
    const VARIANT& get() const { return m_var; }

private:
    kvo::Bstr m_bstr;
    VARIANT m_var;
};

std::string GetText(ITranscodeProfile* p, HRESULT (ITranscodeProfile::*get)(BSTR*), const char* name) {
    kvo::Bstr value;
    Call(std::string("ITranscodeProfile::get_") + name, [&] { return (p->*get)(value.put()); });
    return kvo::ToUtf8(value.view());
}

bool GetFlag(ITranscodeProfile* p, HRESULT (ITranscodeProfile::*get)(VARIANT_BOOL*), const char* name) {
    VARIANT_BOOL value = VARIANT_FALSE;
    Call(std::string("ITranscodeProfile::get_") + name, [&] { return (p->*get)(&value); });
    // VARIANT_TRUE is -1, not 1: another nonzero value counts as false here.
    return value == VARIANT_TRUE;
}

// Copies the properties out at once, so later code reads plain fields without COM calls; the
// object is kept because the server wants it back when a file is opened in this profile.
Profile ReadProfile(kvo::ComPtr<ITranscodeProfile> object) {
    Profile p;
    ITranscodeProfile* o = object.get();
    p.name = GetText(o, &ITranscodeProfile::get_Name, "Name");
    p.mediaType = GetText(o, &ITranscodeProfile::get_MimeType, "MimeType");
    p.converted = GetFlag(o, &ITranscodeProfile::get_Converted, "Converted");
    p.timeSeekable = GetFlag(o, &ITranscodeProfile::get_TimeSeekable, "TimeSeekable");
    p.byteSeekable = GetFlag(o, &ITranscodeProfile::get_ByteSeekable, "ByteSeekable");
    p.object = std::move(object);
    return p;
}

std::vector<Profile> ReadProfiles(SAFEARRAY* array) {
    // Takes ownership first, so that the array is freed even when reading one of its profiles
    // throws.
    SafeArrayPtr owned(array);
    std::vector<Profile> out;
    for (const auto& unknown : UnknownElements(array)) {
        kvo::ComPtr<ITranscodeProfile> profile;
        Call("IUnknown::QueryInterface(ITranscodeProfile)", [&] { return unknown.as(profile); });
        out.push_back(ReadProfile(std::move(profile)));
    }
    return out;
}

std::string GuidText(const CLSID& clsid) {
    // A GUID in braces is 38 characters, 39 with the terminator, so it fits.
    OLECHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return kvo::ToUtf8(text);
}

// Activation through the registry; a class that cannot be had says which
// module to register.
template <class I>
kvo::ComPtr<I> CreateRegistered(const CLSID& clsid) {
    kvo::ComPtr<I> object;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, uuidof<I>(), object.put_void());
    if (SUCCEEDED(hr) && object) return object;
    const KnownClass* known = FindKnownClass(clsid);
    const std::string name = known ? known->name : GuidText(clsid);
    const std::string call = "CoCreateInstance(" + name + " " + GuidText(clsid) + ")";
    // These codes mean that the class is not registered or that its module cannot be loaded, which
    // registering can cure. Other failures, and classes FindKnownClass does not list, end as a
    // plain ComFailure.
    if (known && (hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL)) {
        const ClassRegistration reg = LookupClass(clsid);
        std::string advice;
        if (!reg.registered)
            advice = name + " (" + known->role + ") is not registered in " + RegistryFile().string() + "; the module " +
                     known->module + " provides it: " + RegisterAdvice(*known);
        else
            advice = name + " is registered to " + reg.modulePath + ", which cannot be loaded; " + RegisterAdvice(*known);
        throw MissingClass(call, hr, advice);
    }
    // A success code without an object is still a failure, reported as E_NOINTERFACE so that hr()
    // never holds a success code here.
    throw ComFailure(call, FAILED(hr) ? hr : E_NOINTERFACE, {});
}

}  // namespace

// The base class is initialized before the members, so FailureText reads call and errorInfo before
// they are moved from.
ComFailure::ComFailure(std::string call, HRESULT hr, std::string errorInfo)
    : std::runtime_error(FailureText(call, hr, errorInfo)), m_call(std::move(call)), m_hr(hr), m_errorInfo(std::move(errorInfo)) {}

ComFailure::ComFailure(std::string call, HRESULT hr, std::string errorInfo, const std::string& text)
    : std::runtime_error(text), m_call(std::move(call)), m_hr(hr), m_errorInfo(std::move(errorInfo)) {}

// call is passed on by copy because the text beside it reads it too, and the order in which
// arguments are evaluated is not fixed. The advice goes into what() alone; errorInfo() stays
// empty.
MissingClass::MissingClass(std::string call, HRESULT hr, std::string advice)
    : ComFailure(call, hr, {}, advice + " (" + call + " failed: " + DescribeHresult(hr) + ")") {}

bool IsPcmProfile(const ProfileFacts& p) { return p.name == "LPCM"; }

// The type is matched by its beginning, in any case, and the parameters are then read one by one
// between semicolons. "audio/L16;rate=48000;channels=2" gives 48,000 Hz, two channels and 16 bits,
// hence frames of 4 bytes.
std::optional<PcmFormat> ParsePcmMediaType(const std::string& mediaType) {
    std::string lower = mediaType;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    PcmFormat f;
    if (lower.rfind("audio/l16", 0) == 0)
        f.bitsPerSample = 16;
    else if (lower.rfind("audio/l24", 0) == 0)
        f.bitsPerSample = 24;
    else
        return std::nullopt;
    // The media type's own defaults: 44,100 Hz, one channel.
    f.sampleRate = 44100;
    f.channels = 1;
    size_t at = mediaType.find(';');
    while (at != std::string::npos) {
        const size_t next = mediaType.find(';', at + 1);
        const std::string param = mediaType.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t eq = param.find('=');
        if (eq != std::string::npos) {
            const std::string key = param.substr(0, eq);
            const int value = std::atoi(param.c_str() + eq + 1);
            if (key == "rate") f.sampleRate = value;
            if (key == "channels") f.channels = value;
        }
        at = next;
    }
    // atoi gives 0 for text that is no number, so such a rate or channel count is refused here and
    // never reaches a division.
    if (f.sampleRate <= 0 || f.channels <= 0) return std::nullopt;
    return f;
}

std::string ProfileLabel(const ProfileFacts& p) { return p.name.empty() ? "(unnamed)" : p.name; }

std::string ProfileToken(const ProfileFacts& p) {
    if (p.name.empty()) return "mpeg";
    std::string token = p.name;
    std::transform(token.begin(), token.end(), token.begin(), [](unsigned char c) { return std::tolower(c); });
    return token;
}

// Splits a byte position into a time in whole milliseconds and a remainder. Byte 10,000 of 16-bit
// stereo at 44,100 Hz lies in frame 2,500; steps are 441 frames or 10 ms, so five whole steps give
// 50 ms (frame 2,205, byte 8,820) and 1,180 bytes to skip.
std::optional<PcmSeek> PcmSeekFor(int64_t byte, const PcmFormat& format) {
    const int frameBytes = format.FrameBytes();
    if (byte < 0 || frameBytes <= 0 || format.sampleRate <= 0) return std::nullopt;
    const int64_t frame = byte / frameBytes;
    // Dividing rate and 1,000 by their common divisor gives the shortest step that is whole in
    // both frames and milliseconds: 100 for 44,100 Hz, hence 441 frames and 10 ms. Rounding to any
    // other millisecond would start between two samples.
    const int64_t common = std::gcd(static_cast<int64_t>(format.sampleRate), int64_t{1000});
    const int64_t stepFrames = format.sampleRate / common;
    const int64_t stepMs = 1000 / common;
    const int64_t ms = frame / stepFrames * stepMs;
    if (ms > std::numeric_limits<int32_t>::max()) return std::nullopt;
    PcmSeek seek;
    seek.timeMs = static_cast<int32_t>(ms);
    // The frames past the last step, plus the bytes into the frame itself when the position is not
    // on a frame boundary.
    seek.skipBytes = static_cast<uint64_t>((frame % stepFrames) * frameBytes + byte % frameBytes);
    return seek;
}

ServerClient::ServerClient() : m_info(CreateRegistered<IKvoMediaTranscoderInfo>(CLSID_Mp3ConverterInfo)) {}

void ServerClient::CheckAvailability() const {
    Call("IKvoMediaTranscoderInfo::CheckAvailability", [&] { return m_info->CheckAvailability(0); });
}

std::vector<Profile> ServerClient::SupportedProfiles() const {
    SAFEARRAY* array = nullptr;
    Call("IKvoMediaTranscoderInfo::GetSupportedProfiles", [&] { return m_info->GetSupportedProfiles(&array); });
    return ReadProfiles(array);
}

std::vector<Profile> ServerClient::ProfilesForFile(const std::string& path) const {
    PathVariant arg(path);
    SAFEARRAY* array = nullptr;
    Call("IKvoMediaTranscoderInfo::GetProfilesForFile", [&] { return m_info->GetProfilesForFile(arg.get(), &array); });
    return ReadProfiles(array);
}

bool ServerClient::IsProfileSupported(const std::string& path, const Profile& profile) const {
    PathVariant arg(path);
    VARIANT_BOOL supported = VARIANT_FALSE;
    Call("IKvoMediaTranscoderInfo::IsProfileSupported",
         [&] { return m_info->IsProfileSupported(arg.get(), profile.object.get(), &supported); });
    return supported == VARIANT_TRUE;
}

std::vector<MediaProperty> ServerClient::MediaInfo(const std::string& path, const Profile& profile) const {
    PathVariant arg(path);
    SAFEARRAY* array = nullptr;
    Call("IKvoMediaTranscoderInfo::GetMediaInfo", [&] { return m_info->GetMediaInfo(arg.get(), profile.object.get(), &array); });
    SafeArrayPtr owned(array);
    std::vector<MediaProperty> out;
    for (const auto& unknown : UnknownElements(array)) {
        kvo::ComPtr<IMetadataProperty> property;
        Call("IUnknown::QueryInterface(IMetadataProperty)", [&] { return unknown.as(property); });
        kvo::Bstr name, value;
        Call("IMetadataProperty::get_Name", [&] { return property->get_Name(name.put()); });
        Call("IMetadataProperty::get_Value", [&] { return property->get_Value(value.put()); });
        out.push_back({kvo::ToUtf8(name.view()), kvo::ToUtf8(value.view())});
    }
    return out;
}

kvo::ComPtr<IKvoMediaTranscoder> ServerClient::CreateTranscoder() const {
    kvo::ComPtr<IKvoMediaTranscoder> t;
    Call("IKvoMediaTranscoderInfo::CreateTranscoder", [&] { return m_info->CreateTranscoder(t.put()); });
    // A success code with a null pointer would otherwise surface later as a null call in
    // TranscodeStream.
    if (!t) throw ComFailure("IKvoMediaTranscoderInfo::CreateTranscoder", E_POINTER, "no object returned");
    return t;
}

// Builds the COM object and the plain fields from the same facts, so the two agree. Each property
// is set through Call, and the first one refused throws.
Profile ServerClient::MakeProfile(const ProfileFacts& facts) const {
    kvo::ComPtr<ITranscodeProfile> object = CreateRegistered<ITranscodeProfile>(CLSID_TranscodeProfile);
    kvo::Bstr name(std::u16string_view(kvo::FromUtf8(facts.name)));
    kvo::Bstr mediaType(std::u16string_view(kvo::FromUtf8(facts.mediaType)));
    auto flag = [](bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; };
    Call("ITranscodeProfile::put_Name", [&] { return object->put_Name(name.get()); });
    Call("ITranscodeProfile::put_MimeType", [&] { return object->put_MimeType(mediaType.get()); });
    Call("ITranscodeProfile::put_Converted", [&] { return object->put_Converted(flag(facts.converted)); });
    Call("ITranscodeProfile::put_TimeSeekable", [&] { return object->put_TimeSeekable(flag(facts.timeSeekable)); });
    Call("ITranscodeProfile::put_ByteSeekable", [&] { return object->put_ByteSeekable(flag(facts.byteSeekable)); });
    Profile p;
    // Assigns the base part alone; the object is added below.
    static_cast<ProfileFacts&>(p) = facts;
    p.object = std::move(object);
    return p;
}

// Takes a transcoder of its own, opens the file and reads size and duration once, so their getters
// make no COM calls.
TranscodeStream::TranscodeStream(const ServerClient& server, const std::string& path, const Profile& profile)
    : m_transcoder(server.CreateTranscoder()), m_profile(profile) {
    // The format is settled before Open, so an LPCM profile whose media type cannot be parsed
    // fails without the file being opened.
    if (IsPcmProfile(profile)) {
        m_pcm = ParsePcmMediaType(profile.mediaType);
        if (!m_pcm) throw ComFailure("TranscodeStream", E_INVALIDARG, "the LPCM profile names no PCM format: " + profile.mediaType);
    }
    PathVariant arg(path);
    Call("IKvoMediaTranscoder::Open", [&] { return m_transcoder->Open(arg.get(), profile.object.get()); });
    m_open = true;
    LONGLONG size = -1;
    LONG duration = -1;
    Call("IKvoMediaTranscoder::GetSize", [&] { return m_transcoder->GetSize(&size); });
    Call("IKvoMediaTranscoder::GetDuration", [&] { return m_transcoder->GetDuration(&duration); });
    m_size = size;
    m_durationMs = duration;
    // A failed query is no error here: m_exact stays null, and Seek and ExactSize take their other
    // paths.
    m_exact = m_transcoder.as<IKvoExactStream>();
}

std::optional<int64_t> TranscodeStream::ExactSize() {
    if (!m_exact) return std::nullopt;
    LONGLONG size = -1;
    const HRESULT answer = Call("IKvoExactStream::GetExactSize", [&] { return m_exact->GetExactSize(&size); });
    // S_FALSE and other success codes pass Call but do not vouch for the number, so anything
    // except S_OK counts as unknown.
    if (answer != S_OK || size < 0) return std::nullopt;
    return size;
}

TranscodeStream::~TranscodeStream() { Close(); }

// Leaves the transcoder stopped, so Start must follow before the next Read.
SeekResult TranscodeStream::Seek(const StartPoint& at) {
    if (m_running) Stop();
    SeekResult r;
    // A skip left from an earlier seek would cut bytes from the new position.
    m_skip = 0;
    // SeekTime takes a 32-bit LONG; the range is checked before the cast, which would otherwise
    // wrap a large time into a wrong one.
    auto seekTime = [&](int64_t ms) {
        if (ms < 0 || ms > std::numeric_limits<int32_t>::max())
            throw ComFailure("IKvoMediaTranscoder::SeekTime", E_INVALIDARG, "time out of range");
        LONG out = -1;
        LONGLONG offset = -1;
        Call("IKvoMediaTranscoder::SeekTime", [&] { return m_transcoder->SeekTime(static_cast<LONG>(ms), &out, &offset); });
        r.timeMs = out;
        r.byteOffset = offset;
    };
    switch (at.kind) {
    case StartPoint::Kind::Beginning:
        // A PCM start time outlives Close on the server's object: set it again.
        if (m_pcm) {
            seekTime(0);
        } else {
            Call("IKvoMediaTranscoder::SeekByte", [&] { return m_transcoder->SeekByte(0); });
            r.timeMs = 0;
            r.byteOffset = 0;
        }
        break;
    case StartPoint::Kind::Time:
        seekTime(at.value);
        break;
    case StartPoint::Kind::Byte:
        if (at.value < 0) throw ComFailure("IKvoMediaTranscoder::SeekByte", E_INVALIDARG, "negative byte position");
        if (m_pcm && m_exact) {
            // The exact seek lands on the byte itself, so nothing is skipped, and time and offset
            // keep their -1.
            Call("IKvoExactStream::SeekExactByte", [&] { return m_exact->SeekExactByte(at.value); });
        } else if (m_pcm) {
            const std::optional<PcmSeek> seek = PcmSeekFor(at.value, *m_pcm);
            if (!seek) throw ComFailure("IKvoMediaTranscoder::SeekTime", E_INVALIDARG, "byte position out of range");
            seekTime(seek->timeMs);
            // Set after the time seek has succeeded, so a failed seek leaves no skip behind.
            m_skip = seek->skipBytes;
            r.skipBytes = seek->skipBytes;
        } else {
            Call("IKvoMediaTranscoder::SeekByte", [&] { return m_transcoder->SeekByte(at.value); });
            r.byteOffset = at.value;
        }
        break;
    }
    return r;
}

int64_t TranscodeStream::RangeEnd(int32_t endMs) {
    LONG out = -1;
    LONGLONG last = -1;
    Call("IKvoMediaTranscoder::GetRangeEnd", [&] { return m_transcoder->GetRangeEnd(endMs, &out, &last); });
    return last;
}

void TranscodeStream::Start() {
    Call("IKvoMediaTranscoder::Start", [&] { return m_transcoder->Start(); });
    m_running = true;
}

// Loops while chunks vanish into the skip. With 1,180 bytes to skip and chunks of 1,000, the first
// is dropped whole, and the second loses 180 bytes and delivers 820.
bool TranscodeStream::Read(uint32_t max, std::vector<uint8_t>& out) {
    for (;;) {
        SAFEARRAY* array = nullptr;
        VARIANT_BOOL end = VARIANT_FALSE;
        Call("IKvoMediaTranscoder::Read", [&] { return m_transcoder->Read(max, &array, &end); });
        SafeArrayPtr owned(array);
        // The chunk is taken as a one-dimensional array of bytes, so its element count is its
        // length; no array counts as zero bytes.
        size_t n = array ? array->rgsabound[0].cElements : 0;
        if (n > 0) {
            void* data = nullptr;
            Call("SafeArrayAccessData", [&] { return SafeArrayAccessData(array, &data); });
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            const size_t skip = static_cast<size_t>(std::min<uint64_t>(m_skip, n));
            m_skip -= skip;
            out.insert(out.end(), bytes + skip, bytes + n);
            SafeArrayUnaccessData(array);
            n -= skip;
        }
        // The end can come together with a last chunk, already appended above, so the caller must
        // use out even when this returns false.
        if (end == VARIANT_TRUE) return false;
        // A chunk that went wholly into the skip is not a chunk for the caller.
        if (n > 0 || m_skip == 0) return true;
    }
}

void TranscodeStream::Stop() {
    if (!m_running) return;
    Call("IKvoMediaTranscoder::Stop", [&] { return m_transcoder->Stop(); });
    // Cleared after the call succeeds: if Stop throws, the stream still counts as running and
    // Close tries again.
    m_running = false;
}

// Calls the transcoder directly and drops the results, since an exception leaving a noexcept
// function ends the process. A running stream is stopped before it is closed. The null
// m_transcoder makes a repeated Close return at once, and no Seek, Start or Read may follow.
void TranscodeStream::Close() noexcept {
    if (!m_transcoder) return;
    if (m_running) m_transcoder->Stop();
    m_running = false;
    if (m_open) m_transcoder->Close();
    m_open = false;
    m_transcoder.reset();
}

}  // namespace kvo::host
