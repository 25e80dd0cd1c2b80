// What the info-object tests share: the host's profile and property module
// registered in a registry of the test's own, info objects made as the class
// factory makes them, profiles and properties read back from the arrays a
// host receives, and host objects of the test's own whose every call can be
// recorded or made to fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>

#include "media/ProfileVocabulary.h"
#include "support/Hresult.h"
#include "support/TestFiles.h"

namespace kvo::test {

using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;

// The host's module "KvoHostObjects" loaded by path and registered into a
// registry file of this process's own, for the life of the process.
class HostModule {
public:
    static HostModule& Get();

    HRESULT Register() const;
    HRESULT Unregister() const;
    // S_OK when no object of the module is alive.
    HRESULT CanUnloadNow() const;

private:
    HostModule();
    HRESULT Call(const char* name) const;

    TempDir m_dir;
    HMODULE m_module = nullptr;
};

// The host's classes unregistered for a scope, registered again after it.
class ScopedUnregisteredHostClasses {
public:
    ScopedUnregisteredHostClasses();
    ~ScopedUnregisteredHostClasses();
    ScopedUnregisteredHostClasses(const ScopedUnregisteredHostClasses&) = delete;
    ScopedUnregisteredHostClasses& operator=(const ScopedUnregisteredHostClasses&) = delete;
};

// A stand-alone info object made as its class factory makes one.
ComPtr<IKvoMediaTranscoderInfo> NewInfo();

// Slot N of the object's first vtable, called with the object as `this`.
template <class R = HRESULT, class... A>
R CallSlot(void* object, int slot, A... args) {
    using Fn = R (*)(void*, A...);
    return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot])(object, args...);
}

// A path VARIANT that owns its string.
class PathArg {
public:
    explicit PathArg(const std::u16string& path);
    explicit PathArg(const std::filesystem::path& path) : PathArg(WidePath(path)) {}
    const VARIANT& get() const { return m_var; }

private:
    Bstr m_bstr;
    VARIANT m_var{};
};

// The five values of a profile, as read back through its getters.
struct ProfileValues {
    std::u16string name;
    std::u16string mimeType;
    VARIANT_BOOL converted = VARIANT_FALSE;
    VARIANT_BOOL timeSeekable = VARIANT_FALSE;
    VARIANT_BOOL byteSeekable = VARIANT_FALSE;

    static ProfileValues Of(const ProfileDefinition& d);
    bool operator==(const ProfileValues&) const = default;
};
void PrintTo(const ProfileValues& p, std::ostream* os);
std::string Describe(const std::vector<ProfileValues>& profiles);

// A profile object of the host's own class holding the values.
ComPtr<ITranscodeProfile> HostProfile(const ProfileValues& values);
inline ComPtr<ITranscodeProfile> HostProfile(const ProfileDefinition& d) { return HostProfile(ProfileValues::Of(d)); }
ProfileValues ReadProfile(ITranscodeProfile* profile);

// The elements of a list as a host receives it. Fails the test unless the
// array is an unlocked one-dimensional VARIANT array with lower bound 0 whose
// elements are non-null VT_UNKNOWN pointers.
std::vector<ComPtr<IUnknown>> ArrayElements(SAFEARRAY* array);
std::vector<ProfileValues> ReadProfiles(SAFEARRAY* array);
// "name=value" per property, in array order.
std::vector<std::string> ReadProperties(SAFEARRAY* array);

// Owns an out-array of a call and destroys it.
class OutArray {
public:
    OutArray() = default;
    ~OutArray();
    OutArray(const OutArray&) = delete;
    OutArray& operator=(const OutArray&) = delete;
    SAFEARRAY** put();
    SAFEARRAY* get() const { return m_psa; }
    // Still holding the value put() left, so that a call that must not write
    // its out parameter can be seen not to have.
    bool untouched() const { return m_psa == Sentinel(); }
    static SAFEARRAY* Sentinel();

private:
    SAFEARRAY* m_psa = nullptr;
};

// Results of calls as comparable text, for tables and thread comparisons.
std::string ProfilesForFile(IKvoMediaTranscoderInfo* info, const std::u16string& path);
std::string MediaInfo(IKvoMediaTranscoderInfo* info, const std::u16string& path, ITranscodeProfile* profile);
std::string Supported(IKvoMediaTranscoderInfo* info, const std::u16string& path, ITranscodeProfile* profile);

// --- host objects of the test's own

// Shared by all objects of one test class: what they were asked, what fails.
struct TestClassState {
    std::vector<std::string> calls;  // "put_Name(MP3)", "get_Converted", ... in call order, all objects
    std::map<std::string, HRESULT> failures;  // method name ("put_Value", "get_MimeType") → result
    std::atomic<int> live{0};
    int created = 0;
    // The creation that fails (1-based; 0: none) and its result.
    int failCreationAt = 0;
    HRESULT creationFailure = E_OUTOFMEMORY;
    // Objects answer only IUnknown: the system's query gives E_NOINTERFACE.
    bool withoutInterface = false;
    // Runs before each recorded call, with the call's name.
    std::function<void(const std::string&)> onCall;

    // Records "method" or, with an argument, "method(argument)".
    HRESULT Enter(const std::string& method, std::optional<std::string> argument = std::nullopt);
};

// A profile object: five values and the recorded calls. A null optional is
// a null BSTR.
class TestProfile final : public ITranscodeProfile {
public:
    static ComPtr<TestProfile> Make(TestClassState& state, const ProfileValues& values = {});
    static ComPtr<TestProfile> Make(TestClassState& state, const ProfileDefinition& d) { return Make(state, ProfileValues::Of(d)); }

    std::optional<std::u16string> mimeType;
    std::optional<std::u16string> name;
    VARIANT_BOOL converted = VARIANT_FALSE;
    VARIANT_BOOL timeSeekable = VARIANT_FALSE;
    VARIANT_BOOL byteSeekable = VARIANT_FALSE;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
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

    explicit TestProfile(TestClassState& state);
    ~TestProfile();

private:
    HRESULT GetFlag(const char* method, VARIANT_BOOL field, VARIANT_BOOL* value);
    HRESULT PutFlag(const char* method, VARIANT_BOOL& field, VARIANT_BOOL value);

    TestClassState& m_state;
    std::atomic<ULONG> m_refs{0};
};

// A property object: its name and value, as put.
class TestProperty final : public IMetadataProperty {
public:
    std::optional<std::u16string> name;
    std::optional<std::u16string> value;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override;
    HRESULT STDMETHODCALLTYPE put_Name(BSTR in) override;
    HRESULT STDMETHODCALLTYPE get_Value(BSTR* out) override;
    HRESULT STDMETHODCALLTYPE put_Value(BSTR in) override;

    explicit TestProperty(TestClassState& state);
    ~TestProperty();

private:
    TestClassState& m_state;
    std::atomic<ULONG> m_refs{0};
};

// Registers a class object in this process for clsid (ahead of the
// registry) whose objects are test profiles or properties; revoked with the scope.
class ScopedTestClass {
public:
    enum Kind { Profiles, Properties };
    ScopedTestClass(REFCLSID clsid, Kind kind);
    ~ScopedTestClass();
    ScopedTestClass(const ScopedTestClass&) = delete;
    ScopedTestClass& operator=(const ScopedTestClass&) = delete;

    TestClassState state;

private:
    DWORD m_cookie = 0;
};

}  // namespace kvo::test
