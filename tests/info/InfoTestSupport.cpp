/*
 * Gives the info-object tests their module objects, helpers that turn COM results into comparable
 * values, and scriptable COM objects. HostModule loads and registers the host's module on first
 * use; the Read functions then walk returned arrays through ArrayElements and the objects'
 * getters. ScopedTestClass instead puts a TestClassFactory in front of COM, whose objects share
 * one TestClassState and pass each property call through its Enter before touching their values.
 * That state is held by reference, so it has to outlive the factory and the objects.
 */
#include "InfoTestSupport.h"

#include <cstdlib>
#include <sstream>
#include <atl/atlcom.h>
#include <win/platform.h>

#include "info/Mp3ConverterInfo.h"

// The test program is the module the objects live in: it needs the module
// object every object wrapper locks. It serves no class by CLSID.
ATL::CAtlComModule _AtlComModule(std::span<ATL::_ATL_OBJMAP_ENTRY>{});
class CInfoTestModule : public ATL::CAtlDllModuleT<CInfoTestModule> {
public:
    // The base constructor receives _AtlComModule, which is defined above in this same file and so
    // is initialized first; swapping the two definitions would hand over an object not yet
    // constructed.
    CInfoTestModule() : CAtlDllModuleT(_AtlComModule) {}
} _AtlModule;

namespace kvo::test {

namespace {

const std::filesystem::path kHostModulePath = std::filesystem::path(KVO_BIN_DIR) / "KvoHostObjects.so";

// Keeps a null BSTR apart from an empty one: null reads "(null)", empty reads "". The length comes
// from SysStringLen, so embedded zero characters are not cut off.
std::string Narrow(BSTR text) { return text ? ToUtf8(std::u16string_view(text, SysStringLen(text))) : "(null)"; }

// An absent text comes back as S_OK with a null BSTR, while an empty text becomes an allocated
// BSTR of length 0. The caller owns the result and frees it.
HRESULT CopyOut(const std::optional<std::u16string>& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!text) return S_OK;
    *out = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::optional<std::u16string> Stored(BSTR in) {
    if (!in) return std::nullopt;
    return std::u16string(in, SysStringLen(in));
}

// The reference count starts at 0, so the factory must go straight into a ComPtr, as
// ScopedTestClass does; a query and release on the bare pointer would delete it.
class TestClassFactory final : public IClassFactory {
public:
    TestClassFactory(TestClassState& state, ScopedTestClass::Kind kind) : m_state(state), m_kind(kind) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG refs = --m_refs;
        if (refs == 0) delete this;
        return refs;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Failed attempts count too. With failCreationAt = 2 the first creation works, the second
        // returns creationFailure and the third works again; 0 never matches because the counter
        // is already at least 1 here.
        if (++m_state.created == m_state.failCreationAt) return m_state.creationFailure;
        ComPtr<IUnknown> object;
        if (m_kind == ScopedTestClass::Profiles)
            object = ComPtr<IUnknown>(new TestProfile(m_state));
        else
            object = ComPtr<IUnknown>(new TestProperty(m_state));
        // If the query is refused, the local ComPtr holds the only reference and destroys the
        // object on return, so live drops back although created stays raised.
        return object->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    TestClassState& m_state;
    ScopedTestClass::Kind m_kind;
    std::atomic<ULONG> m_refs{0};
};

template <class I, class T>
HRESULT AnswerQuery(T* self, const TestClassState& state, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || (riid == uuidof<I>() && !state.withoutInterface)) {
        *ppv = static_cast<I*>(self);
        self->AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Prints the raw number, so VARIANT_TRUE shows as -1 and a stray 1 stays distinguishable from it.
std::string FlagText(VARIANT_BOOL flag) { return std::to_string(flag); }

}  // namespace

// --- the host module

HostModule& HostModule::Get() {
    static HostModule module;
    return module;
}

HostModule::HostModule() {
    // Has to be set before the module is loaded and registered below, so that registration already
    // sees this path. The final 1 replaces a value inherited from the environment.
    setenv("KVO_REGISTRY", (m_dir.path() / "registry").c_str(), 1);
    m_module = LoadLibraryW(WidePath(kHostModulePath).c_str());
    if (!m_module) {
        ADD_FAILURE() << "cannot load " << kHostModulePath;
        // m_module stays null here, and later calls through Call then answer E_FAIL instead of
        // crashing.
        return;
    }
    EXPECT_EQ(HrHex(Register()), HrHex(S_OK));
}

// One function type serves the three exports used here, since each takes no arguments and returns
// an HRESULT. An export that cannot be found also gives E_FAIL.
HRESULT HostModule::Call(const char* name) const {
    auto fn = m_module ? reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(m_module, name)) : nullptr;
    return fn ? fn() : E_FAIL;
}

HRESULT HostModule::Register() const { return Call("DllRegisterServer"); }
HRESULT HostModule::Unregister() const { return Call("DllUnregisterServer"); }
HRESULT HostModule::CanUnloadNow() const { return Call("DllCanUnloadNow"); }

ScopedUnregisteredHostClasses::ScopedUnregisteredHostClasses() {
    // If this is the first use of HostModule, Get registers the classes before they are
    // unregistered here. Scopes must not be nested: the inner one's end registers the classes
    // while the outer still runs.
    EXPECT_EQ(HrHex(HostModule::Get().Unregister()), HrHex(S_OK));
}

ScopedUnregisteredHostClasses::~ScopedUnregisteredHostClasses() {
    EXPECT_EQ(HrHex(HostModule::Get().Register()), HrHex(S_OK));
}

ComPtr<IKvoMediaTranscoderInfo> NewInfo() {
    ComPtr<IKvoMediaTranscoderInfo> info;
    EXPECT_EQ(HrHex(CMp3ConverterInfo::_CreatorClass::CreateInstance(nullptr, IKvoMediaTranscoderInfo::iid, info.put_void())),
              HrHex(S_OK));
    return info;
}

PathArg::PathArg(const std::u16string& path) : m_bstr(std::u16string_view(path)) {
    m_var.vt = VT_BSTR;
    // The VARIANT only borrows the string that m_bstr owns. Calling VariantClear on it would free
    // the string a second time.
    m_var.bstrVal = m_bstr.get();
}

// --- profiles and properties

ProfileValues ProfileValues::Of(const ProfileDefinition& d) {
    // The values are matched to the fields by position, so reordering the three flags in
    // ProfileValues would swap them here without a compile error.
    return {std::u16string(d.name), std::u16string(d.mediaType), d.converted ? VARIANT_TRUE : VARIANT_FALSE,
            d.timeSeekable ? VARIANT_TRUE : VARIANT_FALSE, d.byteSeekable ? VARIANT_TRUE : VARIANT_FALSE};
}

// GoogleTest finds this overload by argument lookup and uses it in failure messages. A converted
// MP3 profile reads like {"MP3" audio/mpeg C-1 T0 B0}.
void PrintTo(const ProfileValues& p, std::ostream* os) {
    *os << "{\"" << ToUtf8(p.name) << "\" " << ToUtf8(p.mimeType) << " C" << FlagText(p.converted) << " T" << FlagText(p.timeSeekable)
        << " B" << FlagText(p.byteSeekable) << "}";
}

std::string Describe(const std::vector<ProfileValues>& profiles) {
    std::ostringstream os;
    os << "[";
    for (size_t i = 0; i < profiles.size(); ++i) {
        if (i) os << ", ";
        PrintTo(profiles[i], &os);
    }
    os << "]";
    return os.str();
}

// CLSID_TranscodeProfile must already be creatable, for example through HostModule::Get(), which
// is not called here. If creation fails, the test is marked failed and a null pointer returned,
// which callers have to expect.
ComPtr<ITranscodeProfile> HostProfile(const ProfileValues& v) {
    ComPtr<ITranscodeProfile> profile;
    EXPECT_EQ(HrHex(CoCreateInstance(CLSID_TranscodeProfile, nullptr, CLSCTX_INPROC_SERVER, ITranscodeProfile::iid, profile.put_void())),
              HrHex(S_OK));
    if (!profile) return profile;
    Bstr name(std::u16string_view(v.name));
    Bstr mimeType(std::u16string_view(v.mimeType));
    EXPECT_EQ(profile->put_Name(name.get()), S_OK);
    EXPECT_EQ(profile->put_MimeType(mimeType.get()), S_OK);
    EXPECT_EQ(profile->put_Converted(v.converted), S_OK);
    EXPECT_EQ(profile->put_TimeSeekable(v.timeSeekable), S_OK);
    EXPECT_EQ(profile->put_ByteSeekable(v.byteSeekable), S_OK);
    return profile;
}

// Reads through the interface, so it serves host profiles and TestProfile alike; on a TestProfile
// the five reads are themselves added to the recorded calls.
ProfileValues ReadProfile(ITranscodeProfile* profile) {
    ProfileValues v;
    Bstr name, mimeType;
    EXPECT_EQ(profile->get_Name(name.put()), S_OK);
    EXPECT_EQ(profile->get_MimeType(mimeType.put()), S_OK);
    EXPECT_EQ(profile->get_Converted(&v.converted), S_OK);
    EXPECT_EQ(profile->get_TimeSeekable(&v.timeSeekable), S_OK);
    EXPECT_EQ(profile->get_ByteSeekable(&v.byteSeekable), S_OK);
    v.name = std::u16string(name.view());
    v.mimeType = std::u16string(mimeType.view());
    return v;
}

// The array stays the caller's to destroy. The returned pointers hold references of their own and
// remain valid after that.
std::vector<ComPtr<IUnknown>> ArrayElements(SAFEARRAY* array) {
    std::vector<ComPtr<IUnknown>> elements;
    if (!array) {
        ADD_FAILURE() << "no array";
        return elements;
    }
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, VT_VARIANT);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    EXPECT_EQ(array->cLocks, 0u) << "handed over locked";
    // These starting values keep the loop from running if both bound queries fail. An empty array
    // has bounds 0 and -1 and is skipped the same way.
    LONG lower = -1, upper = -2;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    for (LONG i = lower; i <= upper; ++i) {
        VARIANT element;
        VariantInit(&element);
        EXPECT_EQ(SafeArrayGetElement(array, &i, &element), S_OK);
        EXPECT_EQ(element.vt, VT_UNKNOWN) << "element " << i;
        // SafeArrayGetElement copies the VARIANT and adds a reference to its object. Attach takes
        // that reference over; adding another would leak the object. What is not kept is released
        // by VariantClear.
        if (element.vt == VT_UNKNOWN && element.punkVal)
            elements.push_back(ComPtr<IUnknown>::Attach(element.punkVal));
        else
            VariantClear(&element);
    }
    return elements;
}

std::vector<ProfileValues> ReadProfiles(SAFEARRAY* array) {
    std::vector<ProfileValues> profiles;
    for (const ComPtr<IUnknown>& element : ArrayElements(array)) {
        ComPtr<ITranscodeProfile> profile = element.as<ITranscodeProfile>();
        EXPECT_TRUE(profile) << "element without ITranscodeProfile";
        // An element without the interface fails the test but does not stop the reading, so the
        // result can be shorter than the array.
        if (profile) profiles.push_back(ReadProfile(profile.get()));
    }
    return profiles;
}

std::vector<std::string> ReadProperties(SAFEARRAY* array) {
    std::vector<std::string> properties;
    for (const ComPtr<IUnknown>& element : ArrayElements(array)) {
        ComPtr<IMetadataProperty> property = element.as<IMetadataProperty>();
        EXPECT_TRUE(property) << "element without IMetadataProperty";
        if (!property) continue;
        Bstr name, value;
        EXPECT_EQ(property->get_Name(name.put()), S_OK);
        EXPECT_EQ(property->get_Value(value.put()), S_OK);
        // A null value gives "name=(null)" and an empty one "name=", so the two can be told apart
        // in a comparison.
        properties.push_back(Narrow(name.get()) + "=" + Narrow(value.get()));
    }
    return properties;
}

// The sentinel is a static object that SafeArrayDestroy must not be given, hence the second test.
OutArray::~OutArray() {
    if (m_psa && m_psa != Sentinel()) SafeArrayDestroy(m_psa);
}

// Frees the array of an earlier call and sets the sentinel again, so one OutArray can serve
// several calls in turn. Pointers obtained from get() before are then dangling.
SAFEARRAY** OutArray::put() {
    if (m_psa && m_psa != Sentinel()) SafeArrayDestroy(m_psa);
    m_psa = Sentinel();
    return &m_psa;
}

// Only its address matters. It differs from null, so a call that writes null to its out parameter
// on failure is noticed as well.
SAFEARRAY* OutArray::Sentinel() {
    static SAFEARRAY never{};
    return &never;
}

std::string ProfilesForFile(IKvoMediaTranscoderInfo* info, const std::u16string& path) {
    OutArray profiles;
    // The temporary PathArg lives until the end of this full expression, so its VARIANT is valid
    // throughout the call.
    const HRESULT hr = info->GetProfilesForFile(PathArg(path).get(), profiles.put());
    if (FAILED(hr)) return HrHex(hr) + (profiles.untouched() ? "" : " (out written)");
    return Describe(ReadProfiles(profiles.get()));
}

std::string MediaInfo(IKvoMediaTranscoderInfo* info, const std::u16string& path, ITranscodeProfile* profile) {
    OutArray properties;
    const HRESULT hr = info->GetMediaInfo(PathArg(path).get(), profile, properties.put());
    if (FAILED(hr)) return HrHex(hr) + (properties.untouched() ? "" : " (out written)");
    std::string text;
    // Each property ends with a semicolon, the last included: two properties read "a=1;b=2;", and
    // an empty list gives an empty text.
    for (const std::string& p : ReadProperties(properties.get())) text += p + ";";
    return text;
}

std::string Supported(IKvoMediaTranscoderInfo* info, const std::u16string& path, ITranscodeProfile* profile) {
    // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so it marks a result that was not written. A
    // call that succeeds without writing shows up as "odd 7".
    VARIANT_BOOL supported = 7;
    const HRESULT hr = info->IsProfileSupported(PathArg(path).get(), profile, &supported);
    if (FAILED(hr)) return HrHex(hr) + (supported == 7 ? "" : " (out written)");
    return supported == VARIANT_TRUE ? "yes" : supported == VARIANT_FALSE ? "no" : "odd " + std::to_string(supported);
}

// --- host objects of the test's own

HRESULT TestClassState::Enter(const std::string& method, std::optional<std::string> argument) {
    // The call is recorded before the failure lookup, so failing calls appear in the list too. The
    // hook runs between the two and can therefore add or remove a failure for this very call.
    // Failures are looked up by the bare method name, without the argument.
    calls.push_back(argument ? method + "(" + *argument + ")" : method);
    if (onCall) onCall(method);
    auto it = failures.find(method);
    return it == failures.end() ? S_OK : it->second;
}

ComPtr<TestProfile> TestProfile::Make(TestClassState& state, const ProfileValues& v) {
    ComPtr<TestProfile> profile(new TestProfile(state));
    // The fields are set directly rather than through the put methods, so preparing a profile
    // leaves no entries in calls and cannot be made to fail. It does not raise created either,
    // only live.
    profile->name = v.name;
    profile->mimeType = v.mimeType;
    profile->converted = v.converted;
    profile->timeSeekable = v.timeSeekable;
    profile->byteSeekable = v.byteSeekable;
    return profile;
}

TestProfile::TestProfile(TestClassState& state) : m_state(state) { ++m_state.live; }
TestProfile::~TestProfile() { --m_state.live; }

HRESULT TestProfile::QueryInterface(REFIID riid, void** ppv) { return AnswerQuery<ITranscodeProfile>(this, m_state, riid, ppv); }
ULONG TestProfile::AddRef() { return ++m_refs; }
ULONG TestProfile::Release() {
    // The count is kept in a local because m_refs no longer exists once the object has deleted
    // itself.
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

HRESULT TestProfile::get_MimeType(BSTR* value) {
    // Enter comes before the check of the out pointer, so even a call with a null pointer is
    // recorded.
    if (HRESULT hr = m_state.Enter("get_MimeType"); FAILED(hr)) return hr;
    return CopyOut(mimeType, value);
}
HRESULT TestProfile::put_MimeType(BSTR value) {
    // A failure set for this method returns before the store and leaves the earlier value in
    // place. A null argument is recorded as "put_MimeType((null))".
    if (HRESULT hr = m_state.Enter("put_MimeType", Narrow(value)); FAILED(hr)) return hr;
    mimeType = Stored(value);
    return S_OK;
}
HRESULT TestProfile::get_Name(BSTR* value) {
    if (HRESULT hr = m_state.Enter("get_Name"); FAILED(hr)) return hr;
    return CopyOut(name, value);
}
HRESULT TestProfile::put_Name(BSTR value) {
    if (HRESULT hr = m_state.Enter("put_Name", Narrow(value)); FAILED(hr)) return hr;
    name = Stored(value);
    return S_OK;
}

// Hands back the stored number as it is, without forcing it to VARIANT_TRUE or VARIANT_FALSE.
HRESULT TestProfile::GetFlag(const char* method, VARIANT_BOOL field, VARIANT_BOOL* value) {
    if (HRESULT hr = m_state.Enter(method); FAILED(hr)) return hr;
    if (!value) return E_POINTER;
    *value = field;
    return S_OK;
}
// The field comes by reference so that the caller's member is changed. Setting VARIANT_TRUE is
// recorded as, say, "put_Converted(-1)".
HRESULT TestProfile::PutFlag(const char* method, VARIANT_BOOL& field, VARIANT_BOOL value) {
    if (HRESULT hr = m_state.Enter(method, FlagText(value)); FAILED(hr)) return hr;
    field = value;
    return S_OK;
}
HRESULT TestProfile::get_Converted(VARIANT_BOOL* value) { return GetFlag("get_Converted", converted, value); }
HRESULT TestProfile::put_Converted(VARIANT_BOOL value) { return PutFlag("put_Converted", converted, value); }
HRESULT TestProfile::get_TimeSeekable(VARIANT_BOOL* value) { return GetFlag("get_TimeSeekable", timeSeekable, value); }
HRESULT TestProfile::put_TimeSeekable(VARIANT_BOOL value) { return PutFlag("put_TimeSeekable", timeSeekable, value); }
HRESULT TestProfile::get_ByteSeekable(VARIANT_BOOL* value) { return GetFlag("get_ByteSeekable", byteSeekable, value); }
HRESULT TestProfile::put_ByteSeekable(VARIANT_BOOL value) { return PutFlag("put_ByteSeekable", byteSeekable, value); }

TestProperty::TestProperty(TestClassState& state) : m_state(state) { ++m_state.live; }
TestProperty::~TestProperty() { --m_state.live; }

HRESULT TestProperty::QueryInterface(REFIID riid, void** ppv) { return AnswerQuery<IMetadataProperty>(this, m_state, riid, ppv); }
ULONG TestProperty::AddRef() { return ++m_refs; }
ULONG TestProperty::Release() {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

HRESULT TestProperty::get_Name(BSTR* out) {
    // Recorded under the same name as the profile's getter, so a state shared by both kinds of
    // object could not tell their name calls apart.
    if (HRESULT hr = m_state.Enter("get_Name"); FAILED(hr)) return hr;
    return CopyOut(name, out);
}
HRESULT TestProperty::put_Name(BSTR in) {
    if (HRESULT hr = m_state.Enter("put_Name", Narrow(in)); FAILED(hr)) return hr;
    name = Stored(in);
    return S_OK;
}
HRESULT TestProperty::get_Value(BSTR* out) {
    if (HRESULT hr = m_state.Enter("get_Value"); FAILED(hr)) return hr;
    return CopyOut(value, out);
}
HRESULT TestProperty::put_Value(BSTR in) {
    if (HRESULT hr = m_state.Enter("put_Value", Narrow(in)); FAILED(hr)) return hr;
    value = Stored(in);
    return S_OK;
}

ScopedTestClass::ScopedTestClass(REFCLSID clsid, Kind kind) {
    // COM keeps its own reference to the registered factory, which therefore survives this local
    // pointer. Since the factory refers to the public state member, a test can still change
    // failures or creation settings after construction.
    ComPtr<IUnknown> factory(new TestClassFactory(state, kind));
    EXPECT_EQ(HrHex(CoRegisterClassObject(clsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie)), HrHex(S_OK));
}

ScopedTestClass::~ScopedTestClass() {
    // Revoking comes first so that COM lets go of the factory before state is destroyed. Tests
    // must release their objects before this scope ends, because a later release would count down
    // live in a state that is gone.
    EXPECT_EQ(HrHex(CoRevokeClassObject(m_cookie)), HrHex(S_OK));
    EXPECT_EQ(state.live.load(), 0) << "objects of the test class still alive";
}

}  // namespace kvo::test
