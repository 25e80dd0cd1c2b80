// Modules: loading by path, exports, own file names with the Windows
// truncation result, the module that holds an address, and load failures.
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>
#include <win/faults.h>
#include <win/kernel.h>

#include "TestSupport.h"

using kvotest::W;

namespace {

// Loads a small test module through the Win32-style loader calls, calls its exports and checks the
// names, handles and errors that come back. Loads are counted per process, so each test has to
// free what it loaded; the test that expects the module to be gone after one FreeLibrary depends
// on that. ExecutablePath asks the system for the program's own path and serves as the yardstick
// for GetModuleFileNameW.
const std::string kModulePath = std::string(KVO_BIN_DIR) + "/KvoKernelTestModule.so";

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length; a
    // failure gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::u16string ModuleName(HMODULE h) {
    WCHAR buf[1024];
    const DWORD n = GetModuleFileNameW(h, buf, 1024);
    return std::u16string(buf, n);
}

TEST(Modules, LoadLookUpCallAndName) {
    HMODULE h = LoadLibraryExW(W(kModulePath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(h, nullptr) << GetLastError();
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "KvoTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    char resolved[PATH_MAX];
    ASSERT_NE(realpath(kModulePath.c_str(), resolved), nullptr);
    const std::u16string name = ModuleName(h);
    // The name may be the path as given or with its links resolved; both count as right.
    EXPECT_TRUE(name == W(kModulePath) || name == W(resolved)) << kvotest::N(name);

    auto address = reinterpret_cast<const void* (*)()>(GetProcAddress(h, "KvoTestModuleAddress"));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(KvoModuleFromAddress(address()), h);
    // A function of this test program lies in the main executable, whose handle is what
    // GetModuleHandleW returns for null.
    EXPECT_EQ(KvoModuleFromAddress(reinterpret_cast<const void*>(&ExecutablePath)), GetModuleHandleW(nullptr));

    // A second load counts a reference: the module stays until both are freed.
    HMODULE again = LoadLibraryW(W(kModulePath).c_str());
    EXPECT_EQ(again, h);
    EXPECT_TRUE(FreeLibrary(again));
    // Calling into the module after one of two frees shows that its code is still mapped.
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(FreeLibrary(h));
}

// A module loaded by a relative name keeps the full path it had then,
// wherever the process goes afterwards.
TEST(Modules, RelativeLoadKeepsItsFullPathAfterAChangeOfDirectory) {
    // The working directory belongs to the whole process, so it has to be put back for the tests
    // that follow.
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(KVO_BIN_DIR), 0);
    HMODULE h = LoadLibraryExW(u"./KvoKernelTestModule.so", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // From here until the return to the old directory, results are only collected. A fatal
    // assertion in between would leave the function with the process still in "/".
    const int left = chdir("/");
    const std::u16string name = h ? ModuleName(h) : u"";
    auto address = h ? reinterpret_cast<const void* (*)()>(GetProcAddress(h, "KvoTestModuleAddress")) : nullptr;
    const HMODULE found = address ? KvoModuleFromAddress(address()) : nullptr;
    ASSERT_EQ(chdir(before), 0);
    ASSERT_EQ(left, 0);
    ASSERT_NE(h, nullptr) << GetLastError();
    char dir[PATH_MAX];
    ASSERT_NE(realpath(KVO_BIN_DIR, dir), nullptr);
    // The expected directory is resolved as well, since the path recorded at load time has its
    // links resolved.
    EXPECT_EQ(kvotest::N(name), std::string(dir) + "/KvoKernelTestModule.so");
    EXPECT_EQ(found, h);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(Modules, KvoModuleFromAddressAddsNoReference) {
    HMODULE h = LoadLibraryW(W(kModulePath).c_str());
    ASSERT_NE(h, nullptr);
    auto address = reinterpret_cast<const void* (*)()>(GetProcAddress(h, "KvoTestModuleAddress"));
    // Had any of these lookups added a reference, the single FreeLibrary below would not unload
    // the module.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KvoModuleFromAddress(address()), h);
    ASSERT_TRUE(FreeLibrary(h));
    // One FreeLibrary matched the one load: the module is gone.
    EXPECT_EQ(GetModuleHandleW(W(kModulePath).c_str()), nullptr);
}

TEST(Modules, LoadFailuresSayWhy) {
    kvotest::TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "text.so", "not a module"));
    struct Case {
        const char* what;
        std::u16string path;
        DWORD error;
    };
    // Each way of failing has its own code: the text file exists but is no loadable image, and a
    // directory counts as denied access, not as a bad format.
    const Case cases[] = {
        {"missing", W(dir / "missing.so"), ERROR_MOD_NOT_FOUND},
        {"not a module", W(dir / "text.so"), ERROR_BAD_EXE_FORMAT},
        {"a directory", W(dir.path()), ERROR_ACCESS_DENIED},
        {"empty", u"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Modules, InjectedLoadFaultFailsAsAMissingModule) {
    KvoFaultArm(KVO_FAULT_MODULE_LOAD, 1);
    // The path is the valid one used elsewhere, so the failure can only come from the armed fault.
    EXPECT_EQ(LoadLibraryW(W(kModulePath).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    KvoFaultDisarm();
    HMODULE h = LoadLibraryW(W(kModulePath).c_str());
    EXPECT_NE(h, nullptr);
    FreeLibrary(h);
}

TEST(GetModuleFileName, NullIsTheExecutable) {
    EXPECT_EQ(ModuleName(nullptr), W(ExecutablePath()));
    EXPECT_EQ(ModuleName(GetModuleHandleW(nullptr)), W(ExecutablePath()));
}

// The size counts the terminating null, so a name of len characters needs len + 1. With size len,
// the call returns len but stores len - 1 characters and the null, and only
// ERROR_INSUFFICIENT_BUFFER marks the cut. With size 5 it stores 4 characters.
TEST(GetModuleFileName, TruncatesAsWindowsDoes) {
    const std::u16string full = W(ExecutablePath());
    const DWORD len = static_cast<DWORD>(full.size());
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
        std::u16string text;
    };
    const Case cases[] = {
        {len + 1, len, 0, full},
        {len, len, ERROR_INSUFFICIENT_BUFFER, full.substr(0, len - 1)},
        {5, 5, ERROR_INSUFFICIENT_BUFFER, full.substr(0, 4)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, u""},
    };
    for (const Case& c : cases) {
        // Eight spare characters behind the stated size hold a marker. It reveals writes past the
        // end, and a missing null would pull markers into the compared text.
        std::vector<WCHAR> buf(c.size + 8, u'#');
        SetLastError(0xDEAD);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), c.size), c.result) << "size " << c.size;
        EXPECT_EQ(GetLastError(), c.error) << "size " << c.size;
        EXPECT_EQ(std::u16string(buf.data()), c.text) << "size " << c.size;
        EXPECT_EQ(buf[c.size], u'#') << "size " << c.size << ": nothing beyond the buffer";
    }
    // With size 0 there is no room even for the null, so the result is 0 and the buffer must stay
    // untouched.
    WCHAR none[1] = {u'#'};
    EXPECT_EQ(GetModuleFileNameW(nullptr, none, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(none[0], u'#');
}

}  // namespace
