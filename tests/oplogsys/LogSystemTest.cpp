/*
 * Checks a log system by reading back what it wrote. Most tests build their own RecordingSystem,
 * write through its system member and compare the lines its channel recorded, usually with the
 * thread stamp stripped. The dump tests compare the framed hex listing line by line, and the tests
 * of bad memory map pages without access so that a careless read would fault. Error log output
 * goes to a file in a temporary directory instead and is read back from there.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <barrier>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/SystemHelpers.h"
#include "support/TestFiles.h"

using namespace oplogsys_test;

namespace {

std::vector<std::string> TextsOf(CRecordingIO& io) {
    std::vector<std::string> texts;
    for (const std::string& line : io.Lines()) texts.push_back(WithoutChannelPrefix(line));
    return texts;
}

// Frame marks of a dump: first line, lead of the lines between, last line. Each is one UTF-16 unit
// but three UTF-8 bytes, so column widths have to be measured after conversion.
const std::string kOpen = "\u2530";
const std::string kBar = "\u2503";
const std::string kClose = "\u2538";

}  // namespace

TEST(LogSystemTest, WriteGoesToTheSystemsChannelStampedWithTheThreadId) {
    RecordingSystem r;
    EXPECT_EQ(r.system->Write(u"one"), 0);
    const auto lines = r.Channel().Lines();
    ASSERT_EQ(lines.size(), 1u);
    char id[16];
    std::snprintf(id, sizeof id, "[%08X]", GetCurrentThreadId());
    // The stamp is ten characters long: two brackets around eight hex digits. Write runs on the
    // test's own thread, so that thread's id is expected.
    EXPECT_EQ(lines[0].substr(0, 10), id);
    EXPECT_EQ(WithoutChannelPrefix(lines[0]), "one");
}

TEST(LogSystemTest, OneOutputPerChannelAndOneWriterPerThread) {
    RecordingSystem r;
    opLogSys::ILog* first = r.system->GetLog(u"a");
    EXPECT_EQ(r.system->GetLog(u"a"), first);
    opLogSys::ILog* other = nullptr;
    // The join orders the assignment before the reads below. The pointer is only compared, never
    // used, since its thread has ended.
    std::thread([&] { other = r.system->GetLog(u"a"); }).join();
    EXPECT_NE(other, first);
    EXPECT_NE(r.system->GetLog(u"b"), first);
    // Three writers were handed out, but they share two outputs, one for "a" and one for "b".
    EXPECT_EQ(r.factory->OutputCount(), 2u);
}

TEST(LogSystemTest, PrintCutsTheFormattedTextAfter1023Characters) {
    RecordingSystem r;
    const std::u16string text(1500, u'z');
    r.system->Print(u"%s", text.c_str());
    EXPECT_EQ(TextsOf(r.Channel()).at(0), std::string(1023, 'z'));
}

TEST(LogSystemTest, FilteredWritesPassOnlyWhatTheFilterAdmits) {
    RecordingSystem r;
    // Both bounds are inclusive: levels 1 and 2 pass, 0 and 3 do not. The subject must match
    // exactly, including case.
    r.info->Filter()->AddFilter(u"S", 1, 2);
    r.system->WriteSubject(u"S", 0, u"level 0");
    r.system->WriteSubject(u"S", 1, u"level 1");
    r.system->PrintSubject(u"S", 2, u"level %d", 2);
    r.system->WriteSubject(u"s", 1, u"other case");
    r.system->WriteSubject(u"T", 1, u"other subject");
    const uint8_t byte = 0x41;
    r.system->DumpSubject(u"S", 3, u"refused", &byte, 1, 16);
    r.system->DumpSubject(u"S", 1, u"admitted", &byte, 1, 16);
    const auto texts = TextsOf(r.Channel());
    // Two plain lines, then the seven of the admitted dump: opening, title, bare bar, offsets,
    // rule, one data line, closing. The dump's title is therefore at index 3.
    ASSERT_EQ(texts.size(), 2u + 7u);
    EXPECT_EQ(texts[0], "level 1");
    EXPECT_EQ(texts[1], "level 2");
    EXPECT_EQ(texts[3], kBar + "[admitted]");
}

TEST(LogSystemTest, AnEmptyFilterRefusesFilteredWritesButNotPlainOnes) {
    RecordingSystem r;
    EXPECT_EQ(r.system->Filter()->HasEntries(), E_FAIL);
    r.system->WriteSubject(u"Default", 0, u"refused");
    r.system->Write(u"plain");
    EXPECT_EQ(TextsOf(r.Channel()), std::vector<std::string>{"plain"});
}

TEST(LogSystemTest, DumpOfTheExampleBlock) {
    RecordingSystem r;
    // The literal is split after \x01 because a hex escape takes every hex digit that follows and
    // would swallow A to F.
    const char data[] = "Hello, world!\r\n\0\x01" "ABCDEFGH";
    // Thirteen letters, CR, LF, 0, 1 and A to H: the 25 bytes the two data lines show.
    ASSERT_EQ(sizeof data - 1, 25u);
    EXPECT_EQ(r.system->Dump(u"abc", data, 25, 16), S_OK);
    // 25 bytes at 16 per line give rows of 16 and 9. In the second, the 26 spaces are 7 missing
    // bytes of three characters, one space ending the group, and the gap of four. CR, LF and 0
    // appear as spaces in the text column, while 1 passes through unchanged.
    const std::vector<std::string> expected = {
        kOpen,
        kBar + "[abc]",
        kBar,
        kBar + " 00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F ",
        kBar + " ------------------------ ------------------------",
        kBar + " 48 65 6C 6C 6F 2C 20 77  6F 72 6C 64 21 0D 0A 00     " + "Hello, world!   ",
        kBar + " 01 41 42 43 44 45 46 47  48" + std::string(26, ' ') + "\x01" "ABCDEFGH" + std::string(7, ' '),
        kClose,
    };
    EXPECT_EQ(TextsOf(r.Channel()), expected);
}

TEST(LogSystemTest, DumpHexPartIsThreeCharactersPerPositionAndOneSpacePerGroup) {
    struct Case {
        DWORD lineSize;
        size_t hexLength;
    };
    // The hex length is 3 * n plus one per started group of eight: 9 gives 27 + 2 = 29, and 64
    // gives 192 + 8 = 200.
    for (const Case c : {Case{1, 4}, Case{8, 25}, Case{9, 29}, Case{16, 50}, Case{64, 200}}) {
        RecordingSystem r;
        // Two full rows and one extra byte, so the third row tests the padding.
        const std::vector<uint8_t> data(c.lineSize * 2 + 1, 0x5A);
        ASSERT_EQ(r.system->Dump(u"t", data.data(), static_cast<DWORD>(data.size()), c.lineSize), S_OK);
        const auto texts = TextsOf(r.Channel());
        ASSERT_EQ(texts.size(), 5u + 3u + 1u) << "line size " << c.lineSize;
        for (int line = 5; line < 8; ++line) {
            // Drops the bar, which is a single unit once the line is UTF-16.
            const std::u16string wide = U16(texts[line]).substr(1);
            EXPECT_EQ(wide.size(), c.hexLength + 4 + c.lineSize) << "line size " << c.lineSize << ", line " << line;
            EXPECT_EQ(wide.substr(c.hexLength, 4), u"    ");
        }
        // 0x5A is 'Z'. A short row still fills its text column to the full line size.
        const std::u16string last = U16(texts[7]).substr(1);
        EXPECT_EQ(last.substr(last.size() - c.lineSize), u"Z" + std::u16string(c.lineSize - 1, u' '));
    }
}

// A null pointer is accepted when the size is 0; with a size of 4 it is refused as unreadable.
TEST(LogSystemTest, DumpOfNothingWritesTheFrameAndHeadersOnly) {
    RecordingSystem r;
    EXPECT_EQ(r.system->Dump(u"empty", nullptr, 0, 8), S_OK);
    const std::vector<std::string> expected = {kOpen, kBar + "[empty]", kBar, kBar + " 00 01 02 03 04 05 06 07 ",
                                               kBar + " ------------------------", kClose};
    EXPECT_EQ(TextsOf(r.Channel()), expected);
}

TEST(LogSystemTest, DumpRefusesABadLineSizeAndAnUnreadableBlock) {
    const long page = sysconf(_SC_PAGESIZE);
    void* unreadable = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    // A block whose first page is readable and whose second is not.
    auto* twoPages = static_cast<uint8_t*>(mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(twoPages, MAP_FAILED);
    ASSERT_EQ(mprotect(twoPages + page, static_cast<size_t>(page), PROT_NONE), 0);
    const uint8_t readable[4] = {1, 2, 3, 4};
    const std::string badSize = kBar + "Invalided Parameter : nLineSize == 0 || nLineSize > 64";
    const std::string badPointer = kBar + "Bad read Pointer.";
    struct Case {
        const void* data;
        DWORD size;
        DWORD lineSize;
        HRESULT result;
        std::string message;
    };
    // The fourth case has both faults and expects E_POINTER, so the pointer is tested before the
    // line size. The last starts two bytes before the protected page: two bytes are readable, the
    // other two are not.
    const Case cases[] = {
        {readable, 4, 0, E_INVALIDARG, badSize},
        {readable, 4, 65, E_INVALIDARG, badSize},
        {unreadable, 4, 16, E_POINTER, badPointer},
        {unreadable, 4, 65, E_POINTER, badPointer},
        {nullptr, 4, 16, E_POINTER, badPointer},
        {twoPages + page - 2, 4, 16, E_POINTER, badPointer},
    };
    for (const Case& c : cases) {
        RecordingSystem r;
        EXPECT_EQ(r.system->Dump(u"T", c.data, c.size, c.lineSize), c.result);
        // A refusal still writes the frame and title, with the message in place of the headers and
        // rows.
        const std::vector<std::string> expected = {kOpen, kBar + "[T]", c.message, kClose};
        EXPECT_EQ(TextsOf(r.Channel()), expected) << "line size " << c.lineSize;
    }
    RecordingSystem r;
    // Same start as the refused case, but two bytes end exactly at the page boundary. 64 is the
    // largest line size accepted.
    EXPECT_EQ(r.system->Dump(u"T", twoPages + page - 2, 2, 64), S_OK);
    munmap(unreadable, static_cast<size_t>(page));
    munmap(twoPages, static_cast<size_t>(page) * 2);
}

TEST(LogSystemTest, BlocksOfTwoThreadsDoNotInterleave) {
    RecordingSystem r;
    // Besides provoking contention, this keeps both threads alive at the same moment, so their ids
    // cannot be one reused value.
    std::barrier start(2);
    auto worker = [&](char16_t tag) {
        start.arrive_and_wait();
        for (int b = 0; b < 200; ++b) {
            r.system->BeginBlock();
            for (int i = 0; i < 5; ++i) r.system->Print(u"%c%d", tag, i);
            r.system->EndBlock();
        }
    };
    std::thread a(worker, u'a');
    std::thread b(worker, u'b');
    a.join();
    b.join();
    const auto lines = r.Channel().Lines();
    // 2 threads * 200 blocks * 5 lines: beginning and ending a block adds no line of its own.
    ASSERT_EQ(lines.size(), 2000u);
    std::map<char, std::string> idOf;
    for (size_t i = 0; i < lines.size(); i += 5) {
        const std::string first = WithoutChannelPrefix(lines[i]);
        for (size_t k = 0; k < 5; ++k) {
            const std::string text = WithoutChannelPrefix(lines[i + k]);
            ASSERT_EQ(text, std::string(1, first[0]) + std::to_string(k)) << "line " << i + k;
            const std::string id = lines[i + k].substr(0, 10);
            // emplace keeps the first id seen for a tag, so each later line is compared with that
            // one.
            auto [it, fresh] = idOf.emplace(text[0], id);
            EXPECT_EQ(it->second, id) << "a line stamped with another thread's id";
        }
    }
    EXPECT_NE(idOf['a'], idOf['b']);
}

TEST(LogSystemTest, WriteErrorCodeSendsTheNumberedLineToTheErrorLog) {
    kvo::test::TempDir dir;
    const auto log = dir.path() / "codes.log";
    // Declared after dir, so the system is destroyed before the directory object.
    RecordingSystem r(kvo::test::WidePath(log));
    r.system->WriteErrorCode(7, u"X", u"t");
    r.system->ErrorPrintCode(42, u"TAG", u"%s=%d", u"n", 5);
    r.system->ErrorPrint(u"%s", std::u16string(1500, u'e').c_str());
    const auto lines = SplitLines(ReadText(log));
    // The file begins with three lines that precede the messages, which is why the checks start at
    // index 3. It is read while the system still exists, so each write must already have reached
    // it.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(WithoutErrorPrefix(lines[3]), "00007:[X] t");
    EXPECT_EQ(WithoutErrorPrefix(lines[4]), "00042:[TAG] n=5");
    EXPECT_EQ(WithoutErrorPrefix(lines[5]), std::string(1023, 'e'));
}

TEST(LogSystemTest, WithoutAnErrorLogPathErrorWritesDoNothing) {
    RecordingSystem r;
    EXPECT_EQ(r.system->WriteError(u"nowhere"), 0);
    EXPECT_EQ(r.system->ErrorPrint(u"%d", 1), 0);
    // Nothing falls back to a channel: no output was even created.
    EXPECT_EQ(r.factory->OutputCount(), 0u);
}

TEST(LogSystemTest, BothReadabilityTestsTellReadableFromUnreadableMemory) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<uint8_t*>(mmap(nullptr, page * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page * 2, page, PROT_NONE), 0);
    struct Case {
        const void* p;
        size_t count;
        bool readable;
    };
    // The third case ends exactly at the protected page, while the fourth crosses into it by one
    // byte.
    const Case cases[] = {
        {pages, 1, true},
        {pages, page * 2, true},
        {pages + 5, page * 2 - 5, true},
        {pages + page * 2 - 1, 2, false},
        {pages, page * 3, false},
        {pages + page * 2, 1, false},
    };
    for (const Case& c : cases) {
        bool refused = false;
        const bool byVmRead = opLogSys::Common::ReadableByVmRead(c.p, c.count, &refused);
        // The system may deny process_vm_readv altogether. Its answer then says nothing about the
        // memory and is skipped, but the pipe test must still be right.
        if (!refused) {
            EXPECT_EQ(byVmRead, c.readable) << "process_vm_readv, offset " << (static_cast<const uint8_t*>(c.p) - pages);
        }
        EXPECT_EQ(opLogSys::Common::ReadableThroughPipe(c.p, c.count), c.readable)
            << "pipe, offset " << (static_cast<const uint8_t*>(c.p) - pages);
        EXPECT_EQ(opLogSys::Common::IsBadReadPtr(c.p, c.count), !c.readable);
    }
    munmap(pages, page * 3);
}
