/*
 * Drives logging from CAppLogger::Log down to the text of kivo.log. A test puts a filter
 * configuration into a temporary folder, builds a logger on that folder, sends messages and
 * compares the texts that arrive, freed of stamps and header, with the expected ones. Because a
 * logger reads its configuration once, at its first message, a test that needs another
 * configuration builds another logger. The last test leaves the folder to the real lookup and runs
 * a copied helper executable instead.
 */
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/AppLogger.h"
#include "support/TestFiles.h"

using opLogSys::CMessageStream;
using namespace oplogsys_test;
namespace fs = std::filesystem;

namespace {

constexpr char16_t kApplication[] = u"kivo.middle.KvoMp3Transcoder";

std::string Filter(const std::string& subject, int minLevel, int maxLevel) {
    return "<opLogSys><FILTERLIST><FILTER subject=\"" + subject + "\" minLevel=\"" + std::to_string(minLevel) + "\" maxLevel=\"" +
           std::to_string(maxLevel) + "\"/></FILTERLIST></opLogSys>";
}

// The texts of the error log without the header.
std::vector<std::string> Messages(const fs::path& path) {
    std::vector<std::string> texts;
    for (const std::string& line : SplitLines(ReadText(path))) texts.push_back(WithoutErrorPrefix(line));
    // The header is three lines: a rule of 79 dashes, the executable's path and a second rule. It
    // is dropped only when the first text is that rule, so a log without a header keeps its lines.
    if (texts.size() >= 3 && texts[0] == std::string(79, '-')) texts.erase(texts.begin(), texts.begin() + 3);
    return texts;
}

void LogBoth(CAppLogger* logger) {
    CAppLogger* pointer = logger;
    CMessageStream error;
    // HRESULT is signed, and hex prints its 32-bit pattern, so the value appears as 80070057 and
    // not as a negative number. The stream stays in hex afterwards, while the line number 726 is
    // still expected in decimal.
    error << "[ERR]" << " " << "<exception> " << "HRESULT" << "(0x" << std::hex << static_cast<HRESULT>(0x80070057) << ":" << u"text"
          << ")";
    CAppLogger::Log(&pointer, error, opLogSys::ERR, "./Mp3Converter", 726);
    CMessageStream trace;
    trace << "[DBG]" << " " << "<exception> " << "<exception trace>";
    CAppLogger::Log(&pointer, trace, opLogSys::DBG, "./Mp3ConverterInfo", 48);
}

// Log appends source and line to the message text as {source,line}, here ./Mp3Converter and 726.
const std::string kErrLine = "[ERR] <exception> HRESULT(0x80070057:text) {./Mp3Converter,726}";
const std::string kDbgLine = "[DBG] <exception> <exception trace> {./Mp3ConverterInfo,48}";

}  // namespace

TEST(AppLoggerTest, FilterOfTheConfigurationDecidesWhatReachesTheErrorLog) {
    struct Case {
        const char* name;
        std::string xml;
        std::vector<std::string> expected;
    };
    // Bounds are inclusive and the subject must match in case: 0 to 1 admits the ERR message but
    // not the DBG one, 4 to 4 does the reverse, and a filter for "default" does not serve a logger
    // named Default. Without a filter that can be read nothing is admitted.
    const Case cases[] = {
        {"levels 0 to 4", Filter("Default", 0, 4), {kErrLine, kDbgLine}},
        {"levels 0 to 1", Filter("Default", 0, 1), {kErrLine}},
        {"level 4 only", Filter("Default", 4, 4), {kDbgLine}},
        {"another subject", Filter("Other", 0, 4), {}},
        {"subject in other case", Filter("default", 0, 4), {}},
        {"no filter", "<opLogSys/>", {}},
        {"malformed", "<opLogSys><FILTERLIST>", {}},
    };
    for (const Case& c : cases) {
        kvo::test::TempDir dir;
        dir.WriteText(U8(kApplication) + ".applog.xml", c.xml);
        CAppLogger logger(u"Default", kApplication, kvo::test::WidePath(dir.path()));
        LogBoth(&logger);
        EXPECT_EQ(Messages(dir.path() / "kivo.log"), c.expected) << c.name;
    }
}

TEST(AppLoggerTest, LineNumberIsDecimalWhateverBaseTheStreamWasLeftIn) {
    kvo::test::TempDir dir;
    dir.WriteText("l4k.applog.xml", Filter("Default", 0, 4));
    CAppLogger logger(u"Default", kApplication, kvo::test::WidePath(dir.path()));
    CAppLogger* pointer = &logger;
    for (auto manipulator : {std::hex, std::oct, std::dec}) {
        CMessageStream message;
        // If Log wrote the line number with the state the stream was left in, 1130 would come out
        // as 0X46A in hex and 02152 in octal.
        message << "[ERR] " << manipulator << std::uppercase << std::showbase << 255;
        CAppLogger::Log(&pointer, message, 1, "./Mp3Converter", 1130);
    }
    EXPECT_EQ(Messages(dir.path() / "kivo.log"),
              (std::vector<std::string>{"[ERR] 0XFF {./Mp3Converter,1130}", "[ERR] 0377 {./Mp3Converter,1130}",
                                        "[ERR] 255 {./Mp3Converter,1130}"}));
}

TEST(AppLoggerTest, ConfigurationIsReadAtTheFirstMessageNotAtConstruction) {
    kvo::test::TempDir dir;
    CAppLogger logger(u"Default", kApplication, kvo::test::WidePath(dir.path()));
    dir.WriteText("l4k.applog.xml", Filter("Default", 0, 4));
    LogBoth(&logger);
    // This second configuration would drop the ERR line, so both lines appearing twice shows that
    // the file was not read again.
    dir.WriteText("l4k.applog.xml", Filter("Default", 4, 4));
    LogBoth(&logger);
    EXPECT_EQ(Messages(dir.path() / "kivo.log"), (std::vector<std::string>{kErrLine, kDbgLine, kErrLine, kDbgLine}))
        << "read once, at the first message";
}

TEST(AppLoggerTest, WithoutAConfigurationNothingIsWrittenAndTheSystemStillExists) {
    kvo::test::TempDir dir;
    CAppLogger logger(u"Default", kApplication, kvo::test::WidePath(dir.path()));
    LogBoth(&logger);
    opLogSys::COutputLogSystem* system = logger.GetLogSystem();
    ASSERT_NE(system, nullptr);
    EXPECT_TRUE(system->ErrorLogPath().empty());
    // E_FAIL is the filter's way of answering no; here it means that there are no entries.
    EXPECT_EQ(system->Filter()->HasEntries(), E_FAIL);
    EXPECT_EQ(U8(system->ChannelName()), "kivo.debug");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AppLoggerTest, ANullLoggerWritesNothingAndLeavesTheMessageAlone) {
    CAppLogger* none = nullptr;
    CMessageStream message;
    message << "[ERR] x";
    // Two kinds of null are covered, a pointer to a null logger and a null pointer in its place.
    // Neither call may append the {source,line} suffix to the message.
    CAppLogger::Log(&none, message, 1, "./Mp3Converter", 639);
    CAppLogger::Log(nullptr, message, 1, "./Mp3Converter", 639);
    EXPECT_EQ(U8(message.str()), "[ERR] x");
}

TEST(AppLoggerTest, ThreadsLoggingTheirFirstMessagesTogetherCreateOneLogSystem) {
    kvo::test::TempDir dir;
    dir.WriteText("l4k.applog.xml", Filter("Default", 0, 4));
    CAppLogger logger(u"Default", kApplication, kvo::test::WidePath(dir.path()));
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<opLogSys::COutputLogSystem*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The barrier releases the eight threads together, so that their first messages
            // compete to create the log system.
            start.arrive_and_wait();
            CAppLogger* pointer = &logger;
            CMessageStream message;
            message << "[ERR] thread " << t;
            CAppLogger::Log(&pointer, message, 1, "f", 1);
            // Each thread writes its own element, and the elements are read only after the joins,
            // so no lock is needed.
            seen[t] = logger.GetLogSystem();
        });
    }
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    const auto texts = Messages(dir.path() / "kivo.log");
    EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(SplitLines(ReadText(dir.path() / "kivo.log")).size(), kThreads + 3u) << "one header";
}

// The real lookup beside the executable: the helper runs from a copy in its own folder.
TEST(AppLoggerTest, ConfigurationAndErrorLogLieBesideTheHostExecutable) {
    struct Case {
        const char* name;
        bool own;
        bool shared;
        std::vector<std::string> expected;
    };
    const std::string err = "[ERR] <exception> HRESULT(0x80070057:The parameter is incorrect.) {./Mp3Converter,726}";
    const std::string dbg = "[DBG] <exception> <exception trace>(0x8007000e:Not enough memory.) {./Mp3Converter,639}";
    const Case cases[] = {
        {"own file only", true, false, {err}},
        {"shared file only", false, true, {dbg}},
        {"both: the application's own wins", true, true, {err}},
        {"neither", false, false, {}},
    };
    for (const Case& c : cases) {
        kvo::test::TempDir dir;
        const fs::path host = dir.MakeDir("host");
        fs::copy_file(HelperPath(), host / "host");
        // The two files admit different levels, 1 and 4, so the one surviving line tells which of
        // them was read.
        if (c.own) dir.WriteText("host/" + U8(kApplication) + ".applog.xml", Filter("Default", 1, 1));
        if (c.shared) dir.WriteText("host/l4k.applog.xml", Filter("Default", 4, 4));
        ASSERT_EQ(RunHelper({"apphost", "Default", U8(kApplication)}, host / "host"), 0) << c.name;
        if (c.expected.empty()) {
            EXPECT_FALSE(fs::exists(host / "kivo.log")) << c.name;
            continue;
        }
        EXPECT_EQ(Messages(host / "kivo.log"), c.expected) << c.name;
        const auto lines = SplitLines(ReadText(host / "kivo.log"));
        ASSERT_EQ(lines.size(), 4u) << c.name;
        EXPECT_EQ(WithoutErrorPrefix(lines[1]), fs::canonical(host / "host").string()) << c.name;
    }
}
