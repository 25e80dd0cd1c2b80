// The PCM the graph delivers for generated tones, over every MPEG version,
// Layers II and III, mono and stereo, constant and varying bit rate, at both
// output rates: its length is the file's duration at the output rate, its
// spectral peak is the tone, and it matches the ideal tone within 40 dB.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "GraphHarness.h"
#include "SignalAnalysis.h"
#include "media/Mp3FileInfo.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

struct DecodeCase {
    const char* name;
    int layer;
    int sampleRate;
    int channels;
    bool vbr;
    int kbps;
};

const DecodeCase kCases[] = {
    {"Mpeg1L3_44k_Stereo_Cbr", 3, 44100, 2, false, 128},
    {"Mpeg1L3_48k_Mono_Cbr", 3, 48000, 1, false, 96},
    {"Mpeg1L3_32k_Stereo_Vbr", 3, 32000, 2, true, 64},
    {"Mpeg1L3_44k_Mono_Vbr", 3, 44100, 1, true, 64},
    {"Mpeg2L3_24k_Stereo_Cbr", 3, 24000, 2, false, 64},
    {"Mpeg2L3_22k_Mono_Vbr", 3, 22050, 1, true, 32},
    {"Mpeg2L3_16k_Mono_Cbr", 3, 16000, 1, false, 48},
    {"Mpeg25L3_12k_Stereo_Cbr", 3, 12000, 2, false, 48},
    {"Mpeg25L3_11k_Mono_Vbr", 3, 11025, 1, true, 24},
    {"Mpeg25L3_8k_Mono_Cbr", 3, 8000, 1, false, 32},
    {"Mpeg1L2_48k_Stereo", 2, 48000, 2, false, 192},
    {"Mpeg1L2_32k_Mono", 2, 32000, 1, false, 96},
    {"Mpeg2L2_22k_Stereo", 2, 22050, 2, false, 96},
    {"Mpeg2L2_16k_Mono", 2, 16000, 1, false, 64},
};

class DecodeTest : public ::testing::TestWithParam<std::tuple<DecodeCase, LONG>> {};

TEST_P(DecodeTest, DeliversTheToneForTheFileDuration) {
    const auto& [c, outRate] = GetParam();
    TempDir dir;
    ToneSpec tone;
    tone.sampleRate = c.sampleRate;
    tone.channels = c.channels;
    tone.durationMs = 1500;
    tone.frequencyHz = c.sampleRate >= 16000 ? 997 : 563;
    tone.amplitude = 0.4;
    Bytes bytes;
    if (c.layer == 3) {
        Mp3Encoding enc;
        enc.bitrateKbps = c.kbps;
        enc.vbr = c.vbr;
        enc.vbrQuality = 2;
        bytes = EncodeMp3(tone, enc);
    } else {
        bytes = EncodeMp2(tone, c.kbps);
    }
    const auto file = dir.Write("tone.mp3", bytes);

    CMp3FileInfo info;
    info.Open(WidePath(file));
    const double seconds = info.GetDurationMs() / 1000.0;
    const double frameSeconds = info.GetFirstFrame().GetFrameDuration();

    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, outRate), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    std::vector<int16_t> pcm;
    ASSERT_EQ(g.ReadAll(pcm), S_OK);
    ASSERT_EQ(pcm.size() % 2, 0u);

    const auto left = Channel(pcm, 2, 0);
    const auto right = Channel(pcm, 2, 1);
    if (info.GetInfoTag().gapless) {
        // The encoder's tag says what it added: exactly the tone comes out,
        // converted to the grid points that lie within it.
        const int64_t toneSamples = int64_t{tone.durationMs} * tone.sampleRate / 1000;
        EXPECT_EQ(static_cast<int64_t>(left.size()), (toneSamples * outRate + tone.sampleRate - 1) / tone.sampleRate);
    } else {
        EXPECT_NEAR(static_cast<double>(left.size()), seconds * outRate, frameSeconds * outRate + outRate / 1000.0);
    }
    EXPECT_NEAR(PeakFrequency(left, outRate), tone.frequencyHz, 3.0);
    // Past the encoder's delay and before its padding.
    const size_t margin = static_cast<size_t>(3 * frameSeconds * outRate);
    ASSERT_GT(left.size(), 3 * margin);
    EXPECT_GE(ToneSnrDb(left, margin, left.size() - margin, tone.frequencyHz, outRate), 40.0);
    EXPECT_GE(ToneSnrDb(right, margin, left.size() - margin, tone.frequencyHz, outRate), 40.0);
    if (c.channels == 1) {
        EXPECT_EQ(left, right) << "a mono stream goes to both channels";
    }
}

std::string CaseName(const ::testing::TestParamInfo<DecodeTest::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_to_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Tones, DecodeTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(44100, 48000)),
                         CaseName);

}  // namespace
}  // namespace kvo::test
