/*
 * Checks where log text ends up: discarded, on standard error, or in dated files. The early tests
 * drive the null and debugger factories. The middle ones resolve location strings to directories,
 * in this process or in a copied helper. The rest write through CFileIO in a temporary folder,
 * from the choice of name at the first write to cut text and a complete log system. File paths are
 * read from the output itself, since its name holds the time it was made.
 */
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/Log.h"
#include "oplogsys/Outputs.h"
#include "oplogsys/SystemHelpers.h"
#include "support/TestFiles.h"

using opLogSys::File::CFileIO;
using opLogSys::File::ResolveDirectory;
using namespace oplogsys_test;
namespace fs = std::filesystem;

namespace {

std::string ExeDir() { return U8(opLogSys::Common::ExecutableDirectory()); }

std::string Resolve(const std::string& location) { return U8(ResolveDirectory(U16(location))); }

// Resolved directories are compared as text and end in one slash, so one is added unless it is
// there already, as in the root "/".
std::string WithSlash(const fs::path& p) {
    std::string s = p.string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// Two outputs of one channel and location made in the same second.
std::pair<CFileIO*, CFileIO*> TwinOutputs(const std::u16string& location) {
    // A pair made across the change of a second gets different names; it is released and another
    // is tried until both share one path.
    for (;;) {
        auto* a = new CFileIO(u"twin", false, location);
        auto* b = new CFileIO(u"twin", false, location);
        if (a->Path() == b->Path()) return {a, b};
        a->Release();
        b->Release();
    }
}

}  // namespace

TEST(LogOutputsTest, NullOutputDiscardsEverything) {
    auto* factory = new opLogSys::Null::COutputLogSystemFactory;
    opLogSys::ILogIO* io = factory->CreateIO(u"any");
    EXPECT_EQ(io->Lock(), 0);
    EXPECT_EQ(io->Write(u"x"), 0);
    EXPECT_EQ(io->WriteLine(u"x"), 0);
    io->Flush();
    EXPECT_EQ(io->Unlock(), 0);
    opLogSys::ILog* log = factory->CreateLog(0x77, io);
    // The null factory drops text only at the output; its writers are the ordinary classes and
    // keep their id.
    EXPECT_NE(dynamic_cast<opLogSys::CLog*>(log), nullptr);
    EXPECT_EQ(log->GetId(), 0x77u);
    opLogSys::ILog* errorLog = factory->CreateErrorLog(io);
    EXPECT_NE(dynamic_cast<opLogSys::CErrorLog*>(errorLog), nullptr);
    errorLog->Release();
    log->Release();
    // A count of 0 shows that both writers gave back their references to the output.
    EXPECT_EQ(io->Release(), 0);
    EXPECT_EQ(factory->Release(), 0);
}

TEST(LogOutputsTest, DebuggerOutputWritesEachPieceToStandardError) {
    auto* factory = new opLogSys::Ods::COutputLogSystemFactory;
    opLogSys::ILogIO* io = factory->CreateIO(u"any");
    opLogSys::ILog* log = factory->CreateLog(0xF34, io);
    CStderrCapture capture;
    io->WriteLine(u"line\u00e9");
    io->Write(u"piece");
    log->WriteAt(SYSTEMTIME{2011, 5, 2, 3, 14, 22, 5, 123}, u"text");
    const std::string captured = capture.Stop();
    // WriteLine ends with a bare line feed here, while the log writer sends its own CR LF as a
    // separate piece, so the two line ends differ.
    EXPECT_EQ(captured, "line\u00e9\npiece[00000F34][2011/05/03(14:22:05.123)]text\r\n");
    log->Release();
    io->Release();
    factory->Release();
}

TEST(LogOutputsTest, LocationResolution) {
    kvo::test::TempDir dir;
    const fs::path existing = dir.MakeDir("existing");
    const fs::path file = dir.WriteText("existing/file.txt", "x");
    struct Case {
        std::string location;
        std::string expected;
        bool fallsBack;  // and says so on the debugger channel
    };
    // A path to a file resolves to the folder that holds it. The words depend on case: "current"
    // gives the executable's folder silently, while "Current" and "Desktop" are not recognised and
    // reach the same folder with a notice.
    const Case cases[] = {
        {existing.string(), WithSlash(existing), false},
        {existing.string() + "/", WithSlash(existing), false},
        {existing.string() + "//", WithSlash(existing), false},
        {file.string(), WithSlash(existing), false},
        {(dir.path() / "missing").string(), ExeDir(), true},
        {"Desktop", ExeDir(), true},
        {"DESKTOP", ExeDir(), true},
        {"current", ExeDir(), false},
        {"Current", ExeDir(), true},
        {"", ExeDir(), false},
        {"/", "/", false},
    };
    for (const Case& c : cases) {
        CStderrCapture capture;
        EXPECT_EQ(Resolve(c.location), c.expected) << "location " << c.location;
        const std::string said = capture.Stop();
        const std::string notice = "opLogSys: log location " + c.location + " cannot be used; the log files go to " + ExeDir() + "\n";
        EXPECT_EQ(said, c.fallsBack ? notice : "") << "location " << c.location;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "a missing path is not created";
}

TEST(LogOutputsTest, DesktopIsTheUsersDesktopFolderCreatedWhenMissing) {
    kvo::test::TempDir dir;
    const fs::path desktop = dir.path() / "Desk top";
    const char* saved = getenv("XDG_DESKTOP_DIR");
    // Copied because setenv may invalidate the pointer from getenv. The pointer is later only
    // tested for null, which tells an unset variable from one set to empty text.
    const std::string restore = saved ? saved : "";
    setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
    const std::string resolved = Resolve("desktop");
    if (saved) {
        setenv("XDG_DESKTOP_DIR", restore.c_str(), 1);
    } else {
        unsetenv("XDG_DESKTOP_DIR");
    }
    EXPECT_EQ(resolved, WithSlash(desktop));
    EXPECT_TRUE(fs::is_directory(desktop));
}

// The executable's directory must be one of the test's own: the helper runs from a copy.
TEST(LogOutputsTest, DotLocationsLieUnderTheExecutablesDirectoryAndAreCreated) {
    kvo::test::TempDir dir;
    const fs::path host = dir.MakeDir("host");
    fs::copy_file(HelperPath(), host / "host");
    // A file already has this name, so "./taken" cannot become a directory and resolves to the
    // executable's folder instead.
    dir.WriteText("host/taken", "a file, not a directory");
    struct Case {
        std::string location;
        std::string expected;
    };
    // Expected paths lie under the copy's folder, not the test program's. Backslashes separate
    // folders too, so ".\\deeper\\logs" makes two levels.
    const Case cases[] = {
        {"./logs", WithSlash(host / "logs")},
        {".\\deeper\\logs", WithSlash(host / "deeper" / "logs")},
        {".", WithSlash(host)},
        {"./taken", WithSlash(host)},
        {"current", WithSlash(host)},
        {"Desktop", WithSlash(host)},
    };
    for (const Case& c : cases) {
        // Declared inside the loop because RunHelper appends; a shared string would carry the
        // previous case's answer along.
        std::string output;
        ASSERT_EQ(RunHelper({"resolve", c.location}, host / "host", &output), 0);
        EXPECT_EQ(output, c.expected) << "location " << c.location;
    }
    EXPECT_TRUE(fs::is_directory(host / "logs"));
    EXPECT_TRUE(fs::is_directory(host / "deeper" / "logs"));
}

TEST(LogOutputsTest, FileIsNamedAfterChannelAndTimeAndCreatedAtTheFirstWrite) {
    kvo::test::TempDir dir;
    auto* io = new CFileIO(u"kivo.debug", true, kvo::test::WidePath(dir.path()));
    const std::string path = U8(io->Path());
    // Characters of the temporary path that mean something in a regular expression are escaped
    // first, so "a.b" becomes "a\.b" and its dot matches only a dot.
    const std::regex name(std::regex_replace(WithSlash(dir.path()), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(kivo\.debug-\d{4}-\d\d-\d\d \[\d\d-\d\d-\d\d\]\.log)");
    EXPECT_TRUE(std::regex_match(path, name)) << path;
    EXPECT_FALSE(fs::exists(path)) << "nothing is created before the first write";
    // The results count bytes: 3 for "abc", then 4 for "de" with its CR LF.
    EXPECT_EQ(io->Write(u"abc"), 3);
    EXPECT_EQ(io->WriteLine(u"de"), 4);
    io->Flush();
    EXPECT_EQ(ReadText(path), "abcde\r\n");
    EXPECT_EQ(U8(io->Path()), path);
    io->Release();
    EXPECT_EQ(ReadText(path), "abcde\r\n");
}

TEST(LogOutputsTest, ATakenNameGetsTheFirstFreeNumberAndAllTakenAppendsTo99) {
    struct Case {
        int taken;  // the base name and [01] up to this number exist
        int expected;
    };
    // With 0 taken, only the base name exists and [01] is used; with 98 taken, [99] is the last
    // free one. With 99 taken nothing is free, and the text is added to the end of [99].
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{98, 99}, Case{99, 99}}) {
        kvo::test::TempDir dir;
        auto* io = new CFileIO(u"c", false, kvo::test::WidePath(dir.path()));
        const fs::path base = U8(io->Path());
        auto numbered = [&](int n) {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "[%02d]", n);
            // The stem drops ".log" so that the number goes before the extension: "c-2011-05-03
            // [14-22-05].log" becomes "c-2011-05-03 [14-22-05][01].log".
            return dir.path() / (base.stem().string() + suffix + ".log");
        };
        // The files appear after the output has chosen its path but before it writes, so the clash
        // is found at the first write, and Path then reports the new name.
        dir.WriteText(base.filename().string(), "base\r\n");
        for (int n = 1; n <= c.taken; ++n) dir.WriteText(numbered(n).filename().string(), "kept\r\n");
        io->Write(u"x");
        EXPECT_EQ(fs::path(U8(io->Path())), numbered(c.expected)) << c.taken << " taken";
        EXPECT_EQ(ReadText(numbered(c.expected)), c.taken == 99 ? "kept\r\nx" : "x") << c.taken << " taken";
        EXPECT_EQ(ReadText(base), "base\r\n");
        io->Release();
    }
}

TEST(LogOutputsTest, OutputsOfTheSameSecondTakeSeparateFiles) {
    kvo::test::TempDir dir;
    auto [first, second] = TwinOutputs(kvo::test::WidePath(dir.path()));
    const fs::path base = U8(first->Path());
    // The output made second writes first and gets the plain name: the order of first writes
    // decides, not the order of creation.
    second->Write(u"second");
    first->Write(u"first");
    EXPECT_EQ(fs::path(U8(second->Path())), base);
    EXPECT_EQ(fs::path(U8(first->Path())).filename().string(), base.stem().string() + "[01].log");
    EXPECT_EQ(ReadText(base), "second");
    EXPECT_EQ(ReadText(U8(first->Path())), "first");
    first->Release();
    second->Release();
}

TEST(LogOutputsTest, AFileThatCannotBeOpenedLosesTheTextAndTheNextWriteTriesAgain) {
    kvo::test::TempDir dir;
    const fs::path logs = dir.MakeDir("logs");
    auto* io = new CFileIO(u"c", false, kvo::test::WidePath(logs));
    // With its folder gone the output cannot create the file, and both writes return -1. The same
    // object succeeds once the folder is back, and only the later text is in the file.
    fs::remove(logs);
    EXPECT_EQ(io->Write(u"lost"), -1);
    EXPECT_EQ(io->WriteLine(u"lost"), -1);
    fs::create_directory(logs);
    EXPECT_EQ(io->Write(u"kept"), 4);
    EXPECT_EQ(ReadText(U8(io->Path())), "kept");
    io->Release();
}

TEST(LogOutputsTest, TextLongerThanTheBufferIsCutAfterTheLastWholeCharacter) {
    kvo::test::TempDir dir;
    auto* io = new CFileIO(u"c", false, kvo::test::WidePath(dir.path()));
    // One write carries at most 1023 bytes. Each character here takes 2, so 511 of them make 1022
    // and a further one would need 1024; the single-byte text below fills all 1023.
    EXPECT_EQ(io->Write(std::u16string(600, u'\u00e9').c_str()), 1022);
    EXPECT_EQ(io->Write(std::u16string(2000, u'a').c_str()), 1023);
    const std::string text = ReadText(U8(io->Path()));
    std::string expected;
    for (int i = 0; i < 511; ++i) expected += "\u00e9";
    EXPECT_EQ(text, expected + std::string(1023, 'a'));
    io->Release();
}

TEST(LogOutputsTest, ChannelWritesThroughTheFileFactoryReachTheDatedFile) {
    kvo::test::TempDir dir;
    auto* info = new opLogSys::CLogSysInfo;
    auto* factory = new opLogSys::File::COutputLogSystemFactory(true, kvo::test::WidePath(dir.path()));
    info->SetFactory(factory);
    // The configuration keeps the factory alive from here, and the log system likewise keeps the
    // configuration after its release below.
    factory->Release();
    {
        opLogSys::COutputLogSystem system(u"kivo.debug", info, u"", 0, false);
        info->Release();
        system.BeginBlock();
        system.Write(u"one");
        system.Print(u"%s %d", u"two", 2);
        // The scope ends here so that the log system and its file output are gone before the
        // folder is listed and the file read.
        system.EndBlock();
    }
    std::vector<fs::path> files(fs::directory_iterator(dir.path()), fs::directory_iterator());
    ASSERT_EQ(files.size(), 1u);
    // Without the second argument an unterminated piece would be dropped, so two lines also mean
    // that both ended in CR LF.
    const auto lines = SplitLines(ReadText(files[0]));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutChannelPrefix(lines[0]), "one");
    EXPECT_EQ(WithoutChannelPrefix(lines[1]), "two 2");
}
