// Each platform call the PCM graph makes (file opens, reads and seeks,
// allocations, module loads, class creations) failing in turn: the graph
// either fails with an error or streams the file, and afterwards no thread
// or descriptor is left behind.
#include <gtest/gtest.h>

#include <win/faults.h>
#include "GraphHarness.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

struct Outcome {
    HRESULT build = E_FAIL, run = E_FAIL, read = E_FAIL;
    size_t samples = 0;
};

Outcome Play(const std::filesystem::path& file, bool preferFileSource) {
    Outcome o;
    PcmGraph g;
    o.build = g.BuildLikeTranscoder(file, preferFileSource, 48000);
    if (FAILED(o.build)) return o;
    if (g.Duration() <= 0) o.build = E_FAIL;
    o.run = g.Start(5000000);
    if (FAILED(o.run)) return o;
    std::vector<int16_t> pcm;
    o.read = g.ReadAll(pcm);
    o.samples = pcm.size();
    return o;
}

TEST(Faults, EveryFailingPlatformCallEndsCleanly) {
    TempDir dir;
    ToneSpec tone;
    tone.durationMs = 1500;
    Bytes bytes = EncodeMp3(tone);
    const auto file = dir.Write("tone.mp3", bytes);
    const auto wave = dir.Write("tone.wav", WrapWave(bytes));
    for (const auto& [path, preferFileSource] : {std::pair{file, false}, std::pair{file, true}, std::pair{wave, false}}) {
        SCOPED_TRACE(path.filename().string() + (preferFileSource ? " via file source" : ""));
        const Outcome clean = Play(path, preferFileSource);
        ASSERT_EQ(clean.read, S_OK);
        const int threads = CountThreads();
        const int fds = CountOpenFds();
        KvoFaultArm(KVO_FAULT_ALL, ~uint64_t{0} >> 1);
        Play(path, preferFileSource);
        const uint64_t calls = KvoFaultCallCount();
        KvoFaultDisarm();
        ASSERT_GT(calls, 5u);
        for (uint64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n));
            KvoFaultArm(KVO_FAULT_ALL, n);
            const Outcome o = Play(path, preferFileSource);
            const bool fired = KvoFaultFired();
            KvoFaultDisarm();
            if (!fired) {
                EXPECT_EQ(o.read, S_OK);
                EXPECT_EQ(o.samples, clean.samples);
            }
            // A stream that ran never holds more than the file's audio.
            EXPECT_LE(o.samples, clean.samples);
        }
        EXPECT_EQ(CountThreads(), threads);
        EXPECT_EQ(CountOpenFds(), fds);
    }
}

}  // namespace
}  // namespace kvo::test
