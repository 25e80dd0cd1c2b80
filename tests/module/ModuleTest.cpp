// The module as a host meets it: loaded by path or through the registry,
// reached through its four exports, registered and unregistered.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <set>
#include <string>
#include <win/comutil.h>
#include <win/platform.h>

#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

namespace {

using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;
using kvo::ComPtr;
namespace fs = std::filesystem;

const fs::path kModulePath = fs::path(KVO_BIN_DIR) / "KvoMp3Transcoder.so";
const fs::path kHostObjectsPath = fs::path(KVO_BIN_DIR) / "KvoHostObjects.so";
// No class of the module has this id, so asking for it must end in CLASS_E_CLASSNOTAVAILABLE.
constexpr CLSID kUnknownClsid = MakeGuid("{0BADC0DE-0000-4000-8000-000000000001}");

std::u16string Wide(const fs::path& p) { return kvo::test::WidePath(p); }

// The names the module's dynamic symbol table defines for others to use.
std::set<std::string> ExportedSymbols(const fs::path& file) {
    std::vector<uint8_t> bytes = kvo::test::ReadFileBytes(file);
    std::set<std::string> names;
    // A file too short for an ELF header gives an empty set, which the comparison with the
    // expected names then reports as a mismatch.
    if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        // In a dynamic symbol section sh_link is the index of the section holding its strings, and
        // each st_name is a byte offset into that table.
        const char* strtab = reinterpret_cast<const char*>(bytes.data() + sh[sh[i].sh_link].sh_offset);
        auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
        // The section has no entry count of its own, so it is worked out from the sizes: 240 bytes
        // of 24-byte entries would be 10 symbols.
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
            int bind = ELF64_ST_BIND(sym[k].st_info);
            // An undefined entry is an import, a local one cannot be bound from outside, and any
            // visibility but the default is left out as well. What remains are the definitions
            // another module can look up by name.
            if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
                ELF64_ST_VISIBILITY(sym[k].st_other) == STV_DEFAULT)
                names.insert(strtab + sym[k].st_name);
        }
    }
    return names;
}

// The registry's keys and values under a root, one line each, for comparing states.
void DumpKey(HKEY key, const std::u16string& name, std::vector<std::string>& out) {
    // The key's own line comes first, then its values, then its subkeys, so the output is a
    // depth-first walk in enumeration order. The name carries the full path down from the root,
    // which keeps equal subkey names under different parents apart.
    out.push_back("K " + kvo::ToUtf8(name));
    for (DWORD i = 0;; ++i) {
        char16_t value[256];
        // On the way in cch is the room in the name buffer with its terminator; on the way out it
        // is the length without it. It has to be set again for each value, or a short name would
        // shrink the buffer offered to the next one.
        DWORD cch = 256, type = 0, cb = 0;
        if (RegEnumValueW(key, i, value, &cch, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        // With no data buffer passed, the enumeration reports only the size in bytes. Halving it
        // gives UTF-16 units, so 10 bytes make a string of 5.
        std::u16string data(cb / 2, u'\0');
        DWORD cb2 = cb;
        HKEY unused = nullptr;
        (void)unused;
        // The default value of a key is enumerated with an empty name and asked for with a null
        // one.
        RegQueryValueExW(key, cch ? value : nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &cb2);
        while (!data.empty() && data.back() == u'\0') data.pop_back();
        // Trailing zeros are already cut, so a stored terminator does not show. A named value
        // reads like "V HKCR\AppID\KvoMp3Transcoder.DLL [AppID]={...}", and a default value has
        // empty brackets.
        out.push_back("V " + kvo::ToUtf8(name) + " [" + kvo::ToUtf8(std::u16string(value, cch)) + "]=" + kvo::ToUtf8(data));
    }
    for (DWORD i = 0;; ++i) {
        char16_t sub[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY child = nullptr;
        std::u16string subName(sub, cch);
        // A subkey that cannot be opened is passed over without a line. The handle stays open for
        // the whole descent into the child and is closed on the way back up.
        if (RegOpenKeyExW(key, subName.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
            DumpKey(child, name + u"\\" + subName, out);
            RegCloseKey(child);
        }
    }
}

// Lines keep the order of enumeration, so comparing two of these vectors also compares the order
// of keys and values.
std::vector<std::string> RegistryState() {
    std::vector<std::string> out;
    DumpKey(HKEY_CLASSES_ROOT, u"HKCR", out);
    return out;
}

bool KeyExists(const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Reads one value under HKEY_CLASSES_ROOT, the key's default value when no name is given. Failures
// come back as the texts "<no key>" and "<no value>" instead of an empty string, so a failed
// comparison shows which of the two was absent.
std::u16string DefaultValue(const char16_t* path, const char16_t* name = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
    // The zero fill ends the string even when the stored data has no terminator and is shorter
    // than the buffer. The size passed along is in bytes, 2048 for these 1024 units.
    char16_t data[1024] = {};
    DWORD cb = sizeof data;
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &cb);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::u16string(data) : u"<no value>";
}

// A loaded module and its entry points, all null until Load fills them. There is no destructor:
// whoever calls Load owns the module handle and gives it back with FreeLibrary, after which the
// function pointers must not be called.
struct Exports {
    HMODULE module = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNREGISTERSERVER registerServer = nullptr;
    LPFNREGISTERSERVER unregisterServer = nullptr;
};

// A failed load returns with every member null. A missing export leaves just its own pointer null,
// so callers have to check the pointers as well as the module.
Exports Load(const fs::path& path) {
    Exports e;
    e.module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!e.module) return e;
    e.canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(e.module, "DllCanUnloadNow"));
    e.getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(e.module, "DllGetClassObject"));
    e.registerServer = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(e.module, "DllRegisterServer"));
    e.unregisterServer = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(e.module, "DllUnregisterServer"));
    return e;
}

// The entry notification: a load whose module data cannot initialise its
// locks fails, and the host's LoadLibrary says so.
TEST(ModuleLoad, RefusedWhenItsLocksCannotBeInitialised) {
    const std::string so = kModulePath.string();
    // RTLD_NOLOAD finds the module only if it is already in the process, and a hit counts as one
    // more reference, hence the dlclose. A module that is already loaded would not run its
    // initialisation again, so the armed fault could not reach it.
    if (void* already = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(already);
        GTEST_SKIP() << "the module is already loaded in this process";
    }
    KvoFaultArm(KVO_FAULT_ALLOC, 1);  // the first lock the module initialises
    // Cleared first so that the code read after the load can only come from the load.
    SetLastError(ERROR_SUCCESS);
    HMODULE refused = LoadLibraryExW(Wide(kModulePath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The error is read straight after the load, before another call can replace it. The fault is
    // disarmed before the first assertion, because a failing ASSERT leaves the test at once and
    // would otherwise leave the fault armed for later tests.
    DWORD error = GetLastError();
    bool fired = KvoFaultFired();
    KvoFaultDisarm();
    // A null handle proves nothing unless the fault was really hit; a wrong path would give one
    // too.
    ASSERT_TRUE(fired);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(error, ERROR_DLL_INIT_FAILED);
    void* after = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(after, nullptr) << "a refused module does not stay loaded";
    if (after) dlclose(after);

    // The same load without the fault shows that the refusal left nothing behind that blocks a
    // second attempt.
    HMODULE loaded = LoadLibraryExW(Wide(kModulePath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(loaded, nullptr) << "a later load succeeds";
    if (loaded) FreeLibrary(loaded);
}

// Gives each test a loaded module and a registry of its own. KVO_REGISTRY points into the test's
// temporary directory before the module is loaded, so nothing is registered outside it, and
// TearDown drops the load reference. Tests run in one process share that module's lock count, so
// each has to release every object, factory and server lock it takes.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = dir_.path() / "registry";
        setenv("KVO_REGISTRY", registry_.c_str(), 1);
        exports_ = Load(kModulePath);
        // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests
        // call through the exports without checking them. TearDown still runs and accepts a module
        // that did not load.
        ASSERT_NE(exports_.module, nullptr) << "cannot load " << kModulePath;
        ASSERT_TRUE(exports_.canUnloadNow && exports_.getClassObject && exports_.registerServer && exports_.unregisterServer);
    }
    void TearDown() override {
        // The handle is null after a failed load, or when a test has already freed the module
        // itself.
        if (exports_.module) FreeLibrary(exports_.module);
    }

    // GoogleTest's fatal assertions work only in functions returning void, so a failure is
    // recorded here without stopping the test, and the caller gets whatever the pointer then
    // holds.
    ComPtr<IClassFactory> Factory(REFCLSID clsid) {
        ComPtr<IClassFactory> cf;
        EXPECT_EQ(exports_.getClassObject(clsid, IID_IClassFactory, cf.put_void()), S_OK);
        return cf;
    }

    kvo::test::TempDir dir_;
    fs::path registry_;
    Exports exports_;
};

TEST_F(ModuleTest, ExportsExactlyTheFourEntryPoints) {
    // Comparing whole sets catches both a missing entry point and an extra symbol that leaks out
    // of the module.
    EXPECT_EQ(ExportedSymbols(kModulePath),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}));
}

TEST_F(ModuleTest, CarriesItsVersionNote) {
    std::vector<uint8_t> bytes = kvo::test::ReadFileBytes(kModulePath);
    // Built from iterators, the string keeps the file's zero bytes, so the search runs through the
    // whole binary and does not stop at the first zero.
    std::string text(bytes.begin(), bytes.end());
    for (const char* item : {"FileVersion=3.0.0.21020\n", "ProductVersion=3.0.0.21020\n",
                             "InternalName=KvoMp3Transcoder.dll\n", "OriginalFilename=KvoMp3Transcoder.dll\n",
                             "String100=KvoMp3Transcoder\n"})
        EXPECT_NE(text.find(item), std::string::npos) << item;
}

TEST_F(ModuleTest, ClassObjectArguments) {
    // The pointer starts as a non-null marker, so the null seen afterwards must have been written
    // by the call. It is set again before the second failing request because the first has already
    // cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(exports_.getClassObject(kUnknownClsid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(exports_.getClassObject(CLSID_Mp3Converter, IID_IClassFactory, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(exports_.getClassObject(CLSID_Mp3Converter, IID_IErrorInfo, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ModuleTest, LockCountFollowsObjectsFactoriesAndLockServer) {
    // The counts below mean something only from an unlocked start; a leftover reference would make
    // every S_FALSE true by itself.
    ASSERT_EQ(exports_.canUnloadNow(), S_OK);
    for (const CLSID* clsid : {&CLSID_Mp3Converter, &CLSID_Mp3ConverterInfo}) {
        ComPtr<IClassFactory> cf = Factory(*clsid);
        ASSERT_TRUE(cf);
        EXPECT_EQ(exports_.canUnloadNow(), S_FALSE) << "a factory held by the host keeps the module";
        ComPtr<IUnknown> object;
        ASSERT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
        // The factory goes first, so the object alone accounts for the S_FALSE that follows.
        cf.reset();
        EXPECT_EQ(exports_.canUnloadNow(), S_FALSE) << "a live object keeps the module";
        object.reset();
        EXPECT_EQ(exports_.canUnloadNow(), S_OK);

        // The lock is taken through one factory and undone through another, with the first
        // released in between. This shows that the count belongs to the module and not to the
        // factory that was asked.
        cf = Factory(*clsid);
        EXPECT_EQ(cf->LockServer(TRUE), S_OK);
        cf.reset();
        EXPECT_EQ(exports_.canUnloadNow(), S_FALSE) << "LockServer(TRUE) keeps the module";
        cf = Factory(*clsid);
        EXPECT_EQ(cf->LockServer(FALSE), S_OK);
        cf.reset();
        EXPECT_EQ(exports_.canUnloadNow(), S_OK);
    }
}

TEST_F(ModuleTest, InterfaceTablesOfBothClasses) {
    struct Case {
        const CLSID* clsid;
        IID iid;
    } cases[] = {{&CLSID_Mp3Converter, IKvoMediaTranscoder::iid}, {&CLSID_Mp3ConverterInfo, IKvoMediaTranscoderInfo::iid}};
    for (const Case& c : cases) {
        ComPtr<IClassFactory> cf = Factory(*c.clsid);
        ComPtr<IUnknown> unk;
        ASSERT_EQ(cf->CreateInstance(nullptr, c.iid, unk.put_void()), S_OK);
        ComPtr<IUnknown> identity;
        // COM identity is the pointer returned for IID_IUnknown, so this one, and not the
        // interface pointer from CreateInstance, is what the marshaler is compared with.
        ASSERT_EQ(unk->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);

        ComPtr<IMarshal> marshal;
        EXPECT_EQ(unk->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK) << "the FTM answers";
        ASSERT_TRUE(marshal);
        // The marshaler has an address of its own, yet its IUnknown must lead back to the object.
        // Both checks together tell an aggregated marshaler from an unrelated one.
        EXPECT_NE(static_cast<void*>(marshal.get()), static_cast<void*>(unk.get()));
        ComPtr<IUnknown> back;
        ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
        EXPECT_EQ(back.get(), identity.get()) << "the marshaler is aggregated on the object";

        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(unk->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
}

// An outer object that forwards the interfaces it does not have to its inner unknown.
class Outer : public IUnknown {
public:
    // Answering IUnknown itself makes this object the identity of the whole aggregate. Other
    // interfaces go to the inner unknown, which does its own counting for what it returns.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Nothing is deleted at zero, since the object lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at one for the stack variable itself.
    std::atomic<ULONG> refs{1};
    // A plain pointer without a count of its own: the test creates the inner object through it and
    // releases it by hand.
    IUnknown* inner = nullptr;
};

TEST_F(ModuleTest, Aggregation) {
    for (const CLSID* clsid : {&CLSID_Mp3Converter, &CLSID_Mp3ConverterInfo}) {
        ComPtr<IClassFactory> cf = Factory(*clsid);
        Outer outer;
        void* p = reinterpret_cast<void*>(1);
        // COM lets an aggregated object be created only with a request for IID_IUnknown, because
        // the outer object needs the inner unknown to control its lifetime. A request for another
        // interface is refused and the pointer cleared.
        EXPECT_EQ(cf->CreateInstance(&outer, IKvoMediaTranscoder::iid, &p), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(p, nullptr);

        // The reference returned here is the one that owns the inner object, and it does not count
        // on the outer one.
        ASSERT_EQ(cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
        ASSERT_NE(outer.inner, nullptr);
        EXPECT_NE(outer.inner, static_cast<IUnknown*>(&outer)) << "the aggregate's own unknown";

        IID iid = *clsid == CLSID_Mp3Converter ? IKvoMediaTranscoder::iid : IKvoMediaTranscoderInfo::iid;
        IUnknown* itf = nullptr;
        // The count is compared with its value just before the query, so the check holds whatever
        // creation did to it. If it was 1, it must now be 2.
        ULONG before = outer.refs;
        ASSERT_EQ(outer.QueryInterface(iid, reinterpret_cast<void**>(&itf)), S_OK) << "reached through the outer object";
        EXPECT_EQ(outer.refs, before + 1) << "the contained object counts on the outer unknown";
        IUnknown* viaItf = nullptr;
        ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaItf)), S_OK);
        EXPECT_EQ(viaItf, static_cast<IUnknown*>(&outer)) << "identity is the outer object";
        // Both releases go through to the outer object's count. They come before the inner unknown
        // is released, since that ends the object these pointers lead into.
        viaItf->Release();
        itf->Release();
        EXPECT_EQ(exports_.canUnloadNow(), S_FALSE);
        outer.inner->Release();
        outer.inner = nullptr;
        // The factory also keeps the module, so it has to go before the module can report that it
        // is unused.
        cf.reset();
        EXPECT_EQ(exports_.canUnloadNow(), S_OK);
    }
}

TEST_F(ModuleTest, RegisterTwiceUnregisterAndLocale) {
    // Registration must hand the thread back with the locale it came with, so one is set here to
    // recognise afterwards.
    ASSERT_EQ(SetThreadLocale(0x0411), TRUE);
    ASSERT_EQ(exports_.registerServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x0411u) << "the caller's locale comes back";

    const std::u16string module = Wide(kModulePath);
    // One value to look up under HKEY_CLASSES_ROOT. A null value name means the default value of
    // the key, and the key path is printed when the data differs.
    struct Expect {
        const char16_t* key;
        const char16_t* value;
        std::u16string data;
    } expected[] = {
        {u"AppID\\{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}", nullptr, u"KvoMp3Transcoder"},
        {u"AppID\\KvoMp3Transcoder.DLL", u"AppID", u"{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}"},
        {u"KvoMp3Transcoder.Mp3Converter.1", nullptr, u"Mp3Converter Class"},
        {u"KvoMp3Transcoder.Mp3Converter.1\\CLSID", nullptr, u"{E82A3A7D-1D16-4699-A5EA-658B6A90305F}"},
        {u"KvoMp3Transcoder.Mp3Converter\\CurVer", nullptr, u"KvoMp3Transcoder.Mp3Converter.1"},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}", nullptr, u"Mp3Converter Class"},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}", u"AppID", u"{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}"},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\InprocServer32", nullptr, module},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\InprocServer32", u"ThreadingModel", u"Both"},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\ProgID", nullptr, u"KvoMp3Transcoder.Mp3Converter.1"},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\VersionIndependentProgID", nullptr, u"KvoMp3Transcoder.Mp3Converter"},
        {u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\TypeLib", nullptr, u"{4E742936-B913-46A6-A02D-4A193A38F6F7}"},
        {u"KvoMp3Transcoder.Mp3ConverterInfo\\CLSID", nullptr, u"{64EB2FA3-C2E6-4382-9004-96227DE58FE1}"},
        {u"CLSID\\{64EB2FA3-C2E6-4382-9004-96227DE58FE1}", nullptr, u"Mp3ConverterInfo Class"},
        {u"CLSID\\{64EB2FA3-C2E6-4382-9004-96227DE58FE1}\\InprocServer32", nullptr, module},
        {u"CLSID\\{64EB2FA3-C2E6-4382-9004-96227DE58FE1}\\ProgID", nullptr, u"KvoMp3Transcoder.Mp3ConverterInfo.1"},
    };
    for (const Expect& e : expected) EXPECT_EQ(DefaultValue(e.key, e.value), e.data) << kvo::ToUtf8(e.key);

    // A stale entry under a class key goes with the next registration.
    HKEY stale = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\Stale", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    // This state is taken with the stale key already planted. Its lines are removed from the copy
    // below, so the second registration must have deleted that key and otherwise left the same
    // lines in the same order. Merging into the existing class key would leave the Stale line in
    // the second state.
    std::vector<std::string> once = RegistryState();
    ASSERT_EQ(exports_.registerServer(), S_OK);
    std::vector<std::string> twice = RegistryState();
    once.erase(std::remove_if(once.begin(), once.end(), [](const std::string& l) { return l.find("Stale") != std::string::npos; }),
               once.end());
    EXPECT_EQ(twice, once) << "one fresh copy of each class key";

    // Another server's class stays; the parents stay; everything of this module goes.
    HKEY other = nullptr;
    // An unrelated class under the shared CLSID key shows that unregistering removes single class
    // keys and not the parent with everything in it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(other);
    ASSERT_EQ(exports_.unregisterServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x0411u);
    EXPECT_TRUE(KeyExists(u"AppID"));
    EXPECT_TRUE(KeyExists(u"CLSID"));
    EXPECT_TRUE(KeyExists(u"CLSID\\{11111111-2222-3333-4444-555555555555}"));
    for (const char16_t* gone : {u"AppID\\{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}", u"AppID\\KvoMp3Transcoder.DLL",
                                 u"KvoMp3Transcoder.Mp3Converter", u"KvoMp3Transcoder.Mp3Converter.1",
                                 u"KvoMp3Transcoder.Mp3ConverterInfo", u"KvoMp3Transcoder.Mp3ConverterInfo.1",
                                 u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}",
                                 u"CLSID\\{64EB2FA3-C2E6-4382-9004-96227DE58FE1}"})
        EXPECT_FALSE(KeyExists(gone)) << kvo::ToUtf8(gone);
    // The locale belongs to the thread, which goes on to run other tests.
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
}

TEST_F(ModuleTest, RegistrationIntoADamagedRegistryFailsAndLeavesItWhole) {
    {
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before it is read back below.
        std::ofstream(registry_, std::ios::binary) << "this is not a registry file\n";
    }
    std::vector<uint8_t> damaged = kvo::test::ReadFileBytes(registry_);
    EXPECT_TRUE(FAILED(exports_.registerServer()));
    EXPECT_TRUE(FAILED(exports_.unregisterServer()));
    // Compared byte for byte after both calls, so neither may have replaced the damaged file with
    // a fresh one.
    EXPECT_EQ(kvo::test::ReadFileBytes(registry_), damaged);
}

TEST_F(ModuleTest, RegistrationIntoAReadOnlyRegistryFailsAndLeavesItWhole) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root, so a read-only registry cannot be shown";
    HKEY key = nullptr;
    // Gives the registry an entry before it is locked, so there is content that a failed
    // registration could lose.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Keep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
    std::vector<uint8_t> before = kvo::test::ReadFileBytes(registry_);
    chmod(registry_.c_str(), 0444);
    // The file's mode alone would not do: replacing a file by renaming another over it needs write
    // permission on the directory, not on the file.
    chmod(dir_.path().c_str(), 0555);
    EXPECT_TRUE(FAILED(exports_.registerServer()));
    // Removing files needs a writable directory, so the mode goes back before the temporary
    // directory is cleaned up. The file may stay read-only.
    chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(kvo::test::ReadFileBytes(registry_), before);
}

TEST_F(ModuleTest, ThroughTheRegistryAndUnloadedWhenUnused) {
    ASSERT_EQ(exports_.registerServer(), S_OK);
    Exports host = Load(kHostObjectsPath);
    ASSERT_NE(host.module, nullptr);
    ASSERT_EQ(host.registerServer(), S_OK);
    FreeLibrary(host.module);
    // With both direct loads given back, the activations below have to find the modules through
    // the registry. The exchange leaves a null handle, so TearDown does not free the module a
    // second time.
    FreeLibrary(std::exchange(exports_.module, nullptr));

    kvo::test::TempDir media;
    kvo::test::FrameSpec spec;
    fs::path file = media.Write("tone.mp3", kvo::test::MpegFileBuilder().Frames(spec, 40).Build());
    // Counted after the media file is written and closed, so the later difference comes from what
    // the COM objects open.
    int fdsBefore = kvo::test::CountOpenFds();
    {
        // The inner scope ends the life of every interface pointer before the descriptors are
        // counted again and the unused modules are freed.
        ComPtr<IKvoMediaTranscoderInfo> info;
        ASSERT_EQ(CoCreateInstance(CLSID_Mp3ConverterInfo, nullptr, 0x17, IKvoMediaTranscoderInfo::iid, info.put_void()), S_OK);
        ComPtr<IKvoMediaTranscoder> transcoder;
        ASSERT_EQ(info->CreateTranscoder(transcoder.put()), S_OK);
        ComPtr<ITranscodeProfile> profile;
        ASSERT_EQ(CoCreateInstance(CLSID_TranscodeProfile, nullptr, 0x17, ITranscodeProfile::iid, profile.put_void()), S_OK);
        kvo::Bstr mime(u"audio/mpeg"), name(u"MP3");
        profile->put_MimeType(mime.get());
        profile->put_Name(name.get());
        profile->put_TimeSeekable(VARIANT_TRUE);
        profile->put_ByteSeekable(VARIANT_TRUE);
        profile->put_Converted(VARIANT_FALSE);
        VARIANT path;
        VariantInit(&path);
        path.vt = VT_BSTR;
        std::u16string wide = Wide(file);
        path.bstrVal = SysAllocString(wide.c_str());
        ASSERT_EQ(transcoder->Open(path, profile.get()), S_OK);
        // SysAllocString made a copy that the variant owns, and clearing the variant frees it once
        // Open has returned.
        VariantClear(&path);
        // Shows that the transcoder really holds something open; otherwise the equal counts after
        // the scope would prove nothing.
        EXPECT_GT(kvo::test::CountOpenFds(), fdsBefore);
        // The last release of an open transcoder closes its file.
    }
    EXPECT_EQ(kvo::test::CountOpenFds(), fdsBefore);

    std::string so = kModulePath.string();
    void* loaded = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr) << "activation keeps the module loaded";
    // The probe took a reference of its own. Kept, it would hold the module in the process and the
    // check after CoFreeUnusedLibraries could not succeed.
    dlclose(loaded);
    // COM asks each module it loaded through DllCanUnloadNow and frees those that answer S_OK, so
    // one object or factory still alive would keep the module here.
    CoFreeUnusedLibraries();
    loaded = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(loaded, nullptr) << "unloaded once nothing uses it";
    if (loaded) dlclose(loaded);
}

}  // namespace
