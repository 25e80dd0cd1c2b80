/*
 * Checks the error log as a file: its stamped CR LF lines, the three-line header each process adds
 * once, and what happens at the size limit, on failures and between competing writers.
 * ErrorLogSystem builds a log system on a path, WriteError adds a line, and Texts reads the result
 * back without stamps for comparison with WithHeader. A log over its limit is either moved to a
 * .bak file or trimmed from the front, as the trim flag says. Competition and failure are staged
 * with forked children, helper processes, loaded modules and injected faults.
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <win/faults.h>

#include "LogTestSupport.h"
#include "oplogsys/ErrorLogIO.h"
#include "oplogsys/SystemHelpers.h"
#include "support/TestFiles.h"

using opLogSys::COutputErrorLogIO;
using opLogSys::COutputLogSystem;
using namespace oplogsys_test;
namespace fs = std::filesystem;

namespace {

const std::string kRule(79, '-');

// A log system with the default configuration writing the given error log.
std::unique_ptr<COutputLogSystem> ErrorLogSystem(const fs::path& path, DWORD limit = 0xA00000, bool trim = false) {
    auto* info = new opLogSys::CLogSysInfo;
    auto system = std::make_unique<COutputLogSystem>(u"kivo.debug", info, kvo::test::WidePath(path).c_str(), limit, trim);
    // The caller's reference is dropped here, so the returned system lives on the reference it
    // holds itself.
    info->Release();
    return system;
}

std::vector<std::string> Texts(const fs::path& path) {
    std::vector<std::string> texts;
    for (const std::string& line : SplitLines(ReadText(path))) texts.push_back(WithoutErrorPrefix(line));
    return texts;
}

std::vector<std::string> WithHeader(std::vector<std::string> lines) {
    // The path is that of the running test program, so this describes the header of this process
    // or of a fork of it, not that of a helper.
    std::vector<std::string> all = {kRule, U8(opLogSys::Common::ExecutablePath()), kRule};
    all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

// Every line stamped and ended with CR LF, none broken.
void ExpectWholeLines(const fs::path& path) {
    bool unterminated = false;
    const auto lines = SplitLines(ReadText(path), &unterminated);
    EXPECT_FALSE(unterminated) << path << " ends inside a line";
    for (const std::string& line : lines) EXPECT_TRUE(HasErrorPrefix(line)) << "broken line: " << line;
}

// Runs body in a forked child and returns its exit status; the child never returns into the test.
template <class Body>
int InChild(Body body) {
    // Buffered output is flushed first; otherwise the child would hold a copy of it that could be
    // written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        // _exit skips destructors and exit handlers, so the child neither removes the parent's
        // temporary folder nor runs the rest of the test program.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal is reported as 128 plus its number, so SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using ModuleWrite = int (*)(const char16_t*, const char16_t*);

}  // namespace

TEST(ErrorLogTest, FirstLineOfAProcessComesAfterTheThreeLineHeader) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    auto system = ErrorLogSystem(path);
    EXPECT_EQ(system->WriteError(u"first"), 0);
    system->WriteError(u"second");
    EXPECT_EQ(Texts(path), WithHeader({"first", "second"}));
    const auto lines = SplitLines(ReadText(path));
    // The header carries the process's start time, the same on its three lines.
    EXPECT_EQ(lines[0].substr(0, 25), lines[1].substr(0, 25));
    EXPECT_EQ(lines[0].substr(0, 25), lines[2].substr(0, 25));
    char ids[40];
    // A stamp such as [2011/05/03 14:22:05.123] takes 25 characters, so index 24 is its closing
    // bracket. After it come the process id in plain hex and the thread id in eight hex digits.
    std::snprintf(ids, sizeof ids, "][%X][%08X] ", GetCurrentProcessId(), GetCurrentThreadId());
    for (const std::string& line : lines) EXPECT_EQ(line.substr(24, std::strlen(ids)), ids);
    ExpectWholeLines(path);
}

TEST(ErrorLogTest, HeaderMarkerNameIsOfOneLengthForEveryPathAndTellsPathsAndProcessesApart) {
    // The two long paths differ only in their last letter, so a name made by cutting the path
    // short would be the same for both.
    const std::u16string paths[] = {u"C:\\Host\\kivo.log", u"/opt/host/kivo.log", u"/opt/host/kivo.lo", u"",
                                    u"/" + std::u16string(4000, u'a') + u"/kivo.log", u"/" + std::u16string(4000, u'a') + u"/kivo.lob"};
    std::set<std::string> names;
    for (const std::u16string& path : paths) {
        for (const DWORD pid : {0x9C4u, 0x9C5u}) {
            const std::string name = U8(COutputLogSystem::HeaderMarkerName(pid, path));
            char head[32];
            std::snprintf(head, sizeof head, "OPLOGSYS_ERRORLOG_%08X_", pid);
            EXPECT_EQ(name.rfind(head, 0), 0u) << name;
            // The head is 27 characters, so each name comes to 59 whatever the length of the path,
            // even for the empty one.
            EXPECT_EQ(name.size(), std::strlen(head) + 32) << name;
            EXPECT_EQ(name.find_first_of("/\\:."), std::string::npos) << name;
            EXPECT_TRUE(names.insert(name).second) << "two markers share " << name;
        }
    }
    // Equal input must give an equal name, since separate log systems of one process find out
    // through it that the header is already there.
    EXPECT_EQ(COutputLogSystem::HeaderMarkerName(7, u"/a/kivo.log"), COutputLogSystem::HeaderMarkerName(7, u"/a/kivo.log"));
}

TEST(ErrorLogTest, AFolderPathLongerThanANameHasOneHeaderForAllTheLines) {
    kvo::test::TempDir dir;
    // The folder is built from parts of 60 characters, each a valid file name, until the whole
    // path is longer than a single name may be. A marker that carried the path itself could not be
    // created.
    fs::path folder = dir.path();
    while (folder.string().size() < 300) folder /= std::string(60, 'd');
    fs::create_directories(folder);
    const auto path = folder / "kivo.log";
    ASSERT_GT(kvo::test::WidePath(path).size(), 300u);
    auto system = ErrorLogSystem(path);
    for (const char16_t* text : {u"one", u"two", u"three"}) system->WriteError(text);
    ErrorLogSystem(path)->WriteError(u"from a second log system");
    EXPECT_EQ(Texts(path), WithHeader({"one", "two", "three", "from a second log system"}));
}

// A writer killed inside a line leaves its fragment; the next line starts on a line of its own.
TEST(ErrorLogTest, TheLineAfterATornTailStartsAFreshLineAndTheFragmentStays) {
    const std::string whole = "[2011/05/03 14:22:05.123][1][00000001] whole\r\n";
    // A tail counts as whole only if the file is empty or ends in CR LF. A lone CR or a lone LF is
    // torn, and a complete CR LF is inserted, so "cut\r" is followed by "\r\n" and not just by the
    // missing LF.
    const struct {
        std::string before;
        std::string inserted;
    } cases[] = {
        {"", ""},
        {whole, ""},
        {whole + "[2011/05/03 14:22:05.124][1][0000", "\r\n"},
        {whole + "[2011/05/03 14:22:05.124][1][00000001] cut\r", "\r\n"},
        {whole + "[2011/05/03 14:22:05.124][1][00000001] cut\n", "\r\n"},
        {"x", "\r\n"},
        {"\n", "\r\n"},
    };
    for (const auto& c : cases) {
        kvo::test::TempDir dir;
        const auto path = dir.WriteText("kivo.log", c.before);
        ErrorLogSystem(path)->WriteError(u"next");
        const std::string text = ReadText(path);
        ASSERT_EQ(text.substr(0, c.before.size()), c.before) << "the fragment was changed";
        EXPECT_EQ(text.substr(c.before.size(), c.inserted.size()), c.inserted);
        const std::string after = text.substr(c.before.size() + c.inserted.size());
        bool unterminated = false;
        const auto lines = SplitLines(after, &unterminated);
        EXPECT_FALSE(unterminated);
        std::vector<std::string> texts;
        for (const std::string& line : lines) texts.push_back(WithoutErrorPrefix(line));
        // The header appears although the file already had content: it depends on the process, not
        // on the file being new.
        EXPECT_EQ(texts, WithHeader({"next"})) << "after " << ::testing::PrintToString(c.before);
    }
}

// The file is appended to at the moment of each write: what another writer
// added since the open, bypassing every lock, stays whole.
TEST(ErrorLogTest, AWriterThatBypassesTheLockIsNotOverwritten) {
    kvo::test::TempDir dir;
    const auto path = dir.WriteText("kivo.log", "");
    opLogSys::Common::CRef<COutputErrorLogIO> output(new COutputErrorLogIO(kvo::test::WidePath(path), 0xA00000, false));
    // Lock also opens the file, as the next check shows, so the other writer below adds its line
    // after that open.
    output->Lock();
    ASSERT_TRUE(output->IsOpen());
    {
        std::FILE* other = std::fopen(path.c_str(), "ab");
        ASSERT_NE(other, nullptr);
        std::fputs("outside the lock\r\n", other);
        std::fclose(other);
    }
    // If the output wrote at the position it had when it was opened, 0, this line would land on
    // top of the other one.
    output->WriteLine(u"inside the lock");
    output->Unlock();
    // At this level there is neither stamp nor header, only the text and its CR LF.
    EXPECT_EQ(ReadText(path), "outside the lock\r\ninside the lock\r\n");
}

TEST(ErrorLogTest, MutexIsNamedAfterTheFileBaseName) {
    // Only the last extension goes, so relative.x.log gives relative.x, and a dot in a folder name
    // does not count. A file called .log would leave nothing, but the name must not be empty.
    EXPECT_EQ(U8(COutputErrorLogIO::MutexNameFor(u"/opt/host/kivo.log")), "kivo");
    EXPECT_EQ(U8(COutputErrorLogIO::MutexNameFor(u"/a.b/errors")), "errors");
    EXPECT_EQ(U8(COutputErrorLogIO::MutexNameFor(u"relative.x.log")), "relative.x");
    EXPECT_FALSE(COutputErrorLogIO::MutexNameFor(u"/opt/host/.log").empty());
}

TEST(ErrorLogTest, OtherModulesOfTheProcessAddNoHeader) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    const std::u16string wide = kvo::test::WidePath(path);
    // RTLD_LOCAL keeps the symbols of each module to itself, so each works with its own copy of
    // the library and of its static data. A header flag kept in such data would give one header
    // for each copy.
    void* a = dlopen((fs::path(KVO_BIN_DIR) / "oplogsys_module_a.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    void* b = dlopen((fs::path(KVO_BIN_DIR) / "oplogsys_module_b.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(a, nullptr) << dlerror();
    ASSERT_NE(b, nullptr) << dlerror();
    auto writeA = reinterpret_cast<ModuleWrite>(dlsym(a, "OplogsysModuleWriteError"));
    auto writeB = reinterpret_cast<ModuleWrite>(dlsym(b, "OplogsysModuleWriteError"));
    ASSERT_NE(writeA, nullptr);
    ASSERT_NE(writeB, nullptr);
    ASSERT_NE(writeA, writeB) << "the two modules must carry separate copies";
    writeA(wide.c_str(), u"from a");
    writeB(wide.c_str(), u"from b");
    // The test program is the third copy of the library to write to this file.
    ErrorLogSystem(path)->WriteError(u"from the test program");
    writeA(wide.c_str(), u"from a again");
    EXPECT_EQ(Texts(path), WithHeader({"from a", "from b", "from the test program", "from a again"}));
    dlclose(a);
    dlclose(b);
}

TEST(ErrorLogTest, AnotherProcessAddsItsOwnHeader) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    ErrorLogSystem(path)->WriteError(u"parent");
    ASSERT_EQ(RunHelper({"errorlog-once", path.string(), "child"}), 0);
    ErrorLogSystem(path)->WriteError(u"parent again");
    const auto texts = Texts(path);
    // The nine lines are the parent's header and line, 3 + 1, the child's header and line, 3 + 1,
    // and the parent's last line, which needs no further header.
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4), WithHeader({"parent"}));
    EXPECT_EQ(texts[4], kRule);
    EXPECT_EQ(texts[5], fs::canonical(HelperPath()).string());
    EXPECT_EQ(texts[6], kRule);
    EXPECT_EQ(texts[7], "child");
    EXPECT_EQ(texts[8], "parent again");
    const auto lines = SplitLines(ReadText(path));
    EXPECT_NE(lines[4].substr(24, 10), lines[0].substr(24, 10)) << "the child's lines carry its own process id";
}

TEST(ErrorLogTest, RotationHappensOnlyAboveTheLimitAndStartsAFileWithoutHeader) {
    for (const int delta : {0, -1}) {
        kvo::test::TempDir dir;
        const auto path = dir.path() / "kivo.log";
        const auto backup = dir.path() / "kivo.log.bak";
        ErrorLogSystem(path)->WriteError(u"line 1");
        const auto before = fs::file_size(path);
        const auto lineBytes = SplitLines(ReadText(path)).back().size() + 2;
        dir.WriteText("kivo.log.bak", "an older backup\r\n");
        // The old backup is made read-only to show that rotation replaces it all the same.
        chmod(backup.c_str(), 0444);
        auto system = ErrorLogSystem(path, static_cast<DWORD>(before + lineBytes + delta));
        system->WriteError(u"line 2");
        if (delta == 0) {
            EXPECT_EQ(fs::file_size(path), before + lineBytes) << "a file of exactly the limit is left alone";
            EXPECT_EQ(ReadText(backup), "an older backup\r\n");
            system->WriteError(u"line 3");
        }
        // The line that goes over the limit is still written, then the whole file is moved away.
        // No new file exists until the next write, and that one gets no header, since the process
        // has already written its own.
        ASSERT_FALSE(fs::exists(path)) << "delta " << delta;
        const std::vector<std::string> rotated =
            delta == 0 ? WithHeader({"line 1", "line 2", "line 3"}) : WithHeader({"line 1", "line 2"});
        EXPECT_EQ(Texts(backup), rotated) << "delta " << delta;
        system->WriteError(u"next");
        EXPECT_EQ(Texts(path), std::vector<std::string>{"next"});
    }
}

TEST(ErrorLogTest, AFailedRotationKeepsTheFileAndIsTriedAgainAtTheNextClose) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    dir.MakeDir("kivo.log.bak");
    // A folder with something in it stands where the backup should go, so the move fails. With a
    // limit of 10 bytes a rotation is due after each write.
    dir.WriteText("kivo.log.bak/occupied", "a directory that cannot be deleted");
    auto system = ErrorLogSystem(path, 10);
    system->WriteError(u"one");
    system->WriteError(u"two");
    EXPECT_EQ(Texts(path), WithHeader({"one", "two"}));
    fs::remove_all(dir.path() / "kivo.log.bak");
    system->WriteError(u"three");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Texts(dir.path() / "kivo.log.bak"), WithHeader({"one", "two", "three"}));
}

TEST(ErrorLogTest, TrimKeepsTheNewestWholeLinesThatFit) {
    // Limits 0 and 3 are too small for any line, so there the log must end up empty.
    for (const DWORD limit : {0u, 3u, 100u, 250u, 1000u}) {
        kvo::test::TempDir dir;
        const auto path = dir.path() / "kivo.log";
        auto system = ErrorLogSystem(path, limit, true);
        std::vector<std::string> written = WithHeader({});
        for (int i = 0; i < 40; ++i) {
            const std::string text = "message " + std::to_string(i);
            system->WriteError(U16(text).c_str());
            written.push_back(text);
        }
        const std::string content = ReadText(path);
        EXPECT_LE(content.size(), limit) << "limit " << limit;
        ExpectWholeLines(path);
        const auto kept = Texts(path);
        ASSERT_LE(kept.size(), written.size());
        // What is left must be the tail of everything written, header lines included, which rules
        // out gaps and changes of order.
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<ptrdiff_t>(kept.size())))
            << "limit " << limit << ": not the newest lines";
        // One line more would not have fitted.
        const size_t lineBytes = content.empty() ? 0 : content.find("\r\n") + 2;
        // An empty log has a line size of 0 and would fail the comparison, so the smallest limits
        // are left out.
        if (limit >= 100) {
            EXPECT_GT(content.size() + lineBytes, limit) << "limit " << limit;
        }
    }
}

TEST(ErrorLogTest, TrimWithoutALineEndThatLeavesEnoughEmptiesTheFile) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    // The content has no line end at which it could be cut, and the new line with its stamp is
    // longer than the limit of 20, so nothing can be kept.
    dir.WriteText("kivo.log", std::string(5000, 'x'));
    ErrorLogSystem(path, 20, true)->WriteError(u"a line longer than twenty bytes");
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(ErrorLogTest, TrimOfALargeFileKeepsItsTail) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "old line " + std::to_string(i) + "\r\n";
    dir.WriteText("kivo.log", big);
    const DWORD limit = 200 * 1024;
    ErrorLogSystem(path, limit, true)->WriteError(u"newest");
    const std::string content = ReadText(path);
    EXPECT_LE(content.size(), limit);
    // Cutting at a line start gives up at most part of one short old line, so the result stays
    // within 64 bytes of the limit.
    EXPECT_GT(content.size(), limit - 64);
    const auto texts = Texts(path);
    EXPECT_EQ(texts.back(), "newest");
    // The old lines contain no bracket, so the first "[20" is the stamp of the first new line, and
    // its position is the number of old bytes that were kept.
    const size_t oldPart = content.find("[20");
    ASSERT_NE(oldPart, std::string::npos);
    ASSERT_GT(oldPart, 0u);
    EXPECT_EQ(content.substr(0, oldPart), big.substr(big.size() - oldPart));
    EXPECT_EQ(big[big.size() - oldPart - 1], '\n') << "the kept part begins with a whole line";
}

TEST(ErrorLogTest, FailuresWhileTrimmingNeverLeaveBrokenOrDoubledLines) {
    for (const uint32_t site : {KVO_FAULT_FILE_READ, KVO_FAULT_FILE_SEEK}) {
        // Failing the first, second and so on up to the twelfth read or seek moves the failure
        // through the steps of the trimming.
        for (uint64_t nth = 1; nth <= 12; ++nth) {
            kvo::test::TempDir dir;
            const auto path = dir.path() / "kivo.log";
            auto system = ErrorLogSystem(path, 150 * 1024, true);
            std::string big;
            // The old lines carry stamps and running numbers, so that broken lines and doubled
            // ones can both be recognised.
            for (int i = 0; big.size() < 300 * 1024; ++i) big += "[2011/05/03 14:22:05.123][1][00000001] old " + std::to_string(i) + "\r\n";
            dir.WriteText("kivo.log", big);
            KvoFaultArm(site, nth);
            system->WriteError(u"during");
            KvoFaultDisarm();
            // This write runs without a fault and must bring the file under the limit again.
            // Whether the line written during the fault survives is left open.
            system->WriteError(u"after");
            ExpectWholeLines(path);
            const auto texts = Texts(path);
            std::set<std::string> seen;
            // Only the rule may occur twice, because a header has two of them.
            for (const std::string& t : texts) EXPECT_TRUE(seen.insert(t).second || t == kRule) << "doubled line " << t;
            EXPECT_EQ(texts.back(), "after");
            EXPECT_LE(fs::file_size(path), 150u * 1024);
        }
    }
}

TEST(ErrorLogTest, AMissingDirectoryLosesTheLineAndTheHeaderWaitsForTheFirstLineWritten) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "later" / "kivo.log";
    auto system = ErrorLogSystem(path);
    // WriteError returns 0 even though the line is lost; a failing log is not reported to the
    // caller.
    EXPECT_EQ(system->WriteError(u"lost"), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "later")) << "no directory is created for the error log";
    fs::create_directory(dir.path() / "later");
    system->WriteError(u"kept");
    // The failed attempt must not count as having written the header, or the first line that
    // arrives would stand without one.
    EXPECT_EQ(Texts(path), WithHeader({"kept"}));
}

TEST(ErrorLogTest, AFileThatCannotBeOpenedOnceLosesOnlyThatLine) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    auto system = ErrorLogSystem(path);
    system->WriteError(u"one");
    KvoFaultArm(KVO_FAULT_FILE_OPEN, 1);
    system->WriteError(u"lost");
    const bool fired = KvoFaultFired();
    KvoFaultDisarm();
    ASSERT_TRUE(fired);
    system->WriteError(u"three");
    // The lost line is not kept for later: the next write carries only its own text.
    EXPECT_EQ(Texts(path), WithHeader({"one", "three"}));
}

TEST(ErrorLogTest, AnUnwritableDirectoryLosesTheLinesWithoutFailingTheCaller) {
    kvo::test::TempDir dir;
    const fs::path locked = dir.MakeDir("locked");
    const auto path = locked / "kivo.log";
    // This runs in a child because giving up root cannot be undone in the process that does it.
    // The group is changed before the user, since the right to change it goes with root. Status 10
    // stands for a failed setup, 11 for a write that returned an error.
    const int status = InChild([&] {
        if (geteuid() == 0) {
            // Root writes anywhere: the writer runs as an unprivileged user instead.
            if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        } else {
            chmod(locked.c_str(), 0555);
        }
        auto system = ErrorLogSystem(path);
        for (int i = 0; i < 3; ++i)
            if (system->WriteError(u"lost") != 0) return 11;
        return 0;
    });
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST(ErrorLogTest, AFullDiskLosesOnlyTheLinesThatDoNotFit) {
    kvo::test::TempDir dir;
    const auto path = dir.path() / "kivo.log";
    constexpr rlim_t kRoom = 1500;
    const int status = InChild([&] {
        // Growing a file beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default.
        // Ignored, it leaves the write to fail with an error, much as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit tight = saved;
        // Only the soft limit is lowered, so that the process may raise it again afterwards.
        tight.rlim_cur = kRoom;
        if (setrlimit(RLIMIT_FSIZE, &tight) != 0) return 10;
        auto system = ErrorLogSystem(path);
        for (int i = 0; i < 40; ++i) system->WriteError(U16("message " + std::to_string(i)).c_str());
        if (setrlimit(RLIMIT_FSIZE, &saved) != 0) return 11;
        system->WriteError(u"room again");
        return 0;
    });
    ASSERT_EQ(status, 0);
    ExpectWholeLines(path);
    const auto texts = Texts(path);
    ASSERT_GE(texts.size(), 5u);
    std::vector<std::string> expected = WithHeader({});
    // Three header lines and the final line make up the 4. With 24 texts, messages 0 to 19 are
    // expected in sequence, so the lost ones can only be those at the end.
    for (size_t i = 0; i + 4 < texts.size(); ++i) expected.push_back("message " + std::to_string(i));
    expected.push_back("room again");
    EXPECT_EQ(texts, expected);
    EXPECT_LT(texts.size(), 3u + 40u + 1u) << "the limit never cut anything";
    // Without the last line, written once there was room again, the file must fit within the 1500
    // bytes.
    EXPECT_LE(fs::file_size(path) - (SplitLines(ReadText(path)).back().size() + 2), kRoom);
}

TEST(ErrorLogTest, AWriterKilledWhileHoldingTheLockDoesNotStopTheOthers) {
    kvo::test::TempDir dir;
    // The mutex is named after the base name of the log, so the process id in it keeps test runs
    // on one machine from sharing a lock.
    const std::string base = "killed" + std::to_string(getpid());
    const auto path = dir.path() / (base + ".log");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = StartHelper({"hold-mutex", base}, -1, ready[1]);
    // With the parent's write end closed, the read below returns 0 if the helper dies early,
    // instead of waiting for ever. The byte is the helper's sign that it is ready.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    auto system = ErrorLogSystem(path);
    std::thread waiting([&] { system->WriteError(u"waited for the holder"); });
    // The thread may or may not have reached the lock by now; in both cases its line must be
    // written.
    kill(holder, SIGKILL);
    WaitExit(holder);
    waiting.join();
    system->WriteError(u"after");
    EXPECT_EQ(Texts(path), WithHeader({"waited for the holder", "after"}));
}

// The lock is the log file's own: a writer of another user (where the test
// may start one) excludes this one while it lives and leaves nothing behind
// that stops it when killed.
TEST(ErrorLogTest, AWriterOfAnotherUserExcludesTheOthersAndItsDeathFreesTheLog) {
    kvo::test::TempDir dir;
    ChildSetting other;
    if (geteuid() == 0) {
        // The folder is opened to all users so that the helper, running as another one, can work
        // in it. Without root this part is skipped and the helper keeps the settings of the test.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        other.user = 65534;
        // Its named mutexes in a folder of its own inside the test's.
        const fs::path runtime = dir.MakeDir("runtime");
        ASSERT_EQ(chown(runtime.c_str(), *other.user, *other.user), 0);
        other.environment = {{"XDG_RUNTIME_DIR", runtime.string()}};
    }
    const auto path = dir.WriteText("kivo.log", "");
    // The mode is set explicitly because the umask may have taken write permission for others away
    // when the file was created.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = StartHelperAs({"hold-errorlog", path.string()}, -1, other, ready[1]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    auto system = ErrorLogSystem(path);
    std::atomic<bool> written{false};
    std::thread waiting([&] {
        system->WriteError(u"waited for the holder");
        written = true;
    });
    // The pause gives the thread time to reach the lock. If the thread is slower than that, the
    // check below passes without having shown anything, but it does not fail by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load()) << "written while another process held the log";
    // Not even the header may be written before the lock is held.
    EXPECT_EQ(ReadText(path), "");
    kill(holder, SIGKILL);
    WaitExit(holder);
    waiting.join();
    system->WriteError(u"after");
    EXPECT_EQ(Texts(path), WithHeader({"waited for the holder", "after"}));
}
