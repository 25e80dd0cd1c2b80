// Eight processes of four threads each write 2,000 lines into one error log,
// alike or differing in environment, working directory and user.
// CI runs them repeatedly: oplogsys_stress_test --gtest_repeat=20
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <cstdio>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "support/TestFiles.h"

using namespace oplogsys_test;
namespace fs = std::filesystem;

namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
// CI repeats this suite many times under the sanitizers; KVO_STRESS_LINES
// lowers the volume of each repetition (never below what makes the 256 KiB
// log rotate), so that the repeats race the same eight writers affordably.
const int kLines = [] {
    const char* text = std::getenv("KVO_STRESS_LINES");
    int lines = text ? std::atoi(text) : 2000;
    return lines < 200 ? 200 : lines;
}();
const std::string kRule(79, '-');

struct Writer {
    int process;
    int thread;
    bool operator<(const Writer& o) const { return std::tie(process, thread) < std::tie(o.process, o.thread); }
};

struct Entry {
    Writer writer;
    int sequence;
};

struct Parsed {
    std::vector<Entry> entries;
    // Per process id of the prefix: how many headers, and whether one preceded its first line.
    std::map<std::string, int> headers;
    std::map<std::string, bool> headedBeforeFirstLine;
    std::vector<std::string> problems;
};

// Starts the writers together, process p with settings[p] when given, and waits for them.
void RunWriters(const fs::path& log, DWORD limit, bool trim, const std::vector<ChildSetting>& settings = {}) {
    int start[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const std::vector<std::string> args = {"errorlog-writer", log.string(),         std::to_string(limit), trim ? "1" : "0",
                                               std::to_string(kThreads), std::to_string(kLines), std::to_string(p)};
        children.push_back(settings.empty() ? StartHelper(args, start[0]) : StartHelperAs(args, start[0], settings[p % settings.size()]));
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) EXPECT_EQ(WaitExit(child), 0);
}

void Parse(const fs::path& path, Parsed& parsed) {
    if (!fs::exists(path)) return;
    bool unterminated = false;
    const auto lines = SplitLines(ReadText(path), &unterminated);
    if (unterminated) parsed.problems.push_back(path.filename().string() + " ends inside a line");
    const std::string program = fs::canonical(HelperPath()).string();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!HasErrorPrefix(line)) {
            parsed.problems.push_back("broken line: " + line);
            continue;
        }
        const std::string pid = line.substr(25, line.find(']', 25) - 25);
        const std::string text = WithoutErrorPrefix(line);
        int process = -1, thread = -1, sequence = -1;
        char expected[128] = "";
        if (std::sscanf(text.c_str(), "P%2d T%2d S%5d", &process, &thread, &sequence) == 3) {
            std::snprintf(expected, sizeof expected, "P%02d T%02d S%05d the quick brown fox jumps over the lazy dog", process, thread,
                          sequence);
        }
        if (text == expected) {
            parsed.entries.push_back({{process, thread}, sequence});
            parsed.headedBeforeFirstLine.emplace(pid, false);
        } else if (text == kRule && i + 2 < lines.size() && WithoutErrorPrefix(lines[i + 1]) == program &&
                   WithoutErrorPrefix(lines[i + 2]) == kRule) {
            ++parsed.headers[pid];
            parsed.headedBeforeFirstLine.emplace(pid, true);
            i += 2;
        } else if (text != kRule && text != program) {
            parsed.problems.push_back("unexpected line: " + line);
        }
    }
}

// Per writer, the sequence numbers in file order.
std::map<Writer, std::vector<int>> ByWriter(const Parsed& parsed) {
    std::map<Writer, std::vector<int>> sequences;
    for (const Entry& e : parsed.entries) sequences[e.writer].push_back(e.sequence);
    return sequences;
}

// Each writer's lines are the newest ones it wrote, consecutive and each once.
void ExpectContiguousNewest(const Parsed& parsed) {
    for (const auto& [writer, sequence] : ByWriter(parsed)) {
        ASSERT_FALSE(sequence.empty());
        EXPECT_EQ(sequence.back(), kLines - 1) << "writer P" << writer.process << " T" << writer.thread << " lost its newest lines";
        for (size_t i = 1; i < sequence.size(); ++i) {
            ASSERT_EQ(sequence[i], sequence[i - 1] + 1)
                << "writer P" << writer.process << " T" << writer.thread << ": line " << sequence[i - 1] + 1 << " missing or out of place";
        }
    }
}

std::string UniqueLogName() { return "mp" + std::to_string(getpid()) + ".log"; }

void ExpectEveryLineWholeOnceAndInOrderWithOneHeaderPerProcess(const fs::path& log) {
    Parsed parsed;
    Parse(log, parsed);
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(log.string() + ".bak"));
    ASSERT_EQ(parsed.entries.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
    const auto sequences = ByWriter(parsed);
    ASSERT_EQ(sequences.size(), static_cast<size_t>(kProcesses * kThreads));
    for (const auto& [writer, sequence] : sequences) {
        ASSERT_EQ(sequence.size(), static_cast<size_t>(kLines));
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(sequence[i], i) << "writer P" << writer.process << " T" << writer.thread;
    }
    EXPECT_EQ(parsed.headers.size(), static_cast<size_t>(kProcesses));
    for (const auto& [pid, count] : parsed.headers) EXPECT_EQ(count, 1) << "process " << pid;
    for (const auto& [pid, headed] : parsed.headedBeforeFirstLine) EXPECT_TRUE(headed) << "process " << pid << " wrote before its header";
}

}  // namespace

TEST(ErrorLogStressTest, EveryLineArrivesWholeOnceAndInOrderWithOneHeaderPerProcess) {
    kvo::test::TempDir dir;
    const auto log = dir.path() / UniqueLogName();
    RunWriters(log, 0xFFFFFFFFu, false);
    ExpectEveryLineWholeOnceAndInOrderWithOneHeaderPerProcess(log);
}

// Hosts started by a service manager and from a login shell, in other
// folders and with other temporary folders, write the same log.
TEST(ErrorLogStressTest, ProcessesThatDifferInEnvironmentAndWorkingDirectoryExcludeEachOther) {
    kvo::test::TempDir dir;
    const fs::path runtime = dir.MakeDir("runtime"), temp = dir.MakeDir("temp"), work = dir.MakeDir("work");
    const auto log = dir.path() / UniqueLogName();
    const std::vector<ChildSetting> settings = {
        {},
        {{{"XDG_RUNTIME_DIR", runtime.string()}}, {}, {}},
        {{{"XDG_RUNTIME_DIR", std::nullopt}}, {}, {}},
        {{{"TMPDIR", temp.string()}}, {}, {}},
        {{}, work, {}},
        {{{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", temp.string()}}, work, {}},
        {{{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt}}, work, {}},
        {{{"TMPDIR", work.string()}}, temp, {}},
    };
    RunWriters(log, 0xFFFFFFFFu, false, settings);
    ExpectEveryLineWholeOnceAndInOrderWithOneHeaderPerProcess(log);
}

// A shared log that two users may write, as an operator sets one up.
TEST(ErrorLogStressTest, ProcessesOfTwoUsersExcludeEachOther) {
    if (geteuid() != 0) GTEST_SKIP() << "writers of a second user need root to start them";
    constexpr uid_t kOther = 65534;
    kvo::test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // The other user's named mutexes live in a folder of its own inside the test's.
    const fs::path runtime = dir.MakeDir("runtime");
    ASSERT_EQ(chown(runtime.c_str(), kOther, kOther), 0);
    const auto log = dir.WriteText(UniqueLogName(), "");
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    const std::vector<ChildSetting> settings = {
        {},
        {{{"XDG_RUNTIME_DIR", runtime.string()}}, {}, kOther},
    };
    RunWriters(log, 0xFFFFFFFFu, false, settings);
    ExpectEveryLineWholeOnceAndInOrderWithOneHeaderPerProcess(log);
}

TEST(ErrorLogStressTest, RotationLosesNothingBetweenTheBackupAndTheNewFile) {
    kvo::test::TempDir dir;
    const auto log = dir.path() / UniqueLogName();
    const DWORD limit = 256 * 1024;
    RunWriters(log, limit, false);
    const fs::path backup = log.string() + ".bak";
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_GT(fs::file_size(backup), limit);
    if (fs::exists(log)) {
        EXPECT_LE(fs::file_size(log), limit);
    }
    Parsed parsed;
    Parse(backup, parsed);
    Parse(log, parsed);
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
    ExpectContiguousNewest(parsed);
}

TEST(ErrorLogStressTest, TrimmingKeepsTheNewestWholeLinesUnderTheLimit) {
    kvo::test::TempDir dir;
    const auto log = dir.path() / UniqueLogName();
    const DWORD limit = 16 * 1024;
    RunWriters(log, limit, true);
    EXPECT_LE(fs::file_size(log), limit);
    EXPECT_GT(fs::file_size(log), limit - 200);
    EXPECT_FALSE(fs::exists(log.string() + ".bak"));
    Parsed parsed;
    Parse(log, parsed);
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
    ExpectContiguousNewest(parsed);
}
