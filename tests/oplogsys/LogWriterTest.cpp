/*
 * Checks the exact calls and text that the channel writer and the error writer send to their
 * output. Each test puts a CLog or CErrorLog on a fresh CRecordingIO, drives it from one thread
 * and compares the recorded calls or lines. A fixed time makes prefixes predictable. Writer and
 * output are reference counted, so the tests release both.
 */
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/Log.h"

using opLogSys::CErrorLog;
using opLogSys::CLog;
using namespace oplogsys_test;

namespace {

// The third field is the day of the week, 2 for Tuesday; the day of the month is the fourth, 3.
const SYSTEMTIME kMay3 = {2011, 5, 2, 3, 14, 22, 5, 123};

std::string Marks(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u2502";
    return s;
}

}  // namespace

TEST(LogWriterTest, ChannelLineIsPrefixThenTextThenCrLfUnderOneLock) {
    auto* io = new CRecordingIO;
    auto* log = new CLog(0xF34, io);
    EXPECT_EQ(log->WriteAt(kMay3, u"hello"), 0);
    // The id is padded to eight digits, and the prefix, text and line end are separate writes
    // between one Lock and one Unlock, which keeps other threads out of the line.
    const std::vector<std::string> expected = {"Lock", "Write:[00000F34][2011/05/03(14:22:05.123)]", "Write:hello", "Write:\r\n",
                                               "Unlock"};
    EXPECT_EQ(io->Calls(), expected);
    EXPECT_EQ(log->GetId(), 0xF34u);
    log->Release();
    io->Release();
}

TEST(LogWriterTest, IndentMarksFollowTheDepth) {
    struct Case {
        int depth;
        int marks;
    };
    // The first level draws no mark, so depth 5 gives 4 marks. The marks stop at 63 while the
    // depth goes on counting: 70 is still reported as 70.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{5, 4}, Case{64, 63}, Case{70, 63}}) {
        auto* io = new CRecordingIO;
        auto* log = new CLog(1, io);
        for (int i = 0; i < c.depth; ++i) log->Indent();
        EXPECT_EQ(log->IndentDepth(), c.depth);
        log->WriteAt(kMay3, u"x");
        EXPECT_EQ(io->Lines().at(0), "[00000001][2011/05/03(14:22:05.123)]" + Marks(c.marks) + "x") << "depth " << c.depth;
        log->Release();
        io->Release();
    }
}

TEST(LogWriterTest, UnindentStopsAtZero) {
    auto* io = new CRecordingIO;
    auto* log = new CLog(1, io);
    // At depth zero the call returns 0 and changes nothing, so the two Indents and one Unindent
    // below end at 1, not 0.
    EXPECT_EQ(log->Unindent(), 0);
    EXPECT_EQ(log->IndentDepth(), 0);
    log->Indent();
    log->Indent();
    log->Unindent();
    EXPECT_EQ(log->IndentDepth(), 1);
    log->Release();
    io->Release();
}

TEST(LogWriterTest, BlocksHoldTheOutputAndFlushOnlyAtTheOutermostEnd) {
    auto* io = new CRecordingIO;
    auto* log = new CLog(1, io);
    log->BeginBlock();
    log->BeginBlock();
    log->EndBlock();
    log->EndBlock();
    // Every BeginBlock locks and every EndBlock unlocks, but only the one that returns the depth
    // to zero flushes, and it does so before giving up the lock.
    const std::vector<std::string> expected = {"Lock", "Lock", "Unlock", "Flush", "Unlock"};
    EXPECT_EQ(io->Calls(), expected);
    EXPECT_EQ(log->BlockDepth(), 0);
    log->Release();
    io->Release();
}

TEST(LogWriterTest, AnUnbalancedEndBlockGoesBelowZeroAndStillFlushes) {
    auto* io = new CRecordingIO;
    auto* log = new CLog(1, io);
    // EndBlock unlocks without a matching BeginBlock here, and a recursive mutex may be unlocked
    // only by a thread that holds it, so the test takes the lock itself.
    io->Lock();
    log->EndBlock();
    EXPECT_EQ(log->BlockDepth(), -1);
    const std::vector<std::string> expected = {"Lock", "Flush", "Unlock"};
    EXPECT_EQ(io->Calls(), expected);
    log->Release();
    io->Release();
}

TEST(LogWriterTest, ErrorLineCarriesProcessAndThreadAndLocksFirst) {
    auto* io = new CRecordingIO;
    auto* log = new CErrorLog(io);
    log->WriteAt(kMay3, u"text");
    char expected[128];
    // The process id has no padding while the thread id is padded to eight digits, and a space
    // ends the prefix.
    std::snprintf(expected, sizeof expected, "Write:[2011/05/03 14:22:05.123][%X][%08X] ", GetCurrentProcessId(),
                  GetCurrentThreadId());
    const std::vector<std::string> calls = {"Lock", expected, "Write:text", "Write:\r\n", "Unlock"};
    EXPECT_EQ(io->Calls(), calls);
    log->Release();
    io->Release();
}

TEST(LogWriterTest, ErrorPrefixFormat) {
    EXPECT_EQ(U8(CErrorLog::FormatPrefix(kMay3, 0x9C4, 0xF34)), "[2011/05/03 14:22:05.123][9C4][00000F34] ");
}

TEST(LogWriterTest, ErrorWriterIgnoresIndentAndBlocks) {
    auto* io = new CRecordingIO;
    auto* log = new CErrorLog(io);
    // These calls return 1 whatever came before and reach the output not at all, as the empty call
    // list shows.
    EXPECT_EQ(log->Indent(), 1);
    EXPECT_EQ(log->Unindent(), 1);
    EXPECT_EQ(log->BeginBlock(), 1);
    EXPECT_EQ(log->EndBlock(), 1);
    EXPECT_EQ(log->GetId(), 0u);
    EXPECT_TRUE(io->Calls().empty());
    log->Release();
    io->Release();
}

TEST(LogWriterTest, WritersHoldAReferenceToTheirOutput) {
    auto* io = new CRecordingIO;
    auto* log = new CLog(1, io);
    EXPECT_EQ(io->Release(), 1) << "the writer holds one reference";
    log->Write(u"still alive");
    EXPECT_EQ(WithoutChannelPrefix(io->Lines().at(0)), "still alive");
    // The writer now holds the only reference. This one keeps the output alive past the writer's
    // release, so that the final Release can show a count of 0.
    io->AddRef();
    log->Release();
    EXPECT_EQ(io->Release(), 0);
}
