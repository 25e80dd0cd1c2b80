// Building the PCM graph as the transcoder does: which pins exist under
// which names, which streams the splitter accepts, and that the finished
// chain delivers the file's audio.
#include <gtest/gtest.h>

#include "GraphHarness.h"
#include "SignalAnalysis.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

TEST(GraphBuild, SmokeChainDeliversTone) {
    TempDir dir;
    ToneSpec tone;
    tone.durationMs = 2000;
    tone.frequencyHz = 1000;
    const auto file = dir.Write("tone.mp3", EncodeMp3(tone));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    std::vector<int16_t> pcm;
    ASSERT_EQ(g.ReadAll(pcm), S_OK);
    auto left = Channel(pcm, 2, 0);
    EXPECT_NEAR(PeakFrequency(left, 48000), 1000, 5);
    EXPECT_GT(ToneSnrDb(left, 4000, left.size() - 4000, 1000, 48000), 40);
    EXPECT_NEAR(static_cast<double>(left.size()), 2.0 * 48000, 3000);
    EXPECT_EQ(g.Stop(), S_OK);
}

}  // namespace
}  // namespace kvo::test
