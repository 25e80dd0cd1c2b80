// Hosts that keep something of a module past main: the process still exits
// cleanly (status 0, nothing from a sanitizer), whatever it keeps and whether
// it releases it from its own static destructors or never. One process per
// case, each the small host kvo_exit_host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/Host.h"

namespace {

using kvo::e2e::BinDir;
using kvo::e2e::HostEnvironment;
using kvo::e2e::ProcessResult;
using kvo::e2e::RunProgram;

struct ExitCase {
    const char* module;
    const char* kept;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.module << " keeping " << c.kept; }

std::string CaseName(const testing::TestParamInfo<ExitCase>& info) {
    return std::string(info.param.module) + "_" + info.param.kept;
}

class ProcessExit : public testing::TestWithParam<ExitCase> {};

const char* const kEveryKind[] = {"object", "interface", "factory", "leaked", "lockserver", "unlockatexit"};

std::vector<ExitCase> AllCases() {
    std::vector<ExitCase> cases;
    for (const char* module : {"server", "hostobjects", "filesource", "dlnasrc", "wavefitter"})
        for (const char* kept : kEveryKind) cases.push_back({module, kept});
    cases.push_back({"server", "running"});
    cases.push_back({"server", "runningleaked"});
    return cases;
}

TEST_P(ProcessExit, IsClean) {
    const ExitCase& c = GetParam();
    HostEnvironment host;
    std::vector<std::string> argv = {(BinDir() / "kvo_exit_host").string(), c.module, c.kept};
    if (std::string(c.module) == "wavefitter") argv.push_back((BinDir() / "DorskWaveFitterFilter.ax").string());
    if (std::string(c.kept).starts_with("running")) argv.push_back(host.WriteTone("tone.mp3", kvo::e2e::Tone(3000)).string());
    const ProcessResult r = RunProgram(argv, host.env(), std::chrono::seconds(120));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(KeptPastMain, ProcessExit, testing::ValuesIn(AllCases()), CaseName);

// The server's own file name does not depend on the directory the process
// is in when it asks: the filter module beside it is found after a chdir.
TEST(ModuleFileName, FixedWhenLoadedByARelativePath) {
    HostEnvironment host;
    const std::vector<std::string> argv = {(BinDir() / "kvo_exit_host").string(), "relative",
                                           (BinDir() / "KvoMp3Transcoder.so").string(),
                                           host.WriteTone("tone.mp3", kvo::e2e::Tone(2000)).string()};
    const ProcessResult r = RunProgram(argv, host.env(), std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
