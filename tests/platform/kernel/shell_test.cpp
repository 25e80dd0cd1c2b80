// Shell and path helpers: directory trees, the desktop folder, path joins and
// splits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <win/shell.h>

#include "TestSupport.h"

using kvotest::TempDir;
using kvotest::W;

namespace {

// stat() follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false.
bool IsDirectory(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(SHCreateDirectoryEx, CreatesEveryMissingParent) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "file", ""));
    struct Case {
        const char* what;
        std::u16string path;
        INT result;
    };
    // The rows share one directory and run in order: "again" fails with ERROR_ALREADY_EXISTS only
    // because "nested" has made the path just before.
    const Case cases[] = {
        {"nested", W(dir / "a/b/c"), ERROR_SUCCESS},
        {"again", W(dir / "a/b/c"), ERROR_ALREADY_EXISTS},
        {"trailing separator", W(dir / "a/b/d/"), ERROR_SUCCESS},
        {"a file in the way", W(dir / "file"), ERROR_FILE_EXISTS},
        {"a file as parent", W(dir / "file/x"), ERROR_PATH_NOT_FOUND},
        {"relative", u"rel/x", ERROR_BAD_PATHNAME},
        {"empty", u"", ERROR_BAD_PATHNAME},
    };
    for (const Case& c : cases) {
        // The preset value shows that each call sets the last error itself, on success too, where
        // it must become 0.
        SetLastError(0xDEAD);
        EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path.c_str(), nullptr), c.result) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.result)) << c.what;
    }
    EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
    EXPECT_TRUE(IsDirectory(dir / "a/b/d"));
    // The relative path must be refused before anything is created in the current directory.
    EXPECT_FALSE(kvotest::Exists("rel"));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, nullptr, nullptr), static_cast<INT>(ERROR_INVALID_PARAMETER));
}

TEST(PathFileExists, SeesFilesAndDirectories) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", ""));
    EXPECT_TRUE(PathFileExistsW(W(dir / "f").c_str()));
    EXPECT_TRUE(PathFileExistsW(W(dir.path()).c_str()));
    // A path that does not exist and a null pointer both give a plain false.
    EXPECT_FALSE(PathFileExistsW(W(dir / "g").c_str()));
    EXPECT_FALSE(PathFileExistsW(nullptr));
}

TEST(PathAppend, JoinsWithOneSeparatorAndResolvesDots) {
    struct Case {
        std::u16string base, more, result;
    };
    // A ".." removes the part before it. At the root there is nothing to remove, so "/" with
    // "../.." stays "/". In a relative path it is kept: "a" with "../../b" loses "a" to the first
    // ".." and keeps the second, giving "../b".
    const Case cases[] = {
        {u"/opt/host", u"./logs", u"/opt/host/logs"},
        {u"/opt/host/", u"logs", u"/opt/host/logs"},
        {u"/opt/host", u"/logs", u"/opt/host/logs"},
        {u"/opt/host", u"../x", u"/opt/x"},
        {u"/opt/host", u"logs/", u"/opt/host/logs/"},
        {u"/", u"../..", u"/"},
        {u"/opt", u"", u"/opt"},
        {u"", u"x", u"x"},
        {u"a", u"../../b", u"../b"},
    };
    for (const Case& c : cases) {
        // The buffer starts out zeroed because copy() adds no terminator. PathAppendW gets no
        // size, so the buffer has to hold MAX_PATH characters.
        WCHAR buf[MAX_PATH] = {};
        c.base.copy(buf, c.base.size());
        ASSERT_TRUE(PathAppendW(buf, c.more.c_str())) << kvotest::N(c.base) << " + " << kvotest::N(c.more);
        EXPECT_EQ(std::u16string(buf), c.result) << kvotest::N(c.base) << " + " << kvotest::N(c.more);
    }
}

TEST(PathAppend, RefusesAResultLongerThanTheBufferAndLeavesItAlone) {
    WCHAR buf[MAX_PATH] = u"/base";
    // MAX_PATH characters leave no room for the terminator even without the base, so the join
    // cannot fit.
    const std::u16string longer(MAX_PATH, u'x');
    EXPECT_FALSE(PathAppendW(buf, longer.c_str()));
    EXPECT_EQ(std::u16string(buf), u"/base");
    EXPECT_FALSE(PathAppendW(buf, nullptr));
    EXPECT_FALSE(PathAppendW(nullptr, u"x"));
}

TEST(SplitPath, SplitsAtTheLastSeparatorAndTheLastDot) {
    struct Case {
        std::u16string path, dir, fname, ext;
    };
    // Only a dot after the last separator starts an extension: "/a.b/c" has none, while ".bashrc"
    // is all extension with an empty name. The three parts put together give the path again.
    const Case cases[] = {
        {u"/opt/host/host.exe", u"/opt/host/", u"host", u".exe"},
        {u"host", u"", u"host", u""},
        {u"/a.b/c", u"/a.b/", u"c", u""},
        {u"/x/.bashrc", u"/x/", u"", u".bashrc"},
        {u"/x/kivo.log.bak", u"/x/", u"kivo.log", u".bak"},
        {u"/x/", u"/x/", u"", u""},
        {u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        // The drive starts as "#", so finding it empty below proves that the call wrote to it.
        WCHAR drive[3] = u"#", dir[256], fname[256], ext[256];
        ASSERT_EQ(_wsplitpath_s(c.path.c_str(), drive, 3, dir, 256, fname, 256, ext, 256), 0) << kvotest::N(c.path);
        EXPECT_EQ(std::u16string(drive), u"") << kvotest::N(c.path);
        EXPECT_EQ(std::u16string(dir), c.dir) << kvotest::N(c.path);
        EXPECT_EQ(std::u16string(fname), c.fname) << kvotest::N(c.path);
        EXPECT_EQ(std::u16string(ext), c.ext) << kvotest::N(c.path);
    }
}

TEST(SplitPath, ReportsBadBuffersAndEmptiesEveryOutput) {
    WCHAR dir[4] = u"###", fname[16] = u"###", ext[8] = u"###";
    // "/long/dir/" needs 10 characters and a terminator, but dir holds 4. The name and the
    // extension would fit, yet they are emptied as well, so no caller sees half a result.
    EXPECT_EQ(_wsplitpath_s(u"/long/dir/f.txt", nullptr, 0, dir, 4, fname, 16, ext, 8), 34) << "ERANGE";
    EXPECT_EQ(dir[0], 0);
    EXPECT_EQ(fname[0], 0);
    EXPECT_EQ(ext[0], 0);
    // "/d/" and its terminator fill the 4 characters of dir exactly, so the null drive buffer with
    // size 3 is the only reason to fail.
    EXPECT_EQ(_wsplitpath_s(u"/d/f.txt", nullptr, 3, dir, 4, fname, 16, ext, 8), 22) << "EINVAL: size without buffer";
    EXPECT_EQ(_wsplitpath_s(nullptr, nullptr, 0, dir, 4, fname, 16, ext, 8), 22) << "EINVAL: no path";
    // Outputs may be left out.
    EXPECT_EQ(_wsplitpath_s(u"/d/f.txt", nullptr, 0, nullptr, 0, fname, 16, nullptr, 0), 0);
    EXPECT_EQ(std::u16string(fname), u"f");
}

TEST(SHGetSpecialFolderPath, FindsAndCreatesTheDesktop) {
    TempDir home;
    // HOME and the configuration directory point into the temporary directory, so the test neither
    // reads nor changes the desktop of the user who runs it.
    kvotest::ScopedEnv h("HOME", home.path().c_str());
    kvotest::ScopedEnv config("XDG_CONFIG_HOME", (home / "cfg").c_str());
    WCHAR path[MAX_PATH];
    {
        kvotest::ScopedEnv desk("XDG_DESKTOP_DIR", (home / "desk").c_str());
        // The call without the create flag has to come first, as the next one makes the folder.
        EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE)) << "missing and not to be created";
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOPDIRECTORY, TRUE));
        EXPECT_EQ(std::u16string(path), W(home / "desk"));
        EXPECT_TRUE(IsDirectory(home / "desk"));
    }
    kvotest::ScopedEnv noDesk("XDG_DESKTOP_DIR", nullptr);
    // With no variable and no user-dirs.dirs file yet, the result falls back to "Desktop" below
    // HOME.
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, TRUE));
    EXPECT_EQ(std::u16string(path), W(home / "Desktop"));

    // The user's own choice of folder, from the XDG user directories file.
    ASSERT_EQ(mkdir((home / "cfg").c_str(), 0700), 0);
    ASSERT_TRUE(kvotest::WriteAll(home / "cfg/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"));
    // The same call gave "Desktop" a moment ago, so the file has to be looked at again on each
    // call. The "$HOME" in its entry is replaced by the temporary home.
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, TRUE));
    EXPECT_EQ(std::u16string(path), W(home / "Schreibtisch"));

    // The create flag is set here, so the refusal is due to the folder number alone.
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x0005, TRUE)) << "other folders are not known";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
