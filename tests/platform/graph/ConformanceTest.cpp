// The conformance streams of the MPEG audio standards, decoded through the
// graph (source, splitter, ACM wrapper, straight into the sink at the
// stream's own rate), against their reference decodes. See the README of
// the collection for the agreement each stream is known to reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "GraphHarness.h"
#include "SignalAnalysis.h"
#include "support/TestFiles.h"
#include <strmbase/mpegheader.h>

namespace kvo::test {
namespace {

std::filesystem::path ConformanceDir() { return std::filesystem::path(KVO_SOURCE_DIR) / ".." / "shared" / "media" / "conformance"; }

struct Decoded {
    std::vector<int16_t> pcm;
    std::vector<int16_t> reference;
    LONG rate = 0, channels = 0;
    LONGLONG duration = 0;
};

// Decodes NAME.bit (copied to an .mp3 name) and reads NAME.pcm.
::testing::AssertionResult Decode(const std::string& name, TempDir& dir, Decoded& out) {
    const auto bit = ConformanceDir() / (name + ".bit");
    const auto file = dir.Write(name + ".mp3", ReadFileBytes(bit));
    const auto ref = ReadFileBytes(ConformanceDir() / (name + ".pcm"));
    out.reference.resize(ref.size() / 2);
    std::memcpy(out.reference.data(), ref.data(), out.reference.size() * 2);
    PcmGraph g;
    HRESULT hr = g.BuildLikeTranscoder(file, false, 0);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "build: 0x" << std::hex << hr;
    LONG bits = 0;
    hr = g.sink->GetFormat(&bits, &out.rate, &out.channels);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "format: 0x" << std::hex << hr;
    out.duration = g.Duration();
    hr = g.Start(0);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "run: 0x" << std::hex << hr;
    hr = g.ReadAll(out.pcm);
    if (FAILED(hr)) return ::testing::AssertionFailure() << "read: 0x" << std::hex << hr;
    return ::testing::AssertionSuccess();
}

class ConformanceTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(ConformanceDir() / "README.md"))
            GTEST_SKIP() << "conformance streams not found at " << ConformanceDir();
    }
};

class WithinOneLsb : public ConformanceTest {};

TEST_P(WithinOneLsb, MatchesTheReferenceOnTheCommonPart) {
    TempDir dir;
    Decoded d;
    ASSERT_TRUE(Decode(GetParam(), dir, d));
    // Every frame of the stream is decoded, and all but the last frame is compared.
    const auto frames = static_cast<size_t>(d.duration * d.rate / 10000000);
    EXPECT_NEAR(static_cast<double>(d.pcm.size() / d.channels), static_cast<double>(frames), 1.0);
    const size_t common = std::min(d.pcm.size(), d.reference.size());
    ASSERT_GE(common + static_cast<size_t>(1152 * d.channels), d.pcm.size());
    size_t worst = 0, off = 0;
    for (size_t i = 0; i < common; ++i) {
        const size_t e = static_cast<size_t>(std::abs(int{d.pcm[i]} - int{d.reference[i]}));
        if (e > 1) ++off;
        worst = std::max(worst, e);
    }
    EXPECT_EQ(off, 0u) << "largest difference " << worst;
}

INSTANTIATE_TEST_SUITE_P(Streams, WithinOneLsb,
                         ::testing::Values("l3-compl", "l3-he_32khz", "l3-he_44khz", "l3-he_48khz", "l3-hecommon", "l3-si",
                                           "l3-si_block", "l3-si_huff", "M2L3_bitrate_16_all", "M2L3_bitrate_22_all",
                                           "M2L3_bitrate_24_all", "M2L3_compl24", "M2L3_noise", "l1-fl1", "l1-fl2", "l1-fl3",
                                           "l1-fl4", "l1-fl5", "l1-fl6", "l1-fl7", "l1-fl8", "l2-fl10", "l2-fl11", "l2-fl12",
                                           "l2-fl13", "l2-fl14", "l2-fl15", "l2-fl16"),
                         [](const auto& p) {
                             std::string n = p.param;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

class Conformance : public ConformanceTest {};

// Bit-rate index 0 is not a frame for the analysis; the false syncs it
// finds inside the stream keep their time but play as silence, not noise.
TEST_F(Conformance, FreeFormatStreamPlaysAsSilenceOfTheAnalysedLength) {
    TempDir dir;
    Decoded d;
    ASSERT_TRUE(Decode("l3-he_free", dir, d));
    EXPECT_NEAR(static_cast<double>(d.pcm.size() / d.channels), static_cast<double>(d.duration) * d.rate / 1e7, 1.0);
    EXPECT_TRUE(std::all_of(d.pcm.begin(), d.pcm.end(), [](int16_t v) { return v == 0; }));
}

// Junk before the first real frame holds two frames the analysis counts:
// the stream keeps them, and matches the reference two frames later.
TEST_F(Conformance, LeadingJunkStreamMatchesTwoFramesOn) {
    TempDir dir;
    Decoded d;
    ASSERT_TRUE(Decode("l3-sin1k0db", dir, d));
    const size_t shift = 2 * 1152 * static_cast<size_t>(d.channels);
    ASSERT_GT(d.pcm.size(), shift + d.reference.size() / 2);
    const size_t common = std::min(d.pcm.size() - shift, d.reference.size());
    size_t off = 0;
    for (size_t i = 0; i < common; ++i) off += std::abs(int{d.pcm[i + shift]} - int{d.reference[i]}) > 1;
    EXPECT_EQ(off, 0u);
}

// The stream turns from mono to stereo and back. The PCM keeps the format
// of its first frame (mono), with the stereo frames mixed down.
TEST_F(Conformance, ChannelModeChangeKeepsTheNegotiatedFormat) {
    TempDir dir;
    Decoded d;
    ASSERT_TRUE(Decode("l3-he_mode", dir, d));
    ASSERT_EQ(d.channels, 1);
    EXPECT_NEAR(static_cast<double>(d.pcm.size()), static_cast<double>(d.duration) * d.rate / 1e7, 1.0);

    // The reference changes its channel count with the frames: follow the stream's headers.
    const auto bit = ReadFileBytes(ConformanceDir() / "l3-he_mode.bit");
    std::vector<int> frameChannels;
    for (size_t p = 0; p + 4 <= bit.size();) {
        strm::MpegHeader h;
        if (!strm::DecodeMpegHeader(bit.data() + p, h)) {
            ++p;
            continue;
        }
        frameChannels.push_back(h.channels);
        p += h.frameBytes;
    }
    std::vector<double> expected, got;
    size_t r = 0;
    for (size_t f = 0; f < frameChannels.size(); ++f) {
        const int ch = frameChannels[f];
        if (r + 1152u * ch > d.reference.size()) break;
        const bool nearChange = (f > 0 && frameChannels[f - 1] != ch) || (f + 1 < frameChannels.size() && frameChannels[f + 1] != ch);
        for (size_t i = 0; i < 1152; ++i) {
            const double v = ch == 1 ? d.reference[r + i] : (d.reference[r + 2 * i] + d.reference[r + 2 * i + 1]) / 2.0;
            if (!nearChange && f * 1152 + i < d.pcm.size()) {
                expected.push_back(v);
                got.push_back(d.pcm[f * 1152 + i]);
            }
        }
        r += 1152u * ch;
    }
    ASSERT_GT(expected.size(), d.pcm.size() / 2);
    double signal = 0, noise = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        signal += expected[i] * expected[i];
        noise += (expected[i] - got[i]) * (expected[i] - got[i]);
    }
    EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 60.0);
}

}  // namespace
}  // namespace kvo::test
