// The file-backed registry: concurrent writers, a writer killed before its
// rename, damaged and read-only files, key name case, the value size
// protocol, deletion, enumeration and bad arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <win/registry.h>

#include "kernel/TestSupport.h"

using kvotest::TempDir;
using kvotest::W;

namespace {

// Drives the registry calls of win/registry.h against real files and checks both the returned
// codes and the bytes left on disk. The Registry fixture points KVO_REGISTRY into a temporary
// directory, so the handles, threads and child processes of a test meet in one file. Small helpers
// wrap the wide-character calls and hand back their result codes, while Key closes the handle it
// owns when its scope ends. Child processes run Writer or CrashingWriter by role name to play
// other programs that write at the same time or die midway. The last tests do without the fixture,
// because they check how the path is chosen from the environment.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Closes any handle still held before lending out the slot, so one Key can serve several calls
    // in a row. The pointer leads into this object and must not outlive it.
    HKEY* put() {
        if (h) RegCloseKey(h);
        h = nullptr;
        return &h;
    }
};

LONG Create(HKEY parent, std::u16string_view path, HKEY* out, DWORD* disposition = nullptr) {
    // A string_view need not end in NUL, but the call takes a terminated string, hence the copy.
    const std::u16string p(path);
    return RegCreateKeyExW(parent, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, out, disposition);
}

LONG CreateOnly(std::u16string_view path) {
    HKEY h = nullptr;
    const LONG r = Create(HKEY_CLASSES_ROOT, path, &h);
    // The handle is closed whenever one was given, whatever the result code says.
    if (h) RegCloseKey(h);
    return r;
}

// The default rights only allow reading; a test that writes through the handle must ask for
// KEY_ALL_ACCESS.
LONG Open(HKEY parent, std::u16string_view path, HKEY* out, REGSAM sam = KEY_READ) {
    const std::u16string p(path);
    return RegOpenKeyExW(parent, p.c_str(), 0, sam, out);
}

LONG SetString(HKEY h, const WCHAR* name, std::u16string_view value) {
    const std::u16string v(value);
    // The size is in bytes and counts the terminator: "Both" gives (4 + 1) * 2 = 10.
    return RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
}

LONG GetString(HKEY h, const WCHAR* name, std::u16string& out) {
    DWORD type = 0, size = 0;
    // The first call passes no buffer and only learns the size in bytes; the second fetches the
    // data. On failure out keeps its old content.
    LONG r = RegQueryValueExW(h, name, nullptr, &type, nullptr, &size);
    if (r) return r;
    std::u16string buf(size / sizeof(WCHAR), u'\0');
    r = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (r) return r;
    // Removes just the one stored terminator, so NULs inside the text stay visible to the caller.
    if (!buf.empty() && buf.back() == u'\0') buf.pop_back();
    out = buf;
    return ERROR_SUCCESS;
}

std::vector<std::u16string> SubKeys(HKEY h) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Goes in as the capacity and comes back as the length without the terminator, so it must
        // be set anew for each index. Names of 256 units are refused on creation, so a stored name
        // fits here with its terminator.
        DWORD cch = 256;
        const LONG r = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(r, ERROR_SUCCESS);
        // An unexpected error marks the test as failed and ends the loop, which would otherwise
        // never see ERROR_NO_MORE_ITEMS. The names found so far are returned.
        if (r) break;
        names.emplace_back(name, cch);
    }
    return names;
}

std::vector<std::string> TemporariesBeside(const std::string& path) {
    const std::string dir = path.substr(0, path.find_last_of('/'));
    // For a path ending in kvo/registry this looks in kvo for names starting with "registry.tmp.",
    // so the registry itself and its ".lock" file do not count. A directory that cannot be opened
    // gives an empty list.
    const std::string prefix = path.substr(path.find_last_of('/') + 1) + ".tmp.";
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// Each test has a registry of its own, in a directory that does not exist yet.
class Registry : public ::testing::Test {
protected:
    Registry() : file_(dir_ / "data/kvo/registry"), env_("KVO_REGISTRY", file_.c_str()) {}

    // Only useful once something has been written: before the first write there is no file, and
    // the read would fail the test.
    std::string Bytes() {
        std::string b;
        EXPECT_TRUE(kvotest::ReadAll(file_, b));
        return b;
    }

    // The order of these members matters. They are initialised as declared, file_ is built from
    // dir_ and env_ from file_. They go in reverse, so the variable is dealt with before the
    // directory object.
    TempDir dir_;
    std::string file_;
    kvotest::ScopedEnv env_;
};

// 50 keys under Writers\P<index>, each with its default value.
int Writer() {
    const std::string index = getenv("KVO_TEST_INDEX");
    for (int i = 0; i < 50; ++i) {
        HKEY h = nullptr;
        // Exit code 1 means the key could not be made, 2 that its value could not be set. Key and
        // value both carry the index, so writer 3 in round 17 stores "3-17" under P3\K17 and a
        // mix-up between writers would show.
        if (Create(HKEY_CLASSES_ROOT, W("Writers\\P" + index + "\\K" + std::to_string(i)), &h)) return 1;
        const LONG r = SetString(h, nullptr, W(index + "-" + std::to_string(i)));
        RegCloseKey(h);
        if (r) return 2;
    }
    return 0;
}
const kvotest::Role kWriter("registry-writer", Writer);

// Creates a key with the crash hook set: the process ends inside the write.
int CrashingWriter() { return CreateOnly(u"Crashed") == ERROR_SUCCESS ? 0 : 3; }
// The role ends with 0 if the key was made and 3 if it was refused; the parent expects neither,
// since the hook should end the process first.
const kvotest::Role kCrashingWriter("registry-crashing-writer", CrashingWriter);

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    ASSERT_EQ(CreateOnly(u"Before"), ERROR_SUCCESS);
    Key writers;
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"Before", writers.put()), ERROR_SUCCESS);  // this process now holds a parsed copy
    std::vector<pid_t> children;
    // All children are started before the first is waited for, so that their writes overlap. Each
    // makes 50 keys and 50 values, every one a change to the same file.
    for (int p = 0; p < 8; ++p) children.push_back(kvotest::SpawnRole("registry-writer", {{"KVO_TEST_INDEX", std::to_string(p)}}));
    for (pid_t c : children) {
        ASSERT_GT(c, 0);
        EXPECT_EQ(kvotest::WaitExit(c), 0);
    }
    int found = 0;
    for (int p = 0; p < 8; ++p) {
        for (int i = 0; i < 50; ++i) {
            Key k;
            // Writer used capitals for these names, so the lookup also depends on case being
            // ignored. It also shows that this process notices changes made to the file by others
            // after it had read it.
            const std::u16string path = W("writers\\p" + std::to_string(p) + "\\k" + std::to_string(i));
            ASSERT_EQ(Open(HKEY_CLASSES_ROOT, path, k.put()), ERROR_SUCCESS) << kvotest::N(path);
            std::u16string value;
            ASSERT_EQ(GetString(k.h, nullptr, value), ERROR_SUCCESS);
            EXPECT_EQ(value, W(std::to_string(p) + "-" + std::to_string(i)));
            ++found;
        }
    }
    EXPECT_EQ(found, 400);
    Key before;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Before", before.put()), ERROR_SUCCESS);
    // Once all writers have finished, no temporary file of theirs may remain.
    EXPECT_TRUE(TemporariesBeside(file_).empty());
}

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                HKEY h = nullptr;
                // The || keeps SetString from running when the key could not be made. Failures are
                // only counted here and are judged by the main thread after the join.
                if (Create(HKEY_CLASSES_ROOT, W("Threads\\T" + std::to_string(t) + "-" + std::to_string(i)), &h) ||
                    SetString(h, u"Owner", W(std::to_string(t))))
                    failures.fetch_add(1);
                if (h) RegCloseKey(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Key k;
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"Threads", k.put()), ERROR_SUCCESS);
    // A hyphen, not a backslash, joins the two numbers, so all 4 * 25 keys from T0-0 to T3-24 lie
    // directly under Threads.
    EXPECT_EQ(SubKeys(k.h).size(), 100u);
}

TEST_F(Registry, WriterKilledBeforeItsRenameLeavesTheOldRegistryWhole) {
    ASSERT_EQ(CreateOnly(u"Kept\\Sub"), ERROR_SUCCESS);
    const std::string before = Bytes();
    // The hook variable is passed to the child alone; the writes of this process run to their end.
    const pid_t child = kvotest::SpawnRole("registry-crashing-writer", {{"KVO_REGISTRY_TEST_CRASH_BEFORE_RENAME", "1"}});
    EXPECT_EQ(kvotest::WaitExit(child), 86) << "the writer did not stop at the hook";
    // The new content had only reached the temporary file, so the registry itself must match byte
    // for byte.
    EXPECT_EQ(Bytes(), before);
    // Exactly one such file shows that the child died after starting to write and not earlier.
    EXPECT_EQ(TemporariesBeside(file_).size(), 1u) << "the dead writer's temporary file";

    Key k;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Kept\\Sub", k.put()), ERROR_SUCCESS);
    // put() closes the handle of the line before, so reusing k leaks nothing.
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Crashed", k.put()), ERROR_FILE_NOT_FOUND);

    // The next write goes through and clears what the dead writer left.
    ASSERT_EQ(CreateOnly(u"After"), ERROR_SUCCESS);
    EXPECT_TRUE(TemporariesBeside(file_).empty());
    Key kept, after;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Kept\\Sub", kept.put()), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"After", after.put()), ERROR_SUCCESS);
}

TEST_F(Registry, DamagedFileFailsEveryCallAndIsLeftAsItWas) {
    {
        Key a;
        ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"A\\B", a.put()), ERROR_SUCCESS);
        ASSERT_EQ(SetString(a.h, u"Name", u"value"), ERROR_SUCCESS);
    }
    const std::string good = Bytes();
    std::string flipped = good;
    // Finds the B of the key name and swaps one letter. Length and layout stay the same, so only
    // the checksum in the trailer can give the change away.
    flipped[flipped.find("\tB") + 1] = 'C';
    std::string version = good;
    // The first match lies in the header line, right after KVO-REGISTRY, where the version stands.
    version.replace(version.find("\t1\t"), 3, "\t2\t");
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The first cut removes the newline and four of the eight checksum digits. The second ends
    // cleanly after the header and one record, so every line is whole but the trailer is missing.
    // The garbage has an explicit length because it contains NULs, and its literal is split since
    // the E of ELF would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"cut in the trailer", good.substr(0, good.size() - 5)},
        {"cut after a record", good.substr(0, good.find('\n', good.find('\n') + 1) + 1)},
        {"empty", ""},
        {"garbage", std::string("\x7F" "ELF\x02\x01\x01\0\0\0garbage\n", 19)},
        {"a name changed", flipped},
        {"another version", version},
        {"bytes after the trailer", good + "K\t1\t99\tX\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(kvotest::WriteAll(file_, c.bytes)) << c.what;
        HKEY h = nullptr;
        EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"A", &h), ERROR_REGISTRY_CORRUPT) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
        // A write must not take a damaged file for an empty registry and start afresh, which would
        // destroy whatever could still be saved by hand.
        EXPECT_EQ(Create(HKEY_CLASSES_ROOT, u"New", &h), ERROR_REGISTRY_CORRUPT) << c.what;
        EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, u"v", u"x"), ERROR_REGISTRY_CORRUPT) << c.what;
        EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"A"), ERROR_REGISTRY_CORRUPT) << c.what;
        EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr), ERROR_REGISTRY_CORRUPT) << c.what;
        WCHAR name[16];
        DWORD cch = 16;
        EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_REGISTRY_CORRUPT)
            << c.what;
        // Compared after all the calls above, so any one of them touching the file would be
        // noticed.
        EXPECT_EQ(Bytes(), c.bytes) << c.what << ": the damaged file was changed";
        EXPECT_TRUE(TemporariesBeside(file_).empty()) << c.what;
    }
    // Put back whole, it reads again.
    ASSERT_TRUE(kvotest::WriteAll(file_, good));
    Key b;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"A\\B", b.put()), ERROR_SUCCESS);
}

namespace {

// The file's trailer for a body: the record count and the CRC-32 of the body.
std::string WithTrailer(const std::string& body) {
    // CRC-32 worked out bit by bit: it starts with all bits set, shifts right through the reversed
    // polynomial, and is inverted when printed.
    uint32_t crc = 0xFFFFFFFFu;
    // Unsigned bytes matter here: as a signed char, 0xC3 would be widened with ones and spoil the
    // sum.
    for (const unsigned char b : body) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    size_t lines = 0;
    for (const char c : body) lines += c == '\n';
    char trailer[64];
    // The header line is not a record, so a body of a header and three records has four newlines
    // and gives a count of 3. The body must therefore contain at least its header line, or the
    // subtraction wraps round.
    snprintf(trailer, sizeof trailer, "END\t%zu\t%08X\n", lines - 1, crc ^ 0xFFFFFFFFu);
    return body + trailer;
}

}  // namespace

// Found by fuzzing the file reader: a name holding an escaped NUL was read,
// then listed under a name that no open could reach.
TEST_F(Registry, NamesHoldingNulReadAsDamage) {
    ASSERT_EQ(CreateOnly(u"Made"), ERROR_SUCCESS);  // makes the registry's directory
    // Count and checksum are correct in both files, so the escaped NUL is the only reason left to
    // refuse them. The first has it in a key name, the second in a value name.
    const std::string cases[] = {
        WithTrailer("KVO-REGISTRY\t1\t4\nV\tRootValue\tat the root\nK\t1\t1\tTab%00Key\nK\t2\t2\tCaf\xC3\xA9\n"),
        WithTrailer("KVO-REGISTRY\t1\t2\nK\t1\t1\tA\nV\tna%00me\tx\n"),
    };
    for (const std::string& bytes : cases) {
        ASSERT_TRUE(kvotest::WriteAll(file_, bytes));
        HKEY h = nullptr;
        // In the second file the key A itself is sound, yet the open must fail: one bad name
        // condemns the whole file. In the first there is no A, and the answer must still be damage
        // and not a missing key.
        EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"A", &h), ERROR_REGISTRY_CORRUPT);
        WCHAR name[16];
        DWORD cch = 16;
        EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(Bytes(), bytes);
    }
    // Another escaped control character in place of the NUL is sound.
    ASSERT_TRUE(kvotest::WriteAll(file_, WithTrailer("KVO-REGISTRY\t1\t2\nK\t1\t1\tA\nV\tna%01me\tx\n")));
    Key a;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"A", a.put()), ERROR_SUCCESS);
}

TEST_F(Registry, EveryCutOfTheFileIsSeenAsDamage) {
    {
        Key k;
        ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"CLSID\\{64EB2FA3-C2E6-4382-9004-96227DE58FE1}\\InprocServer32", k.put()), ERROR_SUCCESS);
        ASSERT_EQ(SetString(k.h, nullptr, u"/opt/host/KvoMp3Transcoder.so"), ERROR_SUCCESS);
        ASSERT_EQ(SetString(k.h, u"ThreadingModel", u"Both"), ERROR_SUCCESS);
    }
    const std::string good = Bytes();
    // Runs from the empty file up to one byte short of the whole, so losing just the final newline
    // must count as damage too.
    for (size_t length = 0; length < good.size(); ++length) {
        ASSERT_TRUE(kvotest::WriteAll(file_, good.substr(0, length)));
        HKEY h = nullptr;
        // Asserts, so the first cut that slips through ends the test instead of filling the log.
        ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"CLSID", &h), ERROR_REGISTRY_CORRUPT) << "cut to " << length << " bytes";
    }
}

TEST_F(Registry, ReadOnlyFileRefusesWritesAndStillReads) {
    ASSERT_EQ(CreateOnly(u"A"), ERROR_SUCCESS);
    const std::string before = Bytes();
    // A rename over the file needs write permission on the directory only, so the mode of the file
    // would not stop it by itself. The refusals below must come from a check of the file.
    ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    Key a;
    // Opening with full rights works because nothing is written yet. It also ensures that the
    // refusal of SetString below is due to the file and not to the rights of the handle.
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"A", a.put(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(CreateOnly(u"B"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetString(a.h, u"v", u"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Bytes(), before);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // Had the file been replaced, the new one could have had another mode.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(Registry, ARegistryBehindALinkIsRewrittenWhereTheLinkPointsAndAFifoIsNeverReplaced) {
    const std::string real = dir_ / "real-registry";
    // The directories are made by hand because the link must be in place before the first registry
    // write.
    ASSERT_EQ(mkdir((dir_ / "data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "data/kvo").c_str(), 0755), 0);
    // A relative link is resolved from its own directory, so from data/kvo two steps up lead to
    // the temporary directory. The target does not exist yet, and the first write has to create it
    // through the link.
    ASSERT_EQ(symlink("../../real-registry", file_.c_str()), 0);
    ASSERT_EQ(CreateOnly(u"Through the link"), ERROR_SUCCESS);
    // The first write made the target; this one has to replace a file that exists, which is where
    // a rename onto the link's own name would destroy the link.
    ASSERT_EQ(CreateOnly(u"Again"), ERROR_SUCCESS);
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    Key k;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"Through the link", k.put()), ERROR_SUCCESS);
    // Both directories are searched, since a temporary file might be put beside the link or beside
    // its target.
    EXPECT_TRUE(TemporariesBeside(real).empty());
    EXPECT_TRUE(TemporariesBeside(file_).empty());

    ASSERT_EQ(unlink(file_.c_str()), 0);
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    // Opening a FIFO can wait for the other end, so the call has to notice the file type and come
    // back with an error.
    EXPECT_EQ(CreateOnly(u"Into a FIFO"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

TEST_F(Registry, ReadOnlyDirectoryRefusesWrites) {
    if (geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind the superuser";
    ASSERT_EQ(CreateOnly(u"A"), ERROR_SUCCESS);
    const std::string before = Bytes();
    const std::string dir = file_.substr(0, file_.find_last_of('/'));
    // With the writers' lock file left from earlier writes, and without it.
    for (const bool lockFilePresent : {true, false}) {
        if (!lockFilePresent) {
            // Must come before the chmod below, because removing a file needs a writable
            // directory.
            ASSERT_EQ(unlink((file_ + ".lock").c_str()), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        EXPECT_EQ(CreateOnly(u"B"), ERROR_ACCESS_DENIED) << lockFilePresent;
        EXPECT_EQ(Bytes(), before) << lockFilePresent;
        // Gives the directory its write permission back, which the next round needs to remove the
        // lock file.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
}

TEST_F(Registry, KeyNamesIgnoreAsciiCaseAndKeepTheirSpelling) {
    DWORD disposition = 0;
    Key created;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}\\InprocServer32", created.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(SetString(created.h, u"ThreadingModel", u"Both"), ERROR_SUCCESS);

    Key again;
    // Besides the changed case this path ends in a backslash, and must still lead to the existing
    // key.
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"clsid\\{e82a3a7d-1d16-4699-a5ea-658b6a90305f}\\INPROCSERVER32\\", again.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    std::u16string model;
    // Value names ignore case in the same way as key names.
    EXPECT_EQ(GetString(again.h, u"threadingmodel", model), ERROR_SUCCESS);
    EXPECT_EQ(model, u"Both");
    // One entry, spelled as when it was first created: opening it in lower case neither added a
    // key nor renamed it.
    EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"CLSID"});

    // Only ASCII letters fold.
    ASSERT_EQ(CreateOnly(u"\u00C4"), ERROR_SUCCESS);
    Key lower;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"\u00E4", lower.put()), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ValueSizeProtocol) {
    Key k;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"Values", k.put()), ERROR_SUCCESS);
    ASSERT_EQ(SetString(k.h, nullptr, u"default"), ERROR_SUCCESS);
    // "default" has 7 units and a terminator, so 8 * 2 = 16 bytes.
    const DWORD size = 8 * sizeof(WCHAR);
    struct Case {
        const char* what;
        bool withBuffer;
        DWORD given;
        LONG result;
        DWORD sizeAfter;
    };
    // The size reported afterwards is 16 in every row. A buffer of 26 bytes is corrected down to
    // it, and one of 15 is refused but told what it needs. Asking without a buffer succeeds,
    // whereas a buffer of size zero counts as too small.
    const Case cases[] = {
        {"size only", false, 0, ERROR_SUCCESS, size},
        {"exact", true, size, ERROR_SUCCESS, size},
        {"larger", true, size + 10, ERROR_SUCCESS, size},
        {"one byte short", true, size - 1, ERROR_MORE_DATA, size},
        {"empty buffer", true, 0, ERROR_MORE_DATA, size},
    };
    for (const Case& c : cases) {
        BYTE buf[64];
        // A known pattern makes it visible whether a refused call wrote into the buffer.
        std::fill(std::begin(buf), std::end(buf), 0xAB);
        DWORD type = 0, cb = c.given;
        // An empty name reaches the same default value that was set through a null name above.
        EXPECT_EQ(RegQueryValueExW(k.h, u"", nullptr, &type, c.withBuffer ? buf : nullptr, &cb), c.result) << c.what;
        EXPECT_EQ(cb, c.sizeAfter) << c.what;
        EXPECT_EQ(type, REG_SZ) << c.what;
        if (c.result == ERROR_SUCCESS && c.withBuffer) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(buf)), u"default") << c.what;
        }
        if (c.result == ERROR_MORE_DATA) {
            EXPECT_EQ(buf[0], 0xAB) << c.what << ": nothing written";
        }
    }
    std::u16string v;
    EXPECT_EQ(GetString(k.h, u"missing", v), ERROR_FILE_NOT_FOUND);

    // A string given without its terminator is stored with one.
    const WCHAR raw[] = {u'a', u'b'};
    ASSERT_EQ(RegSetValueExW(k.h, u"raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), sizeof raw), ERROR_SUCCESS);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(k.h, u"raw", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    // Two units were given, 4 bytes in all; with the added terminator 6 come back.
    EXPECT_EQ(cb, 3 * sizeof(WCHAR));

    const DWORD number = 7;
    // The calls run while the array is filled. Refused are a type other than REG_SZ, a string of 3
    // bytes, which is not a whole number of units, a null pointer with a size above zero, and a
    // surrogate without its partner.
    const LONG bad[] = {
        RegSetValueExW(k.h, u"n", 0, 4 /* REG_DWORD */, reinterpret_cast<const BYTE*>(&number), sizeof number),
        RegSetValueExW(k.h, u"odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 3),
        RegSetValueExW(k.h, u"null", 0, REG_SZ, nullptr, 4),
        RegSetValueExW(k.h, u"lone", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"\xD800"), 4),
    };
    for (LONG r : bad) EXPECT_EQ(r, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetString(k.h, u"n", v), ERROR_FILE_NOT_FOUND) << "a refused value is not stored";
}

TEST_F(Registry, DeletionRulesAndDeletedHandles) {
    Key parent;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"P", parent.put()), ERROR_SUCCESS);
    // Missing keys on the way are created too, so this makes C1 as well as G.
    ASSERT_EQ(CreateOnly(u"P\\C1\\G"), ERROR_SUCCESS);
    ASSERT_EQ(CreateOnly(u"P\\C2"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(parent.h, u"v", u"x"), ERROR_SUCCESS);

    // RegDeleteKeyW removes only a key without subkeys; RegDeleteTreeW below takes the whole
    // branch.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"P"), ERROR_ACCESS_DENIED) << "it has subkeys";
    EXPECT_EQ(RegDeleteKeyW(parent.h, u"C2"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(parent.h, u"C2"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED) << "the root stays";

    Key child;
    // Opened with full rights, so that the failure to write below can only come from the deletion.
    ASSERT_EQ(Open(parent.h, u"C1", child.put(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"P\\C1"), ERROR_SUCCESS);
    // A handle whose key is gone gets an error of its own, different from the one for a name that
    // was never there.
    EXPECT_EQ(SetString(child.h, u"v", u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(SubKeys(parent.h).size(), 0u);

    // A new key of the same name is not the one the old handle named.
    ASSERT_EQ(CreateOnly(u"P\\C1"), ERROR_SUCCESS);
    std::u16string v;
    // The path P\C1 exists again, so a handle that merely remembered its path would now reach the
    // new key.
    EXPECT_EQ(GetString(child.h, u"v", v), ERROR_KEY_DELETED);
    WCHAR name[8];
    DWORD cch = 8;
    EXPECT_EQ(RegEnumKeyExW(child.h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);

    // Without a sub-key the tree empties the key and keeps it.
    EXPECT_EQ(RegDeleteTreeW(parent.h, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(parent.h).empty());
    // The values of the emptied key go along with its subkeys.
    EXPECT_EQ(GetString(parent.h, u"v", v), ERROR_FILE_NOT_FOUND);
    Key p;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"P", p.put()), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteValueW(parent.h, u"v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Nope"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EnumerationFollowsStoredOrder) {
    Key k;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"E", k.put()), ERROR_SUCCESS);
    // These names are in no alphabetical order, with or without regard to case, so a sorted list
    // would fail the comparison below.
    for (const auto* n : {u"zeta", u"Alpha", u"mid"}) {
        HKEY sub = nullptr;
        ASSERT_EQ(Create(k.h, n, &sub), ERROR_SUCCESS);
        RegCloseKey(sub);
        // Values get the same names as the subkeys, which shows that the two lists are kept apart.
        // The data equals the name, and the size check below relies on that.
        ASSERT_EQ(SetString(k.h, n, n), ERROR_SUCCESS);
    }
    EXPECT_EQ(SubKeys(k.h), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));

    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[32];
        DWORD cch = 32, type = 0, cb = 0;
        // Without a data buffer only the size is reported, so cb starts at zero for each value.
        const LONG r = RegEnumValueW(k.h, i, name, &cch, nullptr, &type, nullptr, &cb);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        // For "zeta" the name length is 4 and the data size (4 + 1) * 2 = 10 bytes.
        EXPECT_EQ(cb, (cch + 1) * sizeof(WCHAR));
        values.emplace_back(name, cch);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));

    WCHAR small[3];
    DWORD cch = 3;
    // "zeta" needs 5 units with its terminator and there are 3. The length reported back leaves
    // the terminator out, so a caller has to add one before trying again.
    EXPECT_EQ(RegEnumKeyExW(k.h, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(cch, 4u) << "the length the name needs";
}

TEST_F(Registry, OddTextSurvivesTheFile) {
    // Tabs and newlines separate fields and records in the file and % starts an escape, so all
    // three must be escaped when written. The text %41 has to come back as it is and not as the
    // letter A. The last character lies beyond 16 bits and takes two units.
    const std::u16string name = u"tab\tnew\nline %41 \u00E9\U0001F600";
    // The explicit length keeps the NUL in the middle, where a plain conversion from the literal
    // would stop.
    const std::u16string data = std::u16string(u"a\tb\r\nc%d\0e ", 12) + u"\u65E5\U0001F600";
    {
        Key k;
        ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"Odd key %2F\\" + name, k.put()), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size() * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }
    // A copy under another name is parsed afresh.
    const std::string copy = dir_ / "copy";
    ASSERT_TRUE(kvotest::WriteAll(copy, Bytes()));
    // From here on the calls use the copy, so the text compared below has been through the file
    // and does not come from what this process remembers.
    kvotest::ScopedEnv other("KVO_REGISTRY", copy.c_str());
    Key k;
    // The case differs from the creation above even in %2f, which is ordinary text in a key name
    // and folds like any other letters.
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"odd KEY %2f\\" + name, k.put()), ERROR_SUCCESS);
    DWORD cb = 256;
    WCHAR buf[128];
    ASSERT_EQ(RegQueryValueExW(k.h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
    // The data was stored without a terminator, so its 15 units come back as 16.
    EXPECT_EQ(std::u16string(buf, cb / sizeof(WCHAR)), data + u'\0');
}

TEST_F(Registry, BadArgumentsGetClearErrors) {
    // Starts out non-null, so that finding null after the calls proves that they wrote to it.
    HKEY h = reinterpret_cast<HKEY>(0x1);
    Key closed;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"Closed", closed.put()), ERROR_SUCCESS);
    HKEY stale = closed.h;
    ASSERT_EQ(RegCloseKey(closed.h), ERROR_SUCCESS);
    // Cleared by hand, or the destructor of closed would close the same handle again.
    closed.h = nullptr;
    const std::u16string tooLong(256, u'k');
    struct Case {
        const char* what;
        LONG result;
        LONG expected;
    };
    // The calls run from top to bottom while the table is built and share h; the loop below merely
    // compares the results. The stale handle is tried for use and for a second close, and neither
    // may pass as valid.
    const Case cases[] = {
        {"no out pointer", RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Closed", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
        {"missing key", Open(HKEY_CLASSES_ROOT, u"Missing\\Key", &h), ERROR_FILE_NOT_FOUND},
        {"leading separator", Open(HKEY_CLASSES_ROOT, u"\\Closed", &h), ERROR_BAD_PATHNAME},
        {"doubled separator", Create(HKEY_CLASSES_ROOT, u"A\\\\B", &h), ERROR_BAD_PATHNAME},
        {"name too long", Create(HKEY_CLASSES_ROOT, tooLong, &h), ERROR_INVALID_PARAMETER},
        {"unpaired surrogate", Create(HKEY_CLASSES_ROOT, u"x\xDFFF", &h), ERROR_INVALID_PARAMETER},
        {"null sub-key", RegCreateKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
         ERROR_INVALID_PARAMETER},
        {"closed handle", Open(stale, u"", &h), ERROR_INVALID_HANDLE},
        {"closed handle closed", RegCloseKey(stale), ERROR_INVALID_HANDLE},
        {"foreign handle", SetString(reinterpret_cast<HKEY>(0x1234), u"v", u"x"), ERROR_INVALID_HANDLE},
        {"null handle", RegDeleteKeyW(nullptr, u"x"), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(h, nullptr) << "out-pointers are nulled";
    std::vector<std::u16string> left = SubKeys(HKEY_CLASSES_ROOT);
    // The path with the doubled separator begins with a valid name, A. It must be checked as a
    // whole before anything is made, or A would remain here.
    EXPECT_EQ(left, std::vector<std::u16string>{u"Closed"}) << "no refused call created anything";

    // Keys opened for reading cannot be written through.
    Key readOnly;
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"Closed", readOnly.put(), KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(SetString(readOnly.h, u"v", u"x"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // Creating a subkey counts as writing to the parent, so the rights of the parent's handle
    // decide.
    EXPECT_EQ(Create(readOnly.h, u"Sub", &sub), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, FollowsTheFileNamedAtEachCall) {
    ASSERT_EQ(CreateOnly(u"InFirst"), ERROR_SUCCESS);
    const std::string second = dir_ / "second/registry";
    Key k;
    {
        kvotest::ScopedEnv other("KVO_REGISTRY", second.c_str());
        // The second file does not exist yet; an open then finds no key, and does not report
        // damage.
        EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"InFirst", k.put()), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(CreateOnly(u"InSecond"), ERROR_SUCCESS);
    }
    // With the scope over, the variable names the first file again, and the same process must
    // follow at once without holding on to the second.
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"InSecond", k.put()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, u"InFirst", k.put()), ERROR_SUCCESS);
    EXPECT_TRUE(kvotest::Exists(second));
}

// Which file is in use when KVO_REGISTRY names none: the user's own when it
// exists, else the machine's when that exists, else the user's to be made.
TEST(RegistryFile, TheUsersOwnBeforeTheMachinesBeforeNone) {
    TempDir dir;
    const std::string xdg = dir / "xdg", home = dir / "home";
    const std::string xdgFile = xdg + "/kvo/registry", homeFile = home + "/.local/share/kvo/registry";
    struct stat st;
    // The path of the machine's registry is fixed at build time, so the test cannot move it and
    // adapts its expectations to whether the file is there.
    const bool machine = stat(KVO_SYSTEM_REGISTRY, &st) == 0;
    // Empty when the machine has none, which is also the answer expected when there is no home
    // directory to offer a path.
    const std::string machineOr = machine ? KVO_SYSTEM_REGISTRY : "";
    struct Case {
        const char* what;
        const char* named;
        const char* xdgHome;
        const char* homeDir;
        bool xdgFileExists, homeFileExists;
        std::string expected;
    };
    // A null entry means the variable is not set, which differs from set but empty. In the row of
    // the data home without a registry the file under the home does exist, yet it is passed over:
    // once XDG_DATA_HOME is usable, the home is not consulted.
    const Case cases[] = {
        {"named", "/named/registry", xdg.c_str(), home.c_str(), true, true, "/named/registry"},
        {"named but empty", "", xdg.c_str(), home.c_str(), true, true, xdgFile},
        {"the data home's", nullptr, xdg.c_str(), home.c_str(), true, true, xdgFile},
        {"a relative data home is ignored", nullptr, "relative", home.c_str(), true, true, homeFile},
        {"the home's", nullptr, nullptr, home.c_str(), false, true, homeFile},
        {"a data home without a registry", nullptr, xdg.c_str(), home.c_str(), false, true, machine ? machineOr : xdgFile},
        {"no user registry", nullptr, nullptr, home.c_str(), false, false, machine ? machineOr : homeFile},
        {"no home at all", nullptr, nullptr, nullptr, false, false, machineOr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files made for an earlier row would change the choice in this one. Removing one that is
        // not there does no harm.
        std::remove(xdgFile.c_str());
        std::remove(homeFile.c_str());
        kvotest::ScopedEnv named("KVO_REGISTRY", c.named), data("XDG_DATA_HOME", c.xdgHome), homeEnv("HOME", c.homeDir);
        for (const auto& [wanted, file] : {std::pair{c.xdgFileExists, xdgFile}, std::pair{c.homeFileExists, homeFile}}) {
            if (!wanted) continue;
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            // A single newline is no valid registry, but the choice of the path depends only on
            // whether the file exists.
            std::ofstream(file).put('\n');
        }
        EXPECT_EQ(c.expected, KvoRegistryPath());
    }
}

// With no registry of any kind the first write makes the user's.
TEST(RegistryFile, AFirstWriteMakesTheUsersOwn) {
    struct stat st;
    // Skipped because the test must not change the registry of the machine it runs on.
    if (stat(KVO_SYSTEM_REGISTRY, &st) == 0) GTEST_SKIP() << "the machine has a registry (" KVO_SYSTEM_REGISTRY "), which a write would go to";
    TempDir dir;
    const std::string xdg = dir / "xdg";
    kvotest::ScopedEnv named("KVO_REGISTRY", nullptr), data("XDG_DATA_HOME", xdg.c_str());
    // Neither the data home nor its kvo directory exists at this point, so the write has to make
    // both.
    ASSERT_EQ(CreateOnly(u"Made"), ERROR_SUCCESS);
    EXPECT_TRUE(kvotest::Exists(xdg + "/kvo/registry"));
    // The file that was just made must also be the one chosen from now on.
    EXPECT_EQ(xdg + "/kvo/registry", KvoRegistryPath());
}

}  // namespace
