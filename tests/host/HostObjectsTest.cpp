// The host's profile and property module, loaded by path, registered into a
// registry of the test's own, and reached through CoCreateInstance.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <host/HostObjects.h>
#include <win/platform.h>

#include "media/HostObjects.h"
#include "platform/atl/RegistryFixture.h"
#include "support/Hresult.h"

namespace {

using kvo::test::HrHex;

// KVO_BIN_DIR is supplied by the build. The same path is used to load the module and, in canonical
// form, to check what registration wrote, so both must name one file.
const std::filesystem::path kModulePath = std::filesystem::path(KVO_BIN_DIR) / "KvoHostObjects.so";

// The module loaded by path, the way a registration tool loads it.
class LoadedModule {
public:
    // A failed load leaves the handle null instead of throwing. The fixture must therefore test
    // loaded() before it asks for an export.
    LoadedModule() : m_module(LoadLibraryW(kvo::test::WidePath(kModulePath).c_str())) {}
    ~LoadedModule() {
        if (m_module) FreeLibrary(m_module);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const { return m_module != nullptr; }
    template <class Fn>
    Fn Export(const char* name) const {
        // GetProcAddress gives null for a name the module does not export, so callers check the
        // result. The cast verifies nothing: Fn has to match the export's real signature.
        return reinterpret_cast<Fn>(GetProcAddress(m_module, name));
    }
    HRESULT Call(const char* name) const {
        // DllRegisterServer and DllUnregisterServer share one signature, so a single function type
        // serves both. A missing export becomes E_FAIL and shows up as an ordinary failed
        // comparison with S_OK rather than a call through null.
        auto fn = Export<LPFNREGISTERSERVER>(name);
        return fn ? fn() : E_FAIL;
    }

private:
    HMODULE m_module;
};

// Gives nullopt both for a missing key and for a missing value. A null name reads the key's
// default value. Text that does not fit the 4096-unit buffer also comes back as nullopt, because
// the query then returns an error.
std::optional<std::u16string> ReadString(const std::u16string& path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    char16_t data[4096];
    // In and out parameter, counted in bytes: the buffer's capacity goes in and the size of the
    // stored data comes out. That is why the length is divided by the character size below.
    DWORD bytes = sizeof data;
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    // Registry strings normally include their terminator in the stored size. u"Both" stored that
    // way is 10 bytes, hence 5 units, and the loop trims it to 4 so that it compares equal to a
    // plain literal.
    std::u16string text(data, bytes / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Slot N of the object's first vtable, called with the object as `this`.
template <class... A>
HRESULT CallSlot(void* object, int slot, A... args) {
    using Fn = HRESULT (*)(void*, A...);
    // The object's first word points to its table of methods. Slots 0 to 2 belong to IUnknown, so
    // an interface's own methods start at 3. The argument types are deduced from the call and
    // nothing checks them against the real method, so each caller must pass exactly the types that
    // slot takes.
    return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot])(object, args...);
}

std::u16string ClassKey(const CLSID& clsid) { return u"CLSID\\" + GuidToWString(clsid); }

class HostObjectsTest : public ::testing::Test {
protected:
    // Registers both classes anew for each test. A test that wants them absent has to call
    // DllUnregisterServer itself. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_module.loaded());
        ASSERT_EQ(HrHex(m_module.Call("DllRegisterServer")), HrHex(S_OK));
    }

    template <class I>
    kvo::ComPtr<I> Create(REFCLSID clsid) {
        // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one. After a failure the pointer may be null, so callers that
        // dereference it assert it first.
        kvo::ComPtr<I> object;
        EXPECT_EQ(HrHex(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, uuidof<I>(), object.put_void())), HrHex(S_OK));
        return object;
    }

    // Declared before the module so that the test's registry is in place before the module loads,
    // and outlives it: members are destroyed in reverse order.
    kvo::test::ScopedRegistry m_registry;
    LoadedModule m_module;
};

TEST_F(HostObjectsTest, RegistrationNamesThisModuleForBothClassesAndUnregistrationRemovesThem) {
    for (const CLSID& clsid : {CLSID_TranscodeProfile, CLSID_MetadataProperty}) {
        SCOPED_TRACE(GuidToString(clsid));
        const std::optional<std::u16string> server = ReadString(ClassKey(clsid) + u"\\InprocServer32", nullptr);
        ASSERT_TRUE(server);
        // Both sides are made canonical so that symbolic links or dots in a path do not matter.
        // canonical() throws if the registered path names no existing file.
        EXPECT_EQ(std::filesystem::canonical(kvo::ToUtf8(*server)), std::filesystem::canonical(kModulePath));
        EXPECT_EQ(ReadString(ClassKey(clsid) + u"\\InprocServer32", u"ThreadingModel"), std::u16string(u"Both"));
    }
    ASSERT_EQ(HrHex(m_module.Call("DllUnregisterServer")), HrHex(S_OK));
    EXPECT_FALSE(KeyExists(ClassKey(CLSID_TranscodeProfile)));
    EXPECT_FALSE(KeyExists(ClassKey(CLSID_MetadataProperty)));
    // Unregistering may remove only the two class keys. The shared parent key has to survive,
    // since other classes are registered beneath it.
    EXPECT_TRUE(KeyExists(u"CLSID"));
    kvo::ComPtr<ITranscodeProfile> profile;
    EXPECT_EQ(HrHex(CoCreateInstance(CLSID_TranscodeProfile, nullptr, CLSCTX_INPROC_SERVER, ITranscodeProfile::iid, profile.put_void())),
              HrHex(REGDB_E_CLASSNOTREG));
}

// One string property as a pair of table slots, with the text to store. The slot numbers overlap
// between the two objects, so the profile flag decides which object slot 3 is called on.
struct TextSlot {
    const char* name;
    bool profile;  // else the property object
    int get;
    int put;
    std::u16string value;
};

struct FlagSlot {
    const char* name;
    int get;
    int put;
    VARIANT_BOOL value;  // distinct per flag, and not only VARIANT_TRUE: kept as given
};

const TextSlot kTextSlots[] = {
    {"profile MimeType", true, 3, 4, u"audio/L16;rate=44100;channels=2"},
    {"profile Name", true, 5, 6, u"LPCM"},
    {"property Name", false, 3, 4, u"duration"},
    {"property Value", false, 5, 6, u"0:03:25.000"},
};

// All three flags live on the profile object, straight after its two strings: slots 3 to 6 are the
// strings and 7 to 12 the flags, each getter directly before its setter.
const FlagSlot kFlagSlots[] = {
    {"Converted", 7, 8, VARIANT_TRUE},
    {"TimeSeekable", 9, 10, 1},
    {"ByteSeekable", 11, 12, 2},
};

TEST_F(HostObjectsTest, EachGetSlotReturnsWhatItsPutSlotLastStored) {
    kvo::ComPtr<ITranscodeProfile> profile = Create<ITranscodeProfile>(CLSID_TranscodeProfile);
    kvo::ComPtr<IMetadataProperty> property = Create<IMetadataProperty>(CLSID_MetadataProperty);
    ASSERT_TRUE(profile && property);
    auto objectOf = [&](const TextSlot& s) -> void* {
        // The conversion to void* starts from the interface pointer itself, because CallSlot reads
        // the method table from that very address.
        return s.profile ? static_cast<void*>(profile.get()) : static_cast<void*>(property.get());
    };

    // Never put: strings read as null, flags as VARIANT_FALSE.
    for (const TextSlot& s : kTextSlots) {
        SCOPED_TRACE(s.name);
        // A non-null marker: a getter that reported success without writing its result would leave
        // it in place and fail the null check. It is a raw BSTR so that nothing tries to free the
        // marker.
        BSTR out = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5A5A5A5A));
        EXPECT_EQ(HrHex(CallSlot(objectOf(s), s.get, &out)), HrHex(S_OK));
        EXPECT_EQ(out, nullptr);
    }
    for (const FlagSlot& f : kFlagSlots) {
        SCOPED_TRACE(f.name);
        // 5 is neither VARIANT_FALSE nor one of the values stored later, so an untouched result
        // cannot pass for an answer.
        VARIANT_BOOL out = 5;
        EXPECT_EQ(HrHex(CallSlot(profile.get(), f.get, &out)), HrHex(S_OK));
        EXPECT_EQ(out, VARIANT_FALSE);
    }

    // Every value put first, then every value read: a slot that reached
    // another property's storage would show here.
    for (const TextSlot& s : kTextSlots) {
        // This string ends with each pass of the loop, so the reads further down depend on the
        // object having kept a copy of its own.
        kvo::Bstr value(s.value);
        ASSERT_EQ(HrHex(CallSlot(objectOf(s), s.put, value.get())), HrHex(S_OK));
    }
    for (const FlagSlot& f : kFlagSlots) ASSERT_EQ(HrHex(CallSlot(profile.get(), f.put, f.value)), HrHex(S_OK));

    for (const TextSlot& s : kTextSlots) {
        SCOPED_TRACE(s.name);
        kvo::Bstr out;
        EXPECT_EQ(HrHex(CallSlot(objectOf(s), s.get, out.put())), HrHex(S_OK));
        EXPECT_EQ(out.view(), s.value);
    }
    for (const FlagSlot& f : kFlagSlots) {
        SCOPED_TRACE(f.name);
        VARIANT_BOOL out = 5;
        EXPECT_EQ(HrHex(CallSlot(profile.get(), f.get, &out)), HrHex(S_OK));
        EXPECT_EQ(out, f.value);
    }
}

TEST_F(HostObjectsTest, StringsAreKeptWholeAndHandedOutAsCopies) {
    kvo::ComPtr<ITranscodeProfile> profile = Create<ITranscodeProfile>(CLSID_TranscodeProfile);
    ASSERT_TRUE(profile);
    // The first row states its length, 3, because a string built from the bare literal would stop
    // at the embedded terminator and hold only "a". The note in the last row takes two UTF-16
    // units, so that text counts 8 units and not 7.
    struct Case {
        const char* name;
        bool null;
        std::u16string text;
    } cases[] = {
        {"embedded terminator", false, std::u16string(u"a\0b", 3)},
        {"empty but not null", false, u""},
        {"null", true, u""},
        {"outside the basic plane", false, u"\U0001F3B5 music"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvo::Bstr put = c.null ? kvo::Bstr() : kvo::Bstr(c.text);
        ASSERT_EQ(profile->put_Name(put.get()), S_OK);
        kvo::Bstr first, second;
        ASSERT_EQ(profile->get_Name(first.put()), S_OK);
        ASSERT_EQ(profile->get_Name(second.put()), S_OK);
        // A null string and an empty one are different values here. Null must come back as null,
        // and empty as a non-null string of length 0, although both have the same view.
        EXPECT_EQ(first.get() == nullptr, c.null);
        EXPECT_EQ(first.view(), c.text);
        EXPECT_EQ(first.length(), c.text.size());
        // Each caller frees the string it received, so the setter's argument and two getter
        // results must be three separate allocations. The null case is left out because null
        // pointers would compare equal.
        if (!c.null) {
            EXPECT_NE(first.get(), put.get());
            EXPECT_NE(first.get(), second.get());
        }
    }
}

TEST_F(HostObjectsTest, AStringThatCannotBeCopiedLeavesTheStoredOneInPlace) {
    kvo::ComPtr<ITranscodeProfile> profile = Create<ITranscodeProfile>(CLSID_TranscodeProfile);
    ASSERT_TRUE(profile);
    kvo::Bstr stored(u"LPCM");
    kvo::Bstr next(u"MP3");
    ASSERT_EQ(profile->put_Name(stored.get()), S_OK);

    KvoFaultArm(KVO_FAULT_ALLOC, 1);
    // The results are held in locals and judged only after disarming, so that the checks
    // themselves cannot run into the armed fault.
    const HRESULT put = profile->put_Name(next.get());
    // Armed again so that the getter meets a failure at its own first allocation, whatever the
    // setter used up.
    KvoFaultArm(KVO_FAULT_ALLOC, 1);
    BSTR out = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5A5A5A5A));
    const HRESULT get = profile->get_Name(&out);
    KvoFaultDisarm();

    EXPECT_EQ(HrHex(put), HrHex(E_OUTOFMEMORY));
    EXPECT_EQ(HrHex(get), HrHex(E_OUTOFMEMORY));
    // A failed getter must also clear its result: the marker has to be gone, so that a caller
    // never frees an undefined pointer.
    EXPECT_EQ(out, nullptr);
    // The old name is still readable only if the setter makes the new copy before it gives up the
    // stored string.
    EXPECT_EQ(ProfileName(profile.get()).view(), u"LPCM");
}

TEST_F(HostObjectsTest, GettersRefuseANullOutPointer) {
    kvo::ComPtr<ITranscodeProfile> profile = Create<ITranscodeProfile>(CLSID_TranscodeProfile);
    kvo::ComPtr<IMetadataProperty> property = Create<IMetadataProperty>(CLSID_MetadataProperty);
    ASSERT_TRUE(profile && property);
    // The odd slots from 3 to 11 are the profile's getters. The property object has only two, 3
    // and 5.
    for (int slot : {3, 5, 7, 9, 11}) {
        SCOPED_TRACE(slot);
        // The null is typed as void* because a bare nullptr would make CallSlot deduce nullptr_t
        // as the parameter type. One pointer type serves here for both the string and the flag
        // getters.
        EXPECT_EQ(HrHex(CallSlot(profile.get(), slot, static_cast<void*>(nullptr))), HrHex(E_POINTER));
    }
    for (int slot : {3, 5}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(HrHex(CallSlot(property.get(), slot, static_cast<void*>(nullptr))), HrHex(E_POINTER));
    }
}

TEST_F(HostObjectsTest, TheSystemsCreationAndWrappersWorkOnTheHostClasses) {
    kvo::ComPtr<ITranscodeProfile> profile = CreateHostObject<ITranscodeProfile>(CLSID_TranscodeProfile);
    ASSERT_TRUE(profile);
    ProfilePutName(profile.get(), u"");
    ProfilePutMimeType(profile.get(), u"audio/mpeg");
    ProfilePutTimeSeekable(profile.get(), VARIANT_TRUE);
    ProfilePutByteSeekable(profile.get(), VARIANT_TRUE);
    ProfilePutConverted(profile.get(), VARIANT_FALSE);
    // The unnamed profile's name is an empty string, not a missing one.
    EXPECT_NE(ProfileName(profile.get()).get(), nullptr);
    EXPECT_EQ(ProfileName(profile.get()).view(), u"");
    EXPECT_EQ(ProfileMimeType(profile.get()).view(), u"audio/mpeg");
    EXPECT_EQ(ProfileTimeSeekable(profile.get()), VARIANT_TRUE);
    EXPECT_EQ(ProfileByteSeekable(profile.get()), VARIANT_TRUE);
    EXPECT_EQ(ProfileConverted(profile.get()), VARIANT_FALSE);

    kvo::ComPtr<IMetadataProperty> property = CreateHostObject<IMetadataProperty>(CLSID_MetadataProperty);
    ASSERT_TRUE(property);
    PropertyPutName(property.get(), u"bitrate");
    PropertyPutValue(property.get(), u"128000");
    kvo::Bstr name, value;
    ASSERT_EQ(property->get_Name(name.put()), S_OK);
    ASSERT_EQ(property->get_Value(value.put()), S_OK);
    EXPECT_EQ(name.view(), u"bitrate");
    EXPECT_EQ(value.view(), u"128000");

    // Each class answers only its own interface.
    EXPECT_FALSE(CreateHostObject<IMetadataProperty>(CLSID_TranscodeProfile));
}

TEST_F(HostObjectsTest, LiveObjectsKeepTheModuleFromUnloading) {
    auto canUnload = m_module.Export<LPFNCANUNLOADNOW>("DllCanUnloadNow");
    ASSERT_NE(canUnload, nullptr);
    // The starting point: loading and registering alone must not count as use. Without this check
    // the later S_FALSE could come from something other than the profile.
    ASSERT_EQ(HrHex(canUnload()), HrHex(S_OK));
    kvo::ComPtr<ITranscodeProfile> profile = Create<ITranscodeProfile>(CLSID_TranscodeProfile);
    EXPECT_EQ(HrHex(canUnload()), HrHex(S_FALSE));
    // Drops the only reference, so the count must fall back at once and not when the test ends.
    profile.reset();
    EXPECT_EQ(HrHex(canUnload()), HrHex(S_OK));
}

// Without the registry: the host registers the module's class objects itself.
TEST_F(HostObjectsTest, ClassObjectsCanBeRegisteredInProcessInstead) {
    // With the registry entries gone, the creation below can succeed only through the class object
    // registered in the process.
    ASSERT_EQ(HrHex(m_module.Call("DllUnregisterServer")), HrHex(S_OK));
    auto getClassObject = m_module.Export<LPFNGETCLASSOBJECT>("DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr);
    // A local, so it is released before the fixture's module member frees the library that holds
    // the factory's code.
    kvo::ComPtr<IUnknown> factory;
    ASSERT_EQ(HrHex(getClassObject(CLSID_MetadataProperty, IID_IClassFactory, factory.put_void())), HrHex(S_OK));
    DWORD cookie = 0;
    // REGCLS_MULTIPLEUSE lets one registration serve any number of creations. The cookie is the
    // only handle for revoking it.
    ASSERT_EQ(HrHex(CoRegisterClassObject(CLSID_MetadataProperty, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)),
              HrHex(S_OK));

    kvo::ComPtr<IMetadataProperty> property = CreateHostObject<IMetadataProperty>(CLSID_MetadataProperty);
    ASSERT_TRUE(property);
    PropertyPutValue(property.get(), u"2");
    property.reset();

    // The registration holds a reference to the factory. Revoking it here keeps that reference
    // from outliving the module.
    EXPECT_EQ(HrHex(CoRevokeClassObject(cookie)), HrHex(S_OK));
}

}  // namespace
