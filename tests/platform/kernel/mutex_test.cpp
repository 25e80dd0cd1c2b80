// Named mutexes: sections of several processes one after the other, a holder
// killed inside its section, existence across processes, threads of one
// process, abandonment and names that must stay inside the lock directory.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <win/kernel.h>

#include "TestSupport.h"

using kvotest::TempDir;
using kvotest::W;

namespace {

// The roles below run in spawned processes, so the mutex name reaches them through the environment
// that their test passes to SpawnRole.
std::u16string EnvName() { return W(getenv("KVO_TEST_MUTEX")); }

// O_APPEND puts every write at the current end of the file, so lines of several processes follow
// each other instead of overwriting. A failure ends the whole process with 90 or 91, which the
// waiting test sees as an unexpected exit status.
void Append(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) _exit(90);
    // A short write counts as a failure, so a process that carries on has written its whole line.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(91);
    close(fd);
}

// Enters the section 20 times, marking its begin and end in a shared file.
int SectionWriter() {
    // The exit status names the step that failed: 10 for creating, 11 for waiting, 12 for
    // releasing.
    HANDLE m = CreateMutexW(nullptr, FALSE, EnvName().c_str());
    if (!m) return 10;
    const std::string log = getenv("KVO_TEST_LOG");
    const std::string me = std::to_string(getpid());
    for (int i = 0; i < 20; ++i) {
        const DWORD w = WaitForSingleObject(m, INFINITE);
        // WAIT_ABANDONED ends up here as well: it would mean that another writer ended inside its
        // section.
        if (w != WAIT_OBJECT_0) return 11;
        Append(log, "B " + me + "\n");
        usleep(500);  // widens the section so that an overlap would show
        Append(log, "E " + me + "\n");
        // The release has to come after the "E" line. Released earlier, the mutex could let
        // another process write its "B" first, and the log would show an overlap that never
        // happened.
        if (!ReleaseMutex(m)) return 12;
    }
    CloseHandle(m);
    return 0;
}
// SpawnRole is given this same string, so the two must change together.
const kvotest::Role kSectionWriter("mutex-section-writer", SectionWriter);

// Takes the mutex, says so through a file and never lets go.
int Holder() {
    HANDLE m = CreateMutexW(nullptr, FALSE, EnvName().c_str());
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 20;
    // Written only once the wait has succeeded, so a test that sees the file knows that the mutex
    // is owned.
    Append(getenv("KVO_TEST_LOG"), "held\n");
    // pause() returns after a handled signal, hence the loop. The process stays until a signal
    // kills it.
    for (;;) pause();
}
const kvotest::Role kHolder("mutex-holder", Holder);

// Takes the mutex, then forks a child that inherits its descriptors and
// lives on; the holder itself never lets go.
int ForkingHolder() {
    HANDLE m = CreateMutexW(nullptr, FALSE, EnvName().c_str());
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 20;
    // The fork must follow the wait, so that the child inherits the descriptors as they are while
    // the mutex is held. The child never calls exec, so close-on-exec flags do not close them
    // either.
    const pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    // The line end tells the reader that the number is complete.
    Append(getenv("KVO_TEST_LOG"), std::to_string(child) + "\n");
    for (;;) pause();
}
const kvotest::Role kForkingHolder("mutex-forking-holder", ForkingHolder);

// Exits 0 when the name existed, 1 when it did not; holds it open until
// the stop file appears when KVO_TEST_STOP is set.
int ExistenceProbe() {
    HANDLE m = CreateMutexW(nullptr, FALSE, EnvName().c_str());
    if (!m) return 30;
    // The last error is read at once, before another call can change it. It is the only sign that
    // tells opening an existing mutex from creating a new one, as both return a handle.
    const int result = GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
    if (const char* stop = getenv("KVO_TEST_STOP")) {
        // A test that sets KVO_TEST_STOP must set KVO_TEST_LOG too. The line is written while the
        // handle is open, so the file's appearance proves that the name is being kept alive.
        Append(getenv("KVO_TEST_LOG"), "open\n");
        if (!kvotest::WaitForFile(stop)) return 31;
    }
    CloseHandle(m);
    // This is what was found on opening, not the state after the wait for the stop file.
    return result;
}
const kvotest::Role kExistenceProbe("mutex-existence-probe", ExistenceProbe);

// Closes the handle when the scope ends, also when a failed ASSERT leaves the test early. It can
// be built before the null check because the destructor skips null. A copy would close the same
// handle a second time.
struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h) CloseHandle(h);
    }
};

TEST(NamedMutexAcrossProcesses, SectionsRunOneAfterTheOther) {
    TempDir dir;
    const std::string name = kvotest::N(kvotest::UniqueName("kvo-section"));
    const kvotest::Env env = {{"KVO_TEST_MUTEX", name}, {"KVO_TEST_LOG", dir / "log"}};
    std::vector<pid_t> children;
    // All three are started before the first is waited for, so that their sections compete.
    for (int i = 0; i < 3; ++i) children.push_back(kvotest::SpawnRole("mutex-section-writer", env));
    for (pid_t c : children) {
        ASSERT_GT(c, 0);
        // Every writer must have exited before the log is read, otherwise its last lines could be
        // absent.
        EXPECT_EQ(kvotest::WaitExit(c), 0);
    }
    std::string log;
    ASSERT_TRUE(kvotest::ReadAll(dir / "log", log));
    std::istringstream lines(log);
    // "open" holds the pid whose section is under way and is empty between sections. With "B 12",
    // "B 15" the second line finds "12" still there and fails; with "B 12", "E 12", "B 15" it
    // finds nothing and passes.
    std::string line, open;
    int sections = 0;
    while (std::getline(lines, line)) {
        // substr(2) drops the letter and the blank, leaving the pid.
        if (line[0] == 'B') {
            EXPECT_TRUE(open.empty()) << "section of " << line.substr(2) << " began inside that of " << open;
            open = line.substr(2);
        } else {
            EXPECT_EQ(line.substr(2), open) << "a section ended that was not the one open";
            open.clear();
            ++sections;
        }
    }
    // 3 processes times 20 rounds. The count catches sections that went missing without any
    // overlap.
    EXPECT_EQ(sections, 60);
}

TEST(NamedMutexAcrossProcesses, KilledHolderReleasesItAsAbandoned) {
    TempDir dir;
    const std::u16string name = kvotest::UniqueName("kvo-killed");
    const pid_t holder = kvotest::SpawnRole("mutex-holder", {{"KVO_TEST_MUTEX", kvotest::N(name)}, {"KVO_TEST_LOG", dir / "held"}});
    ASSERT_GT(holder, 0);
    // Without this wait the test could take the mutex before the holder does, and the timeouts
    // below would not occur.
    ASSERT_TRUE(kvotest::WaitForFile(dir / "held"));

    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    HandleCloser closer{m};
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A limit of 0 only polls, while the 20 ms on the next line go through a wait that really runs
    // out.
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(m, 20), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_EQ(kill(holder, SIGKILL), 0);
    // WaitExit reports death by a signal as 128 plus its number, here 128 + 9 = 137. Once it
    // returns, the holder is certainly gone.
    EXPECT_EQ(kvotest::WaitExit(holder), 128 + SIGKILL);
    // The generous limit only keeps a fault from hanging the suite.
    EXPECT_EQ(WaitForSingleObject(m, 60000), static_cast<DWORD>(WAIT_ABANDONED));
    // WAIT_ABANDONED still hands over ownership, so this release must succeed.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "a release clears the abandonment";
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(NamedMutexAcrossProcesses, ForkedChildDoesNotKeepADeadHoldersLock) {
    TempDir dir;
    const std::u16string name = kvotest::UniqueName("kvo-forked");
    const pid_t holder =
        kvotest::SpawnRole("mutex-forking-holder", {{"KVO_TEST_MUTEX", kvotest::N(name)}, {"KVO_TEST_LOG", dir / "child"}});
    ASSERT_GT(holder, 0);
    // Both the holder and its child pause forever, so they have to be killed even when an ASSERT
    // returns early. The check for pid > 0 lets 0 stand for "nothing to kill" and keeps 0 and
    // negative values from kill(), which takes them for groups of processes.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } holderReaper{holder};
    ASSERT_TRUE(kvotest::WaitForFile(dir / "child"));
    // The file may exist before its line is whole: wait for the line end.
    std::string childText;
    // Up to 3000 rounds with 10 ms between them, about 30 seconds. The first round reads without
    // sleeping.
    for (int i = 0; i < 3000 && (childText.empty() || childText.back() != '\n'); ++i) {
        if (i) usleep(10000);
        kvotest::ReadAll(dir / "child", childText);
    }
    ASSERT_TRUE(!childText.empty() && childText.back() == '\n') << "the holder never named its child";
    const pid_t grandchild = static_cast<pid_t>(std::stol(childText));
    // The grandchild is not a child of this process, so it can be killed here but not waited for.
    Reaper reaper{grandchild};

    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    HandleCloser closer{m};
    // Shows that the mutex is really held before the holder is killed, so that the later result
    // can only come from its death.
    ASSERT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    kill(holder, SIGKILL);
    kvotest::WaitExit(holder);
    // After WaitExit the system may give this pid to another process, so the reaper must not
    // signal it any more.
    holderReaper.pid = 0;
    // A lock tied to the open file description, as that of flock() is, would stay held through the
    // child's inherited copy. The expected result requires that ownership ends with the holder
    // alone.
    EXPECT_EQ(WaitForSingleObject(m, 60000), static_cast<DWORD>(WAIT_ABANDONED)) << "the forked child still lives";
    ReleaseMutex(m);
}

TEST(NamedMutexAcrossProcesses, ExistsWhileAnyProcessHasItOpen) {
    TempDir dir;
    const std::u16string name = kvotest::UniqueName("kvo-exists");
    const kvotest::Env env = {{"KVO_TEST_MUTEX", kvotest::N(name)}};
    // The probe creates the name and closes it again before it exits, so it leaves nothing behind
    // for the next step.
    EXPECT_EQ(kvotest::WaitExit(kvotest::SpawnRole("mutex-existence-probe", env)), 1) << "nobody has it";

    HANDLE mine = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(mine, nullptr);
    // Creating a new name sets the last error to 0, which tells it from opening an existing one.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(kvotest::WaitExit(kvotest::SpawnRole("mutex-existence-probe", env)), 0) << "this process has it";

    // A second process keeps it open; this one closes it: it still exists.
    const pid_t keeper = kvotest::SpawnRole("mutex-existence-probe", {{"KVO_TEST_MUTEX", kvotest::N(name)},
                                                                      {"KVO_TEST_LOG", dir / "open"},
                                                                      {"KVO_TEST_STOP", dir / "stop"}});
    // The keeper must have the name open before this process closes its handle. Otherwise the name
    // could vanish in between and the keeper would create it anew.
    ASSERT_TRUE(kvotest::WaitForFile(dir / "open"));
    ASSERT_TRUE(CloseHandle(mine));
    EXPECT_EQ(kvotest::WaitExit(kvotest::SpawnRole("mutex-existence-probe", env)), 0) << "the keeper still has it";
    ASSERT_TRUE(kvotest::WriteAll(dir / "stop", ""));
    // The keeper exits with 0 because this process still had the mutex when the keeper opened it.
    EXPECT_EQ(kvotest::WaitExit(keeper), 0);
    EXPECT_EQ(kvotest::WaitExit(kvotest::SpawnRole("mutex-existence-probe", env)), 1) << "the last one closed it";
}

TEST(NamedMutex, ExistsInThisProcessUntilTheLastHandleCloses) {
    const std::u16string name = kvotest::UniqueName("kvo-local");
    // An odd value set beforehand shows that CreateMutexW itself writes the 0 checked below.
    SetLastError(0xDEAD);
    HANDLE a = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE b = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    // Names are case-sensitive, as kernel object names are.
    const std::u16string upper = W("KVO-LOCAL") + name.substr(9);
    HANDLE other = CreateMutexW(nullptr, FALSE, upper.c_str());
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(other);

    // Both handles are the same mutex.
    ASSERT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Ownership belongs to the thread and the mutex, not to the handle that was waited on, so b
    // may release what a acquired.
    EXPECT_TRUE(ReleaseMutex(b));

    CloseHandle(a);
    HANDLE c = CreateMutexW(nullptr, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "b is still open";
    CloseHandle(b);
    CloseHandle(c);
    // a, b and c are closed by now, so this call has to create the mutex afresh.
    HANDLE d = CreateMutexW(nullptr, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(d);
}

TEST(NamedMutex, OwnerMayWaitAgainAndOnlyTheOwnerReleases) {
    const std::u16string name = kvotest::UniqueName("kvo-recursive");
    // TRUE makes this thread the owner at once. Together with the wait below it owns the mutex
    // twice, so two releases succeed and the third fails.
    HANDLE m = CreateMutexW(nullptr, TRUE, name.c_str());
    HandleCloser closer{m};
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));

    // Starts as the opposite of what is expected, so the check cannot pass unless the call has
    // stored its result.
    BOOL releasedByOther = TRUE;
    DWORD otherError = 0, otherWait = 0;
    std::thread([&] {
        releasedByOther = ReleaseMutex(m);
        // The last error is kept per thread, so it has to be read in the thread that made the
        // call.
        otherError = GetLastError();
        otherWait = WaitForSingleObject(m, 10);
    }).join();
    EXPECT_FALSE(releasedByOther);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);
    EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_TRUE(ReleaseMutex(m));  // initial ownership
    EXPECT_TRUE(ReleaseMutex(m));  // the wait
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(NamedMutex, ThreadsOfOneProcessExcludeEachOther) {
    const std::u16string name = kvotest::UniqueName("kvo-threads");
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    HandleCloser closer{m};
    ASSERT_NE(m, nullptr);
    long counter = 0;  // guarded by the mutex alone
    // fetch_add returns the previous value, so anything but 0 means that another thread is in the
    // section. The plain counter is a second check, as overlapping updates could get lost.
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Each thread opens the name itself, as separate modules would.
                HANDLE own = CreateMutexW(nullptr, FALSE, name.c_str());
                WaitForSingleObject(own, INFINITE);
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                counter = counter + 1;
                inside.fetch_sub(1);
                ReleaseMutex(own);
                CloseHandle(own);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 4 threads times 500 rounds.
    EXPECT_EQ(counter, 2000);
}

TEST(NamedMutex, BlockedWaiterGetsItWhenTheOwnerReleases) {
    HANDLE m = CreateMutexW(nullptr, FALSE, kvotest::UniqueName("kvo-handover").c_str());
    HandleCloser closer{m};
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    std::atomic<bool> acquired{false};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        // The plain variable result is read only after join(), which makes this write visible to
        // the main thread.
        result = WaitForSingleObject(m, INFINITE);
        acquired = true;
        ReleaseMutex(m);
    });
    // Gives the waiter time to block. Should it start late, the check below still holds, because
    // the mutex is owned either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired.load()) << "the waiter got in while the mutex was owned";
    ASSERT_TRUE(ReleaseMutex(m));
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(NamedMutex, ThreadEndingWhileOwningAbandonsIt) {
    // Unnamed mutexes must report abandonment just as named ones do, so both go through the same
    // steps.
    for (const bool named : {true, false}) {
        const std::u16string name = named ? kvotest::UniqueName("kvo-abandon") : std::u16string();
        HANDLE m = CreateMutexW(nullptr, FALSE, named ? name.c_str() : nullptr);
        HandleCloser closer{m};
        ASSERT_NE(m, nullptr);
        // The thread ends without a release, and join() makes sure that it has ended before the
        // next wait.
        std::thread([&] { WaitForSingleObject(m, INFINITE); }).join();
        EXPECT_EQ(WaitForSingleObject(m, 60000), static_cast<DWORD>(WAIT_ABANDONED)) << (named ? "named" : "unnamed");
        EXPECT_TRUE(ReleaseMutex(m));
        // The abandonment is reported once; after a proper release the next wait is an ordinary
        // one.
        EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << (named ? "named" : "unnamed");
        EXPECT_TRUE(ReleaseMutex(m));
    }
}

TEST(NamedMutex, WaitOnWhatIsNotAMutexFails) {
    kvotest::TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", ""));
    HANDLE file = CreateFileW(W(dir / "f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HandleCloser closer{file};
    // Null, an open handle of another kind, and a number that no call in this test returned.
    const HANDLE handles[] = {nullptr, file, reinterpret_cast<HANDLE>(0x4444)};
    for (HANDLE h : handles) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ReleaseMutex(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// Collects paths relative to the first directory, so "c" inside "b" becomes "b/c". It adds to the
// set without clearing it, and a directory that cannot be opened adds nothing.
void ListTree(const std::string& dir, const std::string& prefix, std::set<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        out.insert(prefix + n);
        // Symbolic links have a type of their own, so they are listed but not followed.
        if (e->d_type == DT_DIR) ListTree(dir + "/" + n, prefix + n + "/", out);
    }
    closedir(d);
}

TEST(NamedMutexNames, UnsafeNamesStayOneFileInsideTheLockDirectory) {
    TempDir runtime;
    // Points the lock directory into the temporary one, so the tree listed below holds only what
    // this test makes.
    kvotest::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    // The 250 slashes are within the length limit for names, yet an escape of several bytes for
    // each would exceed the 255 bytes that common file systems allow for a file name.
    const std::u16string names[] = {
        u"../x", u"a/b", u"a:b\\c", u"..", u".", u"/abs", u"\u65E5\u672C", std::u16string(250, u'/'),
    };
    std::vector<HANDLE> open;
    for (const auto& n : names) {
        HANDLE m = CreateMutexW(nullptr, FALSE, n.c_str());
        ASSERT_NE(m, nullptr) << kvotest::N(n) << " " << GetLastError();
        EXPECT_EQ(GetLastError(), 0u) << kvotest::N(n) << ": every name is a mutex of its own";
        EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_TRUE(ReleaseMutex(m));
        // The handles stay open until the tree has been listed, because the last close removes the
        // file.
        open.push_back(m);
    }
    std::set<std::string> tree;
    ListTree(runtime.path(), "", tree);
    EXPECT_EQ(tree.count("kvo-locks"), 1u);
    size_t files = 0;
    for (const auto& entry : tree) {
        if (entry == "kvo-locks") continue;
        EXPECT_EQ(entry.rfind("kvo-locks/", 0), 0u) << entry << " lies outside the lock directory";
        // "kvo-locks/" is 10 characters long, so the search starts behind it and any further slash
        // means a subdirectory.
        EXPECT_EQ(entry.find('/', 10), std::string::npos) << entry << " is not directly inside it";
        ++files;
    }
    // One file for each name: two names sharing a file would make the count too small.
    EXPECT_EQ(files, std::size(names));
    struct stat st;
    ASSERT_EQ(stat((runtime / "kvo-locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (HANDLE m : open) CloseHandle(m);

    // The last close removes the lock files.
    tree.clear();
    ListTree(runtime / "kvo-locks", "", tree);
    // The message is evaluated only when the check fails, and then the set has a first element.
    EXPECT_TRUE(tree.empty()) << *tree.begin();
}

TEST(NamedMutexNames, RefusesBadNamesAndAForeignLockDirectory) {
    TempDir runtime;
    kvotest::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    // One character more than MAX_PATH.
    const std::u16string tooLong(MAX_PATH + 1, u'a');
    // A low surrogate without its high half, which is not valid UTF-16.
    const std::u16string lone = u"x\xDC00";
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, lone.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // The lock directory replaced by a link elsewhere: refused, nothing made there.
    ASSERT_EQ(mkdir((runtime / "elsewhere").c_str(), 0700), 0);
    // The link takes the place of the lock directory before the name is first used, so following
    // it would create the file in "elsewhere".
    ASSERT_EQ(symlink((runtime / "elsewhere").c_str(), (runtime / "kvo-locks").c_str()), 0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, kvotest::UniqueName("kvo-link").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::set<std::string> tree;
    ListTree(runtime / "elsewhere", "", tree);
    EXPECT_TRUE(tree.empty());
}

TEST(NamedMutexNames, UnnamedMutexesAreEachTheirOwn) {
    HANDLE a = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE b = CreateMutexW(nullptr, FALSE, u"");
    HandleCloser ca{a}, cb{b};
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The last error comes from the second call, which therefore made a new mutex and did not find
    // the first.
    EXPECT_EQ(GetLastError(), 0u);
    ASSERT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD other = 0;
    // A second thread is needed, because an owner may wait again: in this thread the wait would
    // succeed even if a and b were the same mutex.
    std::thread([&] {
        other = WaitForSingleObject(b, 0);
        if (other == WAIT_OBJECT_0) ReleaseMutex(b);
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(a));
}

}  // namespace
