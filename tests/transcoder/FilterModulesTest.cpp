// The filter-module loader: where a module is looked for, how often it is
// loaded, when it is given back, and what every failure returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>
#include <win/comutil.h>
#include <win/faults.h>

#include "modules/TestFilterModule.h"
#include "support/Hresult.h"
#include "support/TestFiles.h"
#include "transcoder/FilterModules.h"

namespace kvo::test {
namespace {

namespace fs = std::filesystem;

// The directory has to be the one that holds the server module: tests load by bare name beside the
// server, then look for the result under this path.
fs::path BinDir() { return fs::path(KVO_BIN_DIR); }

// A class the test module does not serve.
constexpr CLSID kUnservedClass = MakeGuid("{3C1E5A63-8E0B-4F52-9D57-2B6A0C7D4E11}");

std::u16string Wide(const fs::path& p) { return WidePath(p); }

// GetModuleHandleW takes no reference, so asking whether a module is loaded doesn't keep it
// loaded.
bool Resident(const fs::path& module) { return GetModuleHandleW(Wide(module).c_str()) != nullptr; }

// The table of loaded modules is one global shared by all tests in the process, so the fixture
// demands that it is empty at the start and empties it at the end. A module or descriptor that a
// test leaves behind is then reported by that test, not by a later one.
class FilterModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_filterModules.Size(), 0u);
        fdsAtStart = CountOpenFds();
    }
    void TearDown() override {
        // Disarming comes first so that a test which stopped early can't pass its fault on to the
        // next. The table is freed before the two checks, because a module still loaded would fail
        // the first of them.
        KvoFaultDisarm();
        g_filterModules.FreeAll();
        EXPECT_FALSE(Resident(filter)) << "every module is freed with the table";
        EXPECT_EQ(CountOpenFds(), fdsAtStart);
    }

    HRESULT LoadBesideServer(const std::u16string& name, ComPtr<ITestPing>& out, REFCLSID clsid = CLSID_TestFilter,
                             IUnknown* outer = nullptr) {
        return LoadFilterFromModuleDirectory(ThisServerModule(), name.c_str(), clsid, outer, ITestPing::iid, out.put_void());
    }

    void SetCreateResult(const fs::path& module, HRESULT hr) {
        // The forced result is set inside the loaded module, so the module must be resident by
        // now. The ASSERT lines leave only this helper when they fail; the calling test goes on.
        HMODULE h = GetModuleHandleW(Wide(module).c_str());
        ASSERT_NE(h, nullptr);
        auto set = reinterpret_cast<TestFilterSetCreateResultFn>(GetProcAddress(h, "TestFilterSetCreateResult"));
        ASSERT_NE(set, nullptr);
        set(hr);
    }

    const fs::path filter = BinDir() / "KvoTestFilter.ax";
    const fs::path noClassObject = BinDir() / "KvoTestNoClassObject.ax";
    TempDir dir;
    int fdsAtStart = 0;
};

TEST_F(FilterModuleTest, LoadsTheModuleBesideTheServerOnceWhateverTheCurrentDirectory) {
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    ComPtr<ITestPing> first;
    ComPtr<ITestPing> second;
    // Both results are kept and asserted only after the old directory is restored. An ASSERT that
    // returned in between would leave the process in a directory that the fixture is about to
    // delete.
    const HRESULT hr1 = LoadBesideServer(u"KvoTestFilter.ax", first);
    const HRESULT hr2 = LoadBesideServer(u"KvoTestFilter.ax", second);
    fs::current_path(saved);
    ASSERT_EQ(hr1, S_OK);
    ASSERT_EQ(hr2, S_OK);
    EXPECT_EQ(first->LiveObjects(), 2);
    HMODULE h = GetModuleHandleW(Wide(filter).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(g_filterModules.Contains(h));
    EXPECT_EQ(g_filterModules.Size(), 1u);
    // The objects go before FreeAll, since their Release runs code in the module that FreeAll
    // unmaps.
    first.reset();
    second.reset();
    // One free takes the module out: the table held its only load reference.
    g_filterModules.FreeAll();
    EXPECT_FALSE(Resident(filter));
}

TEST_F(FilterModuleTest, TheGivenModulesDirectoryIsSearchedNotTheServers) {
    const fs::path other = dir.MakeDir("app");
    fs::copy_file(filter, other / "Server.ax");
    fs::copy_file(filter, other / "Fitter.ax");
    // The copy acts as the server and is loaded by the test itself, so its reference is the test's
    // to free and not the table's. As the original filter stays unloaded, the sibling can only
    // have come from the directory of the module passed in.
    HMODULE server = LoadLibraryExW(Wide(other / "Server.ax").c_str(), nullptr, 0);
    ASSERT_NE(server, nullptr);
    ComPtr<ITestPing> object;
    EXPECT_EQ(LoadFilterFromModuleDirectory(server, u"Fitter.ax", CLSID_TestFilter, nullptr, ITestPing::iid, object.put_void()), S_OK);
    EXPECT_TRUE(Resident(other / "Fitter.ax"));
    EXPECT_FALSE(Resident(filter));
    object.reset();
    FreeLibrary(server);
    g_filterModules.FreeAll();
    EXPECT_FALSE(Resident(other / "Fitter.ax"));
}

// A module that can't be loaded or lacks the entry point gives E_FAIL, while a refusal by the
// module itself keeps its own code. The second attempt in each case shows that the first left
// nothing behind: no table entry, no loaded module and the same result.
TEST_F(FilterModuleTest, ModulesThatCannotServeAFilterFailAndAreGivenBack) {
    dir.WriteText("NotAModule.ax", "this is text");
    struct Case {
        const char* what;
        fs::path path;
        CLSID clsid;
        HRESULT hr;
        bool keptLoaded;
    } cases[] = {
        {"missing", BinDir() / "NoSuchFilter.ax", CLSID_TestFilter, E_FAIL, false},
        {"not a module", dir.path() / "NotAModule.ax", CLSID_TestFilter, E_FAIL, false},
        {"directory", dir.path(), CLSID_TestFilter, E_FAIL, false},
        {"no DllGetClassObject", noClassObject, CLSID_TestFilter, E_FAIL, false},
        {"class not served", filter, kUnservedClass, CLASS_E_CLASSNOTAVAILABLE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int attempt = 0; attempt < 2; ++attempt) {
            ComPtr<ITestPing> object;
            EXPECT_EQ(HrHex(LoadFilterFromPath(Wide(c.path).c_str(), c.clsid, nullptr, ITestPing::iid, object.put_void())), HrHex(c.hr));
            EXPECT_FALSE(object);
            EXPECT_EQ(g_filterModules.Size(), 0u) << "the table is unchanged";
            EXPECT_EQ(Resident(c.path), c.keptLoaded) << "a later attempt loads it afresh";
        }
    }
}

TEST_F(FilterModuleTest, FailedCreationKeepsAModuleThatHasServedObjects) {
    ComPtr<ITestPing> alive;
    ASSERT_EQ(LoadBesideServer(u"KvoTestFilter.ax", alive), S_OK);
    // From here the module refuses creation while one of its objects lives. The load fails, yet
    // the module has to stay mapped. The second refusal comes after that object is gone and the
    // module still stays, so what counts is that it once served an object, not how many are alive
    // now.
    SetCreateResult(filter, E_ACCESSDENIED);
    ComPtr<ITestPing> refused;
    EXPECT_EQ(LoadBesideServer(u"KvoTestFilter.ax", refused), E_ACCESSDENIED);
    EXPECT_TRUE(Resident(filter)) << "freeing it would unmap the code of the living object";
    EXPECT_EQ(alive->LiveObjects(), 1);

    // The last object runs the module's code while it goes, so even a module
    // that says it could unload stays until the server unloads.
    alive.reset();
    EXPECT_EQ(LoadBesideServer(u"KvoTestFilter.ax", refused), E_ACCESSDENIED);
    EXPECT_TRUE(Resident(filter));
    EXPECT_EQ(g_filterModules.Size(), 1u);
    // The module is still loaded, so the forced refusal would outlast this step if it were not
    // taken back.
    SetCreateResult(filter, S_OK);
}

TEST_F(FilterModuleTest, ModuleThatSaysItIsInUseIsNotFreedByAFailure) {
    // An object of the module made outside the table, by a load of its own.
    HMODULE own = LoadLibraryExW(Wide(filter).c_str(), nullptr, 0);
    // This reference belongs to the test. The object is made straight through the module's class
    // factory, so the loader never learns of it and can find out only by asking the module.
    ASSERT_NE(own, nullptr);
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(own, "DllGetClassObject"));
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_TestFilter, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<ITestPing> elsewhere;
    ASSERT_EQ(factory->CreateInstance(nullptr, ITestPing::iid, elsewhere.put_void()), S_OK);
    // The factory goes first, so that the object alone keeps the module in use.
    factory.reset();

    ComPtr<ITestPing> object;
    // The load fails on the class, but the loader keeps the reference it has just taken. Once the
    // test frees its own, that one is all that holds the module in memory.
    EXPECT_EQ(LoadFilterFromPath(Wide(filter).c_str(), kUnservedClass, nullptr, ITestPing::iid, object.put_void()), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(g_filterModules.Size(), 1u) << "DllCanUnloadNow said the module is in use";
    FreeLibrary(own);
    EXPECT_TRUE(Resident(filter)) << "the table's reference now keeps the living object's code";
    EXPECT_EQ(elsewhere->LiveObjects(), 1);

    elsewhere.reset();
    // With the object gone the same failing call now frees the module, including the reference
    // kept earlier. This differs from a module that has served an object through the loader, which
    // stays even when idle.
    EXPECT_EQ(LoadFilterFromPath(Wide(filter).c_str(), kUnservedClass, nullptr, ITestPing::iid, object.put_void()), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(Resident(filter));
    EXPECT_EQ(g_filterModules.Size(), 0u);
}

TEST_F(FilterModuleTest, CreationResultsComeBackUnchanged) {
    // It lives on the stack and is never deleted, so fixed reference counts will do. A non-null
    // outer is all that is needed to make the filter refuse aggregation.
    struct Outer : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } outer;
    ComPtr<ITestPing> object;
    EXPECT_EQ(LoadBesideServer(u"KvoTestFilter.ax", object, CLSID_TestFilter, &outer), CLASS_E_NOAGGREGATION);
    EXPECT_FALSE(object);
    ComPtr<IUnknown> wrongInterface;
    // The class is served but its object lacks the requested interface. Neither this failure nor
    // the aggregation one hands out an object, so the module is unloaded at the end.
    EXPECT_EQ(LoadFilterFromPath(Wide(filter).c_str(), CLSID_TestFilter, nullptr, IID_IClassFactory, wrongInterface.put_void()),
              E_NOINTERFACE);
    EXPECT_FALSE(Resident(filter));
}

TEST_F(FilterModuleTest, PathsBeyondTheLimitFailWithoutALoad) {
    const size_t dirChars = Wide(BinDir()).size() + 1;  // with its separator
    // Keeps the unsigned subtractions below from wrapping round to a huge name length.
    ASSERT_LT(dirChars, MAX_PATH - 4);
    const HRESULT tooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // The two error codes tell a path that was tried from one that was refused. With MAX_PATH at
    // 260 and a directory of 60 characters including its separator, a name of 200 makes exactly
    // 260 and fails with E_FAIL because no such file exists; 201 makes 261 and is refused for its
    // length.
    struct Case {
        const char* what;
        size_t nameChars;
        HRESULT hr;
    } cases[] = {
        {"exactly the limit is tried", MAX_PATH - dirChars, E_FAIL},
        {"one over the limit", MAX_PATH - dirChars + 1, tooLong},
        {"far over the limit", 4000, tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<ITestPing> object;
        EXPECT_EQ(HrHex(LoadBesideServer(std::u16string(c.nameChars, u'a'), object)), HrHex(c.hr));
    }

    // A server whose own name does not fit the buffer.
    fs::path deep = dir.path();
    while (Wide(deep).size() < MAX_PATH + 20) deep /= std::string(40, 'd');
    // Each added component brings 41 characters with its separator, so a start of 60 ends at 306.
    // Components of 40 stay within the file system's limit for one name while the whole path
    // passes MAX_PATH.
    fs::create_directories(deep);
    fs::copy_file(filter, deep / "Server.ax");
    HMODULE server = LoadLibraryExW(Wide(deep / "Server.ax").c_str(), nullptr, 0);
    ASSERT_NE(server, nullptr);
    ComPtr<ITestPing> object;
    // No Fitter.ax exists there, so the length error also shows that the server's path is judged
    // before the filter is looked for.
    EXPECT_EQ(HrHex(LoadFilterFromModuleDirectory(server, u"Fitter.ax", CLSID_TestFilter, nullptr, ITestPing::iid, object.put_void())),
              HrHex(tooLong));
    FreeLibrary(server);
    EXPECT_EQ(g_filterModules.Size(), 0u);
}

TEST_F(FilterModuleTest, BadArgumentsAreAnsweredAtOnce) {
    EXPECT_EQ(LoadFilterFromPath(Wide(filter).c_str(), CLSID_TestFilter, nullptr, ITestPing::iid, nullptr), E_POINTER);
    // A non-null start value makes visible that the loader clears the output pointer when it
    // fails.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(LoadFilterFromPath(nullptr, CLSID_TestFilter, nullptr, ITestPing::iid, &object), E_INVALIDARG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(LoadFilterFromModuleDirectory(ThisServerModule(), nullptr, CLSID_TestFilter, nullptr, ITestPing::iid, &object), E_INVALIDARG);
    EXPECT_EQ(LoadFilterFromModuleDirectory(ThisServerModule(), u"KvoTestFilter.ax", CLSID_TestFilter, nullptr, ITestPing::iid, nullptr),
              E_POINTER);
    // The arguments of the next call are all valid, so its E_FAIL can come only from the armed
    // fault.
    KvoFaultArm(KVO_FAULT_MODULE_LOAD, 1);
    EXPECT_EQ(LoadFilterFromPath(Wide(filter).c_str(), CLSID_TestFilter, nullptr, ITestPing::iid, &object), E_FAIL);
    EXPECT_EQ(g_filterModules.Size(), 0u);
}

// Four threads create objects while four others ask for a class that isn't served, 1,600 loads in
// all on one path. A module unmapped too early would crash a thread or change its result. TearDown
// completes the test: a single FreeAll has to unload the module, so no load may have left an extra
// reference.
TEST_F(FilterModuleTest, ConcurrentLoadsAndFailuresShareOneModule) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                ComPtr<ITestPing> object;
                // Every other thread asks for a class the module does not serve,
                // which gives the module back while the others use it.
                const CLSID clsid = (i % 2) ? kUnservedClass : CLSID_TestFilter;
                const HRESULT hr = LoadFilterFromPath(Wide(filter).c_str(), clsid, nullptr, ITestPing::iid, object.put_void());
                // The thread still holds its own object here, so a correct count is at least 1
                // whatever the other threads do.
                if ((i % 2) ? hr != CLASS_E_CLASSNOTAVAILABLE : (hr != S_OK || object->LiveObjects() < 1)) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(g_filterModules.Size(), 1u);
}

}  // namespace
}  // namespace kvo::test
