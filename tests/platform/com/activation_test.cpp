/*
 * Drives COM activation through CoCreateInstance and CoGetClassObject, with classes coming from a
 * module named in a private registry, from class objects registered in the process, or from the
 * platform's own table. A global environment points KVO_REGISTRY at a temporary directory, then
 * the suite registers the test class there, and only after that do tests activate it. Registry,
 * loaded modules, registered class objects and fault settings are shared by the whole process, so
 * tests must release, revoke, unlock and disarm what they use. The fixture frees idle modules
 * around each test and fails one that leaves the test module loaded.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <win/comutil.h>
#include <win/platform.h>

#include "counted.h"
#include "hresult.h"
#include "testmodule/TestModule.h"

namespace {

namespace fs = std::filesystem;
using kvo::test::Counted;

// RegisterServer writes this path to the registry and ModuleLoaded asks the loader about it, so
// both must use the same string.
const std::string kModulePath = std::string(KVO_BIN_DIR) + "/kvo_com_testmodule.so";

// The registry of this test process alone, named before any test reads it.
// Made when the tests start, not at load: a run that only lists the tests
// never reaches TearDown.
class PrivateRegistry : public testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kvo-activation-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // buffer. dir_ is set only on success, so TearDown has no directory to delete that was not
        // made here.
        if (mkdtemp(pattern.data())) dir_ = pattern;
        setenv("KVO_REGISTRY", (dir_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        // The error_code overload keeps a failed clean-up from throwing out of the test run.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// Google Test owns and deletes the environment; this pointer only gives tests access to dir(),
// which is empty until SetUp has run.
PrivateRegistry* const g_registry = static_cast<PrivateRegistry*>(testing::AddGlobalTestEnvironment(new PrivateRegistry));

// Writes HKCR\CLSID\{clsid}\InprocServer32 with the module path as its
// default value; a null path leaves the key without a value.
void RegisterServer(REFCLSID clsid, const std::string* path) {
    const std::u16string name = u"CLSID\\" + GuidToWString(clsid) + u"\\InprocServer32";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                              nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    if (path) {
        const std::u16string value = kvo::FromUtf8(*path);
        // EXPECT, not ASSERT, so that the key is closed even if the write fails.
        EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
                  static_cast<LONG>(ERROR_SUCCESS));
    }
    RegCloseKey(key);
}

// RTLD_NOLOAD yields a handle only if the module is already in the process. That handle is a
// reference of its own, so it must be closed again, or asking the question would keep the module
// loaded.
bool ModuleLoaded() {
    void* h = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// A failed creation is recorded without ending the test, and the returned pointer is then empty.
kvo::ComPtr<ITestGreeter> CreateGreeter(DWORD context = 0x17) {
    kvo::ComPtr<ITestGreeter> greeter;
    EXPECT_HR(S_OK, CoCreateInstance(CLSID_TestGreeter, nullptr, context, ITestGreeter::iid, greeter.put_void()));
    return greeter;
}

// Copies the text out because the Bstr that owns it ends with this function.
std::u16string Greeting(ITestGreeter* greeter) {
    kvo::Bstr text;
    EXPECT_HR(S_OK, greeter->Greet(text.put()));
    return std::u16string(text.view());
}

// A class object of the test's own, counting what it creates.
class LocalFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // The out pointer is already null at this point, so a refused interface leaves the caller
        // nothing to use or release.
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        ++created;
        // QueryInterface takes the caller's reference and the Release after it gives up the
        // creator's. On success the caller holds the only one; on refusal the object is destroyed
        // at once.
        Counted* object = new Counted(&destroyed);
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // Starts at 1 for the test that owns the factory as a local variable. Release does not delete,
    // so the count can be read at any time, and whatever exceeds 1 is held by someone else.
    std::atomic<ULONG> refs{1};
    int created = 0;
    // Objects keep a pointer to this counter, so a factory has to outlive what it created.
    int destroyed = 0;
};

class Activation : public testing::Test {
protected:
    // Google Test runs this after the global environment's SetUp, so the entry goes to the private
    // registry. It is written once and stays for all tests of the suite.
    static void SetUpTestSuite() { RegisterServer(CLSID_TestGreeter, &kModulePath); }
    // Each test starts and ends with the module idle and unloaded.
    void SetUp() override { CoFreeUnusedLibraries(); }
    // The test body's local pointers are gone by now. A module that still will not unload
    // therefore points to a leaked reference or an unbalanced LockServer.
    void TearDown() override {
        CoFreeUnusedLibraries();
        EXPECT_FALSE(ModuleLoaded());
    }
};

TEST_F(Activation, CreatesTheRegisteredClassFromItsModule) {
    EXPECT_FALSE(ModuleLoaded());
    // The first round loads the module. Nothing frees it between rounds, so the later contexts are
    // served by the copy already loaded.
    for (DWORD context : {0x17u, static_cast<DWORD>(CLSCTX_INPROC_SERVER), static_cast<DWORD>(CLSCTX_ALL)}) {
        SCOPED_TRACE(context);
        kvo::ComPtr<ITestGreeter> greeter = CreateGreeter(context);
        ASSERT_TRUE(greeter);
        EXPECT_EQ(Greeting(greeter.get()), kTestGreeting);
        EXPECT_TRUE(ModuleLoaded());
    }
}

TEST_F(Activation, UnregisteredClassIsNotRegistered) {
    const CLSID unknown = MakeGuid("{CB1E8117-BEC3-4EAA-9831-C6436BFD32B5}");
    // The out pointer starts as a valid non-null address, so finding it null afterwards shows that
    // the failing call cleared it. It is set again before the second call for the same reason.
    int sentinel = 0;
    void* out = &sentinel;
    EXPECT_HR(REGDB_E_CLASSNOTREG, CoCreateInstance(unknown, nullptr, 0x17, IID_IUnknown, &out));
    EXPECT_EQ(out, nullptr);
    out = &sentinel;
    EXPECT_HR(REGDB_E_CLASSNOTREG, CoGetClassObject(unknown, 0x17, nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(out, nullptr);
}

TEST_F(Activation, NullOutPointerIsRefused) {
    // The class is registered and working, which leaves the null pointer as the sole cause of the
    // error.
    EXPECT_HR(E_POINTER, CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, IID_IUnknown, nullptr));
    EXPECT_HR(E_POINTER, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, nullptr));
}

// Each registration that cannot give the class fails with its own result and
// leaves the out pointer null; none of them disturbs the working class.
TEST_F(Activation, BrokenRegistrations) {
    const fs::path notAModule = g_registry->dir() / "not-a-module.so";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // anything tries to load it.
    std::ofstream(notAModule) << "plain text, not a module\n";
    const std::string missing = (g_registry->dir() / "absent.so").string();
    const std::string text = notAModule.string();
    // A real shared library that loads, so this case gets past loading and fails at the search for
    // the entry point.
    const std::string noExport = std::string(KVO_BIN_DIR) + "/libkvoplatform.so";
    const std::string empty;
    const std::string bareName = "kvo-no-such-module.so";
    struct Case {
        const char* name;
        GUID clsid;
        // Null means the server key has no default value at all, which is a different case from a
        // pointer to an empty string.
        const std::string* path;
        HRESULT expected;
    };
    // The result tells how far activation got. With no path or no file behind it, the answer is
    // CO_E_DLLNOTFOUND. A file that is found but is no module, or has no entry point, gives
    // CO_E_ERRORINDLL. A sound module asked for a class it does not have gives
    // CLASS_E_CLASSNOTAVAILABLE. Each case has its own CLSID, so no entry overwrites another or
    // that of the working class.
    const Case cases[] = {
        {"module file missing", MakeGuid("{28EAE425-141F-46A3-A9DF-13B556A23F86}"), &missing, CO_E_DLLNOTFOUND},
        {"bare name not found", MakeGuid("{28EAE425-141F-46A3-A9DF-13B556A23F87}"), &bareName, CO_E_DLLNOTFOUND},
        {"file is not a module", MakeGuid("{9F92378D-F456-49CF-986E-799DD6A4954C}"), &text, CO_E_ERRORINDLL},
        {"module has no DllGetClassObject", MakeGuid("{EADE1E51-A4CB-405C-A5A7-DDFD94B5B31B}"), &noExport, CO_E_ERRORINDLL},
        {"server key without a value", MakeGuid("{EADE1E51-A4CB-405C-A5A7-DDFD94B5B31C}"), nullptr, CO_E_DLLNOTFOUND},
        {"empty module path", MakeGuid("{EADE1E51-A4CB-405C-A5A7-DDFD94B5B31D}"), &empty, CO_E_DLLNOTFOUND},
        {"module lacks the class", MakeGuid("{EADE1E51-A4CB-405C-A5A7-DDFD94B5B31E}"), &kModulePath,
         CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterServer(c.clsid, c.path);
        int sentinel = 0;
        void* out = &sentinel;
        EXPECT_HR(c.expected, CoCreateInstance(c.clsid, nullptr, 0x17, IID_IUnknown, &out));
        EXPECT_EQ(out, nullptr);
        out = &sentinel;
        EXPECT_HR(c.expected, CoGetClassObject(c.clsid, 0x17, nullptr, IID_IClassFactory, &out));
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(Greeting(CreateGreeter().get()), kTestGreeting);
}

// A CLSID key without an InprocServer32 subkey names no server at all.
TEST_F(Activation, ClassKeyWithoutServerIsNotRegistered) {
    const CLSID clsid = MakeGuid("{7C3CBD1D-05C7-4BDC-BC18-F12315B0C66E}");
    const std::u16string name = u"CLSID\\" + GuidToWString(clsid);
    HKEY key = nullptr;
    // Creates the class key alone. With the InprocServer32 key present but empty the result would
    // be CO_E_DLLNOTFOUND, as in the table above; without that key the class counts as not
    // registered.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
    void* out = nullptr;
    EXPECT_HR(REGDB_E_CLASSNOTREG, CoCreateInstance(clsid, nullptr, 0x17, IID_IUnknown, &out));
}

// A damaged registry is reported as unreadable and left as it was.
TEST_F(Activation, DamagedRegistryIsAReadError) {
    // A separate file, because later tests still need the entries in the shared registry.
    const fs::path damaged = g_registry->dir() / "damaged-registry";
    const std::string garbage = "this is not a registry\n\x01\x02";
    std::ofstream(damaged, std::ios::binary) << garbage;
    // Copied to a string because the pointer from getenv may not survive the next setenv.
    const std::string saved = getenv("KVO_REGISTRY");
    setenv("KVO_REGISTRY", damaged.c_str(), 1);
    // Any non-null start value will do; the variable's own address is at hand.
    void* out = &out;
    const HRESULT create = CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, IID_IUnknown, &out);
    void* classObject = &classObject;
    const HRESULT get = CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, &classObject);
    // Both results are kept in variables and the path is restored before anything is checked, so
    // no expectation runs against the damaged file.
    setenv("KVO_REGISTRY", saved.c_str(), 1);
    EXPECT_HR(REGDB_E_READREGDB, create);
    EXPECT_EQ(out, nullptr);
    EXPECT_HR(REGDB_E_READREGDB, get);
    EXPECT_EQ(classObject, nullptr);
    std::ifstream in(damaged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    // Works as soon as the path is back, so the read error was not remembered.
    EXPECT_EQ(Greeting(CreateGreeter().get()), kTestGreeting);
}

TEST_F(Activation, ClassObjectComesFromTheModule) {
    kvo::ComPtr<IClassFactory> factory;
    ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, factory.put_void()));
    kvo::ComPtr<ITestGreeter> greeter;
    ASSERT_HR(S_OK, factory->CreateInstance(nullptr, ITestGreeter::iid, greeter.put_void()));
    EXPECT_EQ(Greeting(greeter.get()), kTestGreeting);
    void* out = nullptr;
    // The class object does not implement the greeter's interface. The request applies to the
    // class object itself, not to the objects it creates.
    EXPECT_HR(E_NOINTERFACE, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, ITestGreeter::iid, &out));
    EXPECT_EQ(out, nullptr);
}

TEST_F(Activation, RegisteredClassObjectTakesPrecedenceUntilRevoked) {
    // Declared before the smart pointers below, so the factories outlive every reference those
    // hold.
    LocalFactory first, second;
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_HR(S_OK, CoRegisterClassObject(CLSID_TestGreeter, &first, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &firstCookie));
    ASSERT_HR(S_OK, CoRegisterClassObject(CLSID_TestGreeter, &second, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &secondCookie));
    EXPECT_NE(firstCookie, 0u);
    EXPECT_NE(firstCookie, secondCookie);
    // One reference is the test's own and one was taken by the registration.
    EXPECT_EQ(first.refs, 2u);

    // The latest registration answers.
    kvo::ComPtr<IUnknown> object;
    ASSERT_HR(S_OK, CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, IID_IUnknown, object.put_void()));
    EXPECT_EQ(second.created, 1);
    EXPECT_EQ(first.created, 0);
    // A registered class object answers before the registry is consulted for a server, so the
    // module is not loaded.
    EXPECT_FALSE(ModuleLoaded());

    EXPECT_HR(S_OK, CoRevokeClassObject(secondCookie));
    EXPECT_EQ(second.refs, 1u);
    // Overwrites the pointer to the object from the second factory, which releases that object.
    // With the second registration revoked, the first one answers again.
    ASSERT_HR(S_OK, CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, IID_IUnknown, object.put_void()));
    EXPECT_EQ(first.created, 1);

    kvo::ComPtr<IClassFactory> factory;
    ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, factory.put_void()));
    // The registered pointer itself is handed out, not a wrapper around it.
    EXPECT_EQ(factory.get(), &first);
    // Given up before the count is checked below; otherwise refs would be 2 after the revocation
    // instead of 1.
    factory = nullptr;

    EXPECT_HR(S_OK, CoRevokeClassObject(firstCookie));
    EXPECT_EQ(first.refs, 1u);
    // A cookie is good for one revocation.
    EXPECT_HR(CO_E_OBJNOTREG, CoRevokeClassObject(firstCookie));
    object = nullptr;
    // One object from each factory: the first went when the pointer was overwritten, the second
    // with the assignment of null just above.
    EXPECT_EQ(first.destroyed + second.destroyed, 2);

    // With both registrations gone, activation falls back to the registry and the module.
    EXPECT_EQ(Greeting(CreateGreeter().get()), kTestGreeting);
}

TEST_F(Activation, RegisterClassObjectRefusesNulls) {
    LocalFactory factory;
    // Starts non-zero so that the check for 0 shows the failed call cleared it.
    DWORD cookie = 0xDEAD;
    EXPECT_HR(E_INVALIDARG, CoRegisterClassObject(CLSID_TestGreeter, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_EQ(cookie, 0u);
    // Without a cookie the registration could not be revoked later. It is refused without keeping
    // a reference, so refs is still 1.
    EXPECT_HR(E_INVALIDARG, CoRegisterClassObject(CLSID_TestGreeter, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr));
    EXPECT_EQ(factory.refs, 1u);
}

// The platform's own classes, for the platform-class tests.
std::atomic<int> g_platformCreated{0};
// Global because the creation function receives no context of its own. The counts run on from test
// to test, so tests compare them with a value read beforehand.
int g_platformDestroyed = 0;

HRESULT CreatePlatformObject(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    // Refuses before counting and without touching *ppv. PlatformClassFactorySlots still expects a
    // null pointer after this refusal, so the class object that calls this has to clear it.
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    ++g_platformCreated;
    Counted* object = new Counted(&g_platformDestroyed);
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

constexpr CLSID kPlatformClass = MakeGuid("{64D2CABB-CD36-4D6D-AB6E-6EC96FFEE1E7}");

TEST_F(Activation, PlatformClassesComeFirst) {
    // The tests do not undo this registration. PlatformClassFactorySlots registers the same class
    // again and expects S_OK, so repeating it must be allowed.
    ASSERT_HR(S_OK, KvoRegisterPlatformClass(kPlatformClass, CreatePlatformObject));
    LocalFactory shadowed;
    DWORD cookie = 0;
    // The same class is now in both tables. The checks below require the platform's creation
    // function to run and the local factory to stay unused.
    ASSERT_HR(S_OK, CoRegisterClassObject(kPlatformClass, &shadowed, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    const int before = g_platformCreated;
    kvo::ComPtr<IUnknown> object;
    ASSERT_HR(S_OK, CoCreateInstance(kPlatformClass, nullptr, 0x17, IID_IUnknown, object.put_void()));
    EXPECT_EQ(g_platformCreated, before + 1);
    EXPECT_EQ(shadowed.created, 0);
    void* out = nullptr;
    // Passing an outer object asks for aggregation. The refusal of CreatePlatformObject has to
    // reach the caller unchanged.
    EXPECT_HR(CLASS_E_NOAGGREGATION, CoCreateInstance(kPlatformClass, object.get(), 0x17, IID_IUnknown, &out));
    // Revoked while the factory still exists, because the registration holds a pointer to this
    // local variable.
    EXPECT_HR(S_OK, CoRevokeClassObject(cookie));
    EXPECT_HR(E_INVALIDARG, KvoRegisterPlatformClass(kPlatformClass, nullptr));
}

// The class object a platform class hands out, called by vtable slot.
TEST_F(Activation, PlatformClassFactorySlots) {
    ASSERT_HR(S_OK, KvoRegisterPlatformClass(kPlatformClass, CreatePlatformObject));
    // A raw pointer, because the reference counts are followed exactly below.
    IClassFactory* factory = nullptr;
    ASSERT_HR(S_OK, CoGetClassObject(kPlatformClass, 0x17, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    // A COM object begins with a pointer to its table of functions. Calling by index checks the
    // binary order callers rely on: QueryInterface, AddRef, Release, CreateInstance, LockServer. A
    // reordered declaration would still compile but fail here.
    void** vtable = *reinterpret_cast<void***>(factory);

    using QueryInterfaceFn = HRESULT (*)(IClassFactory*, REFIID, void**);
    using AddRefFn = ULONG (*)(IClassFactory*);
    using ReleaseFn = ULONG (*)(IClassFactory*);
    using CreateInstanceFn = HRESULT (*)(IClassFactory*, IUnknown*, REFIID, void**);
    using LockServerFn = HRESULT (*)(IClassFactory*, BOOL);

    IUnknown* identity = nullptr;
    ASSERT_HR(S_OK, reinterpret_cast<QueryInterfaceFn>(vtable[0])(factory, IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(identity, static_cast<IUnknown*>(factory));
    // CoGetClassObject gave one reference and QueryInterface a second, so AddRef returns 3 and
    // Release then returns 2. Releasing identity leaves 1.
    EXPECT_EQ(reinterpret_cast<AddRefFn>(vtable[1])(factory), 3u);
    EXPECT_EQ(reinterpret_cast<ReleaseFn>(vtable[2])(factory), 2u);
    identity->Release();

    const int before = g_platformCreated;
    IUnknown* object = nullptr;
    ASSERT_HR(S_OK, reinterpret_cast<CreateInstanceFn>(vtable[3])(factory, nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(g_platformCreated, before + 1);
    ASSERT_NE(object, nullptr);
    const int destroyedBefore = g_platformDestroyed;
    // This is the object's only reference, so the destroyed count must rise by one at once.
    object->Release();
    EXPECT_EQ(g_platformDestroyed, destroyedBefore + 1);
    void* none = &object;
    // The factory serves as the outer object merely because it is a non-null IUnknown at hand.
    EXPECT_HR(CLASS_E_NOAGGREGATION, reinterpret_cast<CreateInstanceFn>(vtable[3])(factory, factory, IID_IUnknown, &none));
    EXPECT_EQ(none, nullptr);
    EXPECT_HR(S_OK, reinterpret_cast<LockServerFn>(vtable[4])(factory, TRUE));
    EXPECT_HR(S_OK, reinterpret_cast<LockServerFn>(vtable[4])(factory, FALSE));
    // Drops the last reference. A result of 0 shows that neither the platform, the created object
    // nor the balanced LockServer calls kept one.
    EXPECT_EQ(reinterpret_cast<ReleaseFn>(vtable[2])(factory), 0u);
}

TEST_F(Activation, FreeUnusedLibrariesWaitsForTheModulesConsent) {
    // Three things keep a module loaded: a live object, a held class object and a server lock.
    // Each is acquired before the previous one is dropped, so each unload pass meets exactly one
    // of them.
    kvo::ComPtr<ITestGreeter> greeter = CreateGreeter();
    ASSERT_TRUE(greeter);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ModuleLoaded()) << "an object of the module is alive";

    kvo::ComPtr<IClassFactory> factory;
    ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, factory.put_void()));
    greeter = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ModuleLoaded()) << "a class object of the module is held";

    // The lock belongs to the module, not to this pointer, so it outlasts the release of the
    // factory.
    ASSERT_HR(S_OK, factory->LockServer(TRUE));
    factory = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ModuleLoaded()) << "the module is locked";

    // Unlocking needs a class object again. The lock has kept the module loaded, so this reaches
    // the same copy that holds the lock count.
    ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, factory.put_void()));
    ASSERT_HR(S_OK, factory->LockServer(FALSE));
    factory = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded());

    // Unloaded, the module is loaded afresh on the next activation.
    greeter = CreateGreeter();
    ASSERT_TRUE(greeter);
    EXPECT_EQ(greeter->LiveObjects(), 1);
    EXPECT_TRUE(ModuleLoaded());
}

// Activation loads a module once however often its classes are created: one
// unload then leaves nothing of it behind.
TEST_F(Activation, OneLoadPerModule) {
    {
        // The inner scope releases these pointers before the unload pass; while they live the
        // module would refuse to go.
        kvo::ComPtr<ITestGreeter> a = CreateGreeter();
        kvo::ComPtr<ITestGreeter> b = CreateGreeter();
        kvo::ComPtr<IClassFactory> factory;
        ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, factory.put_void()));
        ASSERT_TRUE(a && b);
        // Both objects are counted by one counter, so they come from the same copy of the module.
        EXPECT_EQ(a->LiveObjects(), 2);
    }
    // dlopen counts references, so loading the module anew for each activation would leave it in
    // the process after a single dlclose.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded());
}

TEST_F(Activation, ClassCreateFaultFailsExactlyTheArmedCall) {
    // Calls are counted from the moment of arming, starting at 1. The first succeeds, the second
    // fails and the third succeeds again.
    KvoFaultArm(KVO_FAULT_CLASS_CREATE, 2);
    kvo::ComPtr<ITestGreeter> first;
    EXPECT_HR(S_OK, CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, ITestGreeter::iid, first.put_void()));
    kvo::ComPtr<IClassFactory> factory;
    EXPECT_HR(E_OUTOFMEMORY, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, factory.put_void()));
    EXPECT_FALSE(factory);
    kvo::ComPtr<ITestGreeter> third;
    EXPECT_HR(S_OK, CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, ITestGreeter::iid, third.put_void()));
    // Three activation calls give a count of 3, so CoCreateInstance counts once even though it
    // needs a class object too. Both values are read before disarming.
    EXPECT_EQ(KvoFaultCallCount(), 3u);
    EXPECT_TRUE(KvoFaultFired());
    KvoFaultDisarm();

    // The first round hit CoGetClassObject; this one makes CoCreateInstance the call that fails.
    KvoFaultArm(KVO_FAULT_CLASS_CREATE, 1);
    kvo::ComPtr<ITestGreeter> failed;
    EXPECT_HR(E_OUTOFMEMORY, CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, ITestGreeter::iid, failed.put_void()));
    KvoFaultDisarm();
    EXPECT_FALSE(failed);
}

// A module that failed to load once is not remembered as failed.
TEST_F(Activation, ModuleLoadFaultIsNotCached) {
    // The fault sits in loading, so it could not fire if the module were already in the process.
    ASSERT_FALSE(ModuleLoaded());
    KvoFaultArm(KVO_FAULT_MODULE_LOAD, 1);
    kvo::ComPtr<ITestGreeter> greeter;
    const HRESULT hr = CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, ITestGreeter::iid, greeter.put_void());
    // Disarmed before the checks, so that the activation at the end of the test loads normally.
    KvoFaultDisarm();
    EXPECT_HR(CO_E_ERRORINDLL, hr);
    EXPECT_FALSE(greeter);
    EXPECT_FALSE(ModuleLoaded());
    EXPECT_EQ(Greeting(CreateGreeter().get()), kTestGreeting);
}

// Activations race each other and the module table's unload pass. The
// module stays locked meanwhile: an object's last Release still runs module
// code after the count it reports has dropped, so an unload racing a release
// is the module's hazard, not the table's.
TEST_F(Activation, ConcurrentActivationWhileUnloadPassesRun) {
    kvo::ComPtr<IClassFactory> lock;
    ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, lock.put_void()));
    // Holds the module for the whole race, even after this class object is released.
    ASSERT_HR(S_OK, lock->LockServer(TRUE));
    lock = nullptr;

    std::atomic<bool> stop{false};
    // Worker threads only count failures, and the main thread checks the total after joining them.
    std::atomic<int> failures{0};
    std::thread unloader([&] {
        while (!stop) CoFreeUnusedLibraries();
    });
    std::vector<std::thread> creators;
    // Six threads with 200 activations each make 1200 attempts against the running unload passes.
    for (int t = 0; t < 6; ++t) {
        creators.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                kvo::ComPtr<ITestGreeter> greeter;
                if (FAILED(CoCreateInstance(CLSID_TestGreeter, nullptr, 0x17, ITestGreeter::iid, greeter.put_void())) || !greeter) {
                    ++failures;
                    // There may be no object here, so the call to Greet must be skipped.
                    continue;
                }
                kvo::Bstr text;
                if (FAILED(greeter->Greet(text.put())) || text.view() != kTestGreeting) ++failures;
            }
        });
    }
    // The creators are joined before stop is set, so unload passes keep running until the last
    // activation is done.
    for (std::thread& t : creators) t.join();
    stop = true;
    unloader.join();
    EXPECT_EQ(failures, 0);
    // The lock must have held against every unload pass.
    EXPECT_TRUE(ModuleLoaded());

    // Undoes the lock so that TearDown can unload the module. The class object pointer itself goes
    // at the end of the test body, before TearDown runs.
    ASSERT_HR(S_OK, CoGetClassObject(CLSID_TestGreeter, 0x17, nullptr, IID_IClassFactory, lock.put_void()));
    ASSERT_HR(S_OK, lock->LockServer(FALSE));
}

}  // namespace
