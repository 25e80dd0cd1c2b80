// One time line for every profile: the graph's duration counts exactly the
// music the transcoder counts from the file analysis's frames (an encoder's
// tag frame and its delay and padding left out), so the transcoder's time
// scale comes out as 1.0; and a stream started at t begins with the sample
// at t of the stream played from the start.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "GraphHarness.h"
#include "SignalAnalysis.h"
#include "media/Mp3FileInfo.h"
#include "transcoder/PcmLength.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

// The sweep and the noise make each stretch of the signal different. A steady 300 Hz tone repeats
// every 147 samples at 44100 Hz, so a seek that was wrong by whole periods would go unnoticed.
Bytes ToneFile(bool vbr, int rate = 44100, int channels = 2, int ms = 2000) {
    ToneSpec tone;
    tone.sampleRate = rate;
    tone.channels = channels;
    tone.durationMs = ms;
    tone.frequencyHz = 300;
    tone.sweepToHz = 3000;
    tone.noise = 0.05;
    Mp3Encoding enc;
    enc.vbr = vbr;
    enc.bitrateKbps = vbr ? 32 : 128;
    return EncodeMp3(tone, enc);
}

struct DurationCase {
    const char* name;
    // A function rather than the bytes, so a file is built when its test runs and not while the
    // table is initialised.
    std::function<Bytes()> make;
    bool preferFileSource;  // the transcoder's choice for this file
};

const FrameSpec kCbr{MpegVersion::Mpeg1, 3, 128, 44100};
const FrameSpec kMpeg2{MpegVersion::Mpeg2, 3, 64, 22050, false, ChannelMode::Mono};
const FrameSpec kMpeg25L2{MpegVersion::Mpeg25, 2, 32, 8000};

// The names become test name suffixes, so they must be unique and hold just letters, digits and
// underscores. Several cases put frames or noise where a scanner could miscount them, such as real
// frames inside a trailing tag.
const DurationCase kDurationCases[] = {
    {"EncodedCbr", [] { return ToneFile(false); }, false},
    {"EncodedVbr", [] { return ToneFile(true); }, true},
    {"Frames", [] { return MpegFileBuilder().Frames(kCbr, 300).Build(); }, false},
    {"Mpeg2Frames", [] { return MpegFileBuilder().Frames(kMpeg2, 257).Build(); }, false},
    {"Mpeg25Layer2Frames", [] { return MpegFileBuilder().Frames(kMpeg25L2, 100).Build(); }, false},
    {"SmallId3v2", [] { return MpegFileBuilder().Id3v2(990).Frames(kCbr, 200).Build(); }, false},
    {"LargeId3v2", [] { return MpegFileBuilder().Id3v2(5000).Frames(kCbr, 200).Build(); }, true},
    {"FixedId3v2", [] { return MpegFileBuilder().FixedId3v2().Frames(kCbr, 120).Build(); }, true},
    {"TrailingTag", [] { return MpegFileBuilder().Frames(kCbr, 200).Id3v1("TAG").Build(); }, false},
    {"ApeTagHoldingFrames", [] {
         return MpegFileBuilder().Frames(kCbr, 150).ApeV2(CbrStream(kMpeg25L2, 4)).Id3v1().Build();
     }, false},
    {"Lyrics3TagHoldingFrames", [] {
         return MpegFileBuilder().Frames(kCbr, 150).Lyrics3v2(CbrStream(kCbr, 2)).Id3v1().Build();
     }, false},
    {"TrailingLowerCaseTag", [] { return MpegFileBuilder().Frames(kCbr, 200).Id3v1("tag").Build(); }, false},
    {"JunkBetweenFrames", [] { return MpegFileBuilder().Frames(kCbr, 100).Junk(777).Frames(kCbr, 100).Build(); }, false},
    {"NoiseBetweenFrames", [] { return MpegFileBuilder().Frames(kCbr, 100).Noise(5000, 7).Frames(kCbr, 100).Build(); }, false},
    {"TruncatedLastFrame", [] {
         Bytes b = MpegFileBuilder().Frames(kCbr, 150).Build();
         // A 128 kbit/s frame at 44100 Hz is 417 or 418 bytes long, so removing 200 damages the
         // last frame and leaves the one before it complete.
         b.resize(b.size() - 200);
         return b;
     }, false},
    {"LameInfoFrame", [] { return MpegFileBuilder().LameFrame(kCbr).Frames(kCbr, 150).Build(); }, true},
    {"Rmp3", [] { return WrapRmp3(ToneFile(false)); }, false},
    {"Wave", [] { return WrapWave(ToneFile(false)); }, false},
    {"RateChangeMidStream", [] { return Concat(ToneFile(false, 44100, 2, 700), ToneFile(false, 22050, 1, 700)); }, false},
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

// The music the transcoder counts, in 100 ns units, rounded up.
TEST_P(DurationTest, GraphDurationCountsTheAnalysisFrames) {
    TempDir dir;
    const auto file = dir.Write("file.mp3", GetParam().make());
    CMp3FileInfo info;
    info.Open(WidePath(file));
    // Besides ruling out a zero divisor, this keeps the scale check fair: dropping a fraction of a
    // millisecond from more than 100 ms changes the ratio by less than 1%.
    ASSERT_GT(info.GetDurationMs(), 100);
    const LONGLONG music = PcmMusicSamples(info);
    const LONGLONG rate = info.GetFirstFrame().GetSampleRate();
    // Rounded down, so the scale below comes out at 1.0 or slightly above. 345600 samples at 44100
    // Hz last 7836.73 ms; ms is then 7836 and the scale about 1.00009.
    const LONG ms = static_cast<LONG>(music * 1000 / rate);

    PcmGraph g;
    ASSERT_EQ(g.BuildLikeTranscoder(file, GetParam().preferFileSource, 48000), S_OK);
    const LONGLONG d = g.Duration();
    // Exact, but for frames of other rates found in junk, which count in fractions of a sample.
    EXPECT_NEAR(static_cast<double>(d), static_cast<double>((music * 10000000 + rate - 1) / rate), 1e7 / rate);
    // The transcoder's time scale, which must snap to exactly 1.0.
    const double scale = static_cast<double>(d) / 10000.0 / ms;
    EXPECT_GE(scale, 1.0);
    EXPECT_LT(scale, 1.01);
}

// Compares the promised duration with what is really delivered, to within one sample at 48000 Hz.
// A duration of 78367347 units stands for 376163.3 samples per channel. The size is halved for
// mono files too, so two-channel output is expected from them as well.
TEST_P(DurationTest, StreamLengthIsTheDuration) {
    TempDir dir;
    const auto file = dir.Write("file.mp3", GetParam().make());
    PcmGraph g;
    ASSERT_EQ(g.BuildLikeTranscoder(file, GetParam().preferFileSource, 48000), S_OK);
    const LONGLONG d = g.Duration();
    ASSERT_EQ(g.Start(0), S_OK);
    std::vector<int16_t> pcm;
    ASSERT_EQ(g.ReadAll(pcm), S_OK);
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2), static_cast<double>(d) * 48000 / 1e7, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Files, DurationTest, ::testing::ValuesIn(kDurationCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- seeking

struct SeekCase {
    const char* name;
    bool vbr;
    int rate;
    int channels;
    LONG outRate;
};

// The first two cases keep the file's rate, which switches on the exact comparison in the test;
// the rest convert up or down and are checked by lag alone.
const SeekCase kSeekCases[] = {
    {"Cbr44kTo44k", false, 44100, 2, 44100},
    {"Vbr44kTo44k", true, 44100, 2, 44100},
    {"Cbr44kTo48k", false, 44100, 2, 48000},
    {"Vbr44kTo48k", true, 44100, 2, 48000},
    {"Vbr48kTo44k", true, 48000, 2, 44100},
    {"Vbr22kMonoTo48k", true, 22050, 1, 48000},
    {"Cbr32kTo48k", false, 32000, 2, 48000},
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

// The stream read from 0 is the reference. For each start time the graph is built afresh, and both
// the length and the position of the new stream are measured against that reference.
TEST_P(SeekTest, StreamStartedAtTBeginsWithTheSampleAtT) {
    const SeekCase& c = GetParam();
    TempDir dir;
    const auto file = dir.Write("seek.mp3", ToneFile(c.vbr, c.rate, c.channels, 3000));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::FileSource, c.outRate), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    std::vector<int16_t> whole;
    ASSERT_EQ(g.ReadAll(whole), S_OK);
    const auto reference = Channel(whole, 2, 0);

    // A frame of 1152 samples at 44100 Hz lasts 26.12 ms, so 26 and 27 fall on either side of the
    // first frame boundary, while 1 and 13 lie inside the first frame.
    for (LONG ms : {1, 13, 26, 27, 100, 251, 500, 777, 1001, 1499, 2222, 2900}) {
        SCOPED_TRACE("t = " + std::to_string(ms) + " ms");
        ASSERT_EQ(g.Build(file, SourceKind::FileSource, c.outRate), S_OK);
        ASSERT_EQ(g.Start(static_cast<REFERENCE_TIME>(ms) * 10000), S_OK);
        std::vector<int16_t> pcm;
        ASSERT_EQ(g.ReadAll(pcm), S_OK);
        const auto sought = Channel(pcm, 2, 0);
        // Often not a whole number: 13 ms at 44100 Hz is sample 573.3, hence the tolerances in the
        // checks below.
        const double expected = ms * c.outRate / 1000.0;
        EXPECT_NEAR(static_cast<double>(sought.size()), static_cast<double>(reference.size()) - expected, 1.5);
        const size_t length = std::min<size_t>(2048, sought.size());
        ASSERT_GT(length, 256u);
        // The search spans 12 samples either way but the result must lie within 1, so a small
        // misplacement is reported with its actual lag.
        EXPECT_NEAR(BestLag(reference, sought, 0, length, expected, 12), expected, 1.0);
        if (c.rate == c.outRate) {
            // Without rate conversion the samples are the very same ones.
            const auto first = static_cast<size_t>(std::ceil(expected - 1e-9));
            ASSERT_LE(first + length, reference.size());
            for (size_t i = 0; i < length; ++i) ASSERT_EQ(sought[i], reference[first + i]) << "at sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SeekTest, ::testing::ValuesIn(kSeekCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A start at the end, one 100 ns unit past it or far beyond it is not an error: Start succeeds and
// the read ends normally without a sample.
TEST(Seek, StartAtOrPastTheEndGivesAnEmptyStream) {
    TempDir dir;
    const auto file = dir.Write("short.mp3", ToneFile(false, 44100, 2, 500));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    const LONGLONG d = g.Duration();
    for (LONGLONG start : {d, d + 1, d * 3}) {
        // Each position gets a newly built graph, so no start depends on the one before.
        ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
        ASSERT_EQ(g.Start(start), S_OK);
        std::vector<int16_t> pcm;
        EXPECT_EQ(g.ReadAll(pcm), S_OK);
        EXPECT_TRUE(pcm.empty());
    }
}

}  // namespace
}  // namespace kvo::test
