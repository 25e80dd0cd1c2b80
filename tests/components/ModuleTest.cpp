// What each filter module exports: class objects for its one class, an
// unload answer that holds while any object of it lives, and (for the two
// registered modules) registration in the COM registry.
#include <gtest/gtest.h>

#include <filters/Filters.h>
#include <win/registry.h>
#include "TestFilters.h"
#include "support/TestFiles.h"

namespace kvo::test {
namespace {

// One row drives each test below once per module; the file name also becomes the test's suffix.
struct ModuleCase {
    const char* file;
    CLSID clsid;
    // False means the module must not export the registration functions at all; the registration
    // test then ends after checking that.
    bool registered;
};

const ModuleCase kModules[] = {
    {"KvoFileSource.ax", CLSID_KvoFileSourceFilter, true},
    {"DlnaSrc.ax", CLSID_DlnaSrc, true},
    {"DorskWaveFitterFilter.ax", CLSID_WaveFitterFilter, false},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would show the raw bytes of the struct.
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.file; }

class ModuleTest : public ::testing::TestWithParam<ModuleCase> {};

// Each step takes the next object before it drops the one before, so every S_FALSE can be laid to
// a single holder: first the factory, then the filter, then the enumerator.
TEST_P(ModuleTest, ObjectsHoldTheModuleWhileTheyLive) {
    Module m(GetParam().file);
    ASSERT_TRUE(m.handle());
    // The baseline: a loaded module with no objects must answer S_OK, or the later S_FALSE answers
    // would prove nothing.
    EXPECT_EQ(m.CanUnloadNow(), S_OK);
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(m.Export("DllGetClassObject"));
    ASSERT_TRUE(get);
    kvo::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(GetParam().clsid, IID_IClassFactory, factory.put_void()), S_OK);
    EXPECT_EQ(m.CanUnloadNow(), S_FALSE) << "a class object holds the module";
    kvo::ComPtr<IBaseFilter> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
    factory.reset();
    EXPECT_EQ(m.CanUnloadNow(), S_FALSE) << "a filter holds the module";
    kvo::ComPtr<IEnumPins> pins;
    ASSERT_EQ(filter->EnumPins(pins.put()), S_OK);
    // This gives up the test's own reference only. The filter has to live on through the
    // enumerator, which still needs its pins.
    filter.reset();
    EXPECT_EQ(m.CanUnloadNow(), S_FALSE) << "an enumerator holds the filter and so the module";
    pins.reset();
    EXPECT_EQ(m.CanUnloadNow(), S_OK);
}

TEST_P(ModuleTest, ServerLockHoldsTheModule) {
    Module m(GetParam().file);
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(m.Export("DllGetClassObject"));
    kvo::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(GetParam().clsid, IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    // With the factory gone, no object is left, so only the lock can keep the answer at S_FALSE.
    factory.reset();
    EXPECT_EQ(m.CanUnloadNow(), S_FALSE);
    // The unlock goes through a new class object. The lock count therefore has to belong to the
    // module and not to the factory that took it.
    ASSERT_EQ(get(GetParam().clsid, IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    EXPECT_EQ(m.CanUnloadNow(), S_OK);
}

TEST_P(ModuleTest, ClassObjectRefusals) {
    Module m(GetParam().file);
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(m.Export("DllGetClassObject"));
    kvo::ComPtr<IClassFactory> factory;
    // Starts as a non-null value, so the null check below proves that the refusing call cleared
    // the pointer itself.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(get(CLSID_FilterGraph, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(get(GetParam().clsid, IID_IClassFactory, nullptr), E_POINTER);
    ASSERT_EQ(get(GetParam().clsid, IID_IClassFactory, factory.put_void()), S_OK);
    kvo::ComPtr<IUnknown> outer;
    // A real object serves as the outer unknown, and IID_IUnknown is the interface COM asks for
    // when aggregating, so aggregation is the only ground for refusal.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, outer.put_void()), S_OK);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IGraphBuilder, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_P(ModuleTest, RegistrationNamesTheModuleAsInProcessServer) {
    Module m(GetParam().file);
    auto reg = reinterpret_cast<LPFNREGISTERSERVER>(m.Export("DllRegisterServer"));
    auto unreg = reinterpret_cast<LPFNREGISTERSERVER>(m.Export("DllUnregisterServer"));
    if (!GetParam().registered) {
        EXPECT_FALSE(reg);
        EXPECT_FALSE(unreg);
        return;
    }
    ASSERT_TRUE(reg && unreg);
    ASSERT_EQ(reg(), S_OK);
    const std::u16string key = u"CLSID\\" + GuidToWString(GetParam().clsid) + u"\\InprocServer32";
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    WCHAR value[1024] = {};
    DWORD size = sizeof value, type = 0;
    // A null value name reads the key's default value, where COM keeps the server's path.
    EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    // Compares the files and not the spelling, so a path written differently still passes.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(kvo::ToUtf8(value)), m.path())) << kvo::ToUtf8(value);
    // The query before wrote the length of its data into size, so the full capacity has to be
    // restored.
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(h, u"ThreadingModel", nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), u"Both");
    RegCloseKey(h);

    kvo::ComPtr<IBaseFilter> filter;
    EXPECT_EQ(CoCreateInstance(GetParam().clsid, nullptr, 0x17, IID_IBaseFilter, filter.put_void()), S_OK);
    // Emptied here because the same pointer receives the creation attempt after unregistering,
    // which must fail.
    filter.reset();

    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(unreg(), S_OK) << "unregistering twice is no error";
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CoCreateInstance(GetParam().clsid, nullptr, 0x17, IID_IBaseFilter, filter.put_void()), REGDB_E_CLASSNOTREG);
    // Ends with the class registered again instead of removed.
    EXPECT_EQ(reg(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleTest, ::testing::ValuesIn(kModules),
                         [](const auto& p) {
                             // GoogleTest allows only letters, digits and underscores in such
                             // names, so the extension is cut: DlnaSrc.ax becomes DlnaSrc.
                             std::string n = p.param.file;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace kvo::test
