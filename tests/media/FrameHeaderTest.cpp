/*
 * Checks how CMp3FrameHeader turns four header bytes into geometry, raw fields and stream codes,
 * and what it does with bad input. Some tests build headers from a FrameSpec with EncodeHeader and
 * compare the parsed values with FrameBytes, SamplesPerFrame and FrameSeconds; others use fixed
 * bytes and literal numbers, so an error shared by builder and parser would still show. Parse has
 * to succeed once before the accessors may be called, and a failing Parse leaves the earlier
 * record in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <win/winerror.h>

#include "media/Mp3FrameHeader.h"
#include "support/Hresult.h"
#include "support/MpegBuilder.h"

using namespace kvo::test;

namespace {

// Version and layer are what a row sets in spec; the test overwrites bit rate, sample rate,
// padding and CRC. streamType is the code expected for the whole row.
struct GeometryCase {
    FrameSpec spec;
    uint32_t streamType;
};

// One row per version and layer, every bit-rate index and sample-rate index
// of it, with and without padding and CRC.
class FrameGeometry : public ::testing::TestWithParam<GeometryCase> {};

// The loops give 14 × 3 × 2 × 2 = 168 headers per row, or 1,512 over the nine rows.
TEST_P(FrameGeometry, EveryRateOfTheRowDecodesToTheStandardsLength) {
    const GeometryCase& c = GetParam();
    // The tables hold kbit/s for bit-rate indexes 1 to 14 in order; index 0 (free format) and
    // index 15 are rejected and tested below.
    static const int kMpeg1[3][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int kMpeg2L1[14] = {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
    static const int kMpeg2L23[14] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    // The row is picked by the enumerator's value, so MpegVersion must number Mpeg1, Mpeg2 and
    // Mpeg25 as 0, 1 and 2.
    static const int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    const int* bitrates = c.spec.version == MpegVersion::Mpeg1 ? kMpeg1[c.spec.layer - 1]
                          : c.spec.layer == 1                  ? kMpeg2L1
                                                               : kMpeg2L23;
    for (int b = 0; b < 14; ++b) {
        for (int rate : kRates[static_cast<int>(c.spec.version)]) {
            for (bool padding : {false, true}) {
                for (bool crc : {false, true}) {
                    FrameSpec spec = c.spec;
                    spec.bitrateKbps = bitrates[b];
                    spec.sampleRate = rate;
                    spec.padding = padding;
                    spec.crc = crc;
                    const auto bytes = EncodeHeader(spec);
                    CMp3FrameHeader h;
                    ASSERT_EQ(h.Parse(bytes.data(), bytes.size()), S_OK) << bitrates[b] << " kbit/s " << rate << " Hz";
                    EXPECT_EQ(h.GetBitrate(), static_cast<uint32_t>(bitrates[b]) * 1000);
                    EXPECT_EQ(h.GetSampleRate(), static_cast<uint32_t>(rate));
                    EXPECT_EQ(h.GetFrameLength(), FrameBytes(spec)) << bitrates[b] << " kbit/s " << rate << " Hz";
                    EXPECT_EQ(h.GetStreamType(), c.streamType);
                    // PCM is counted as 16-bit samples, 2 bytes for each channel.
                    EXPECT_EQ(h.GetPcmBytesPerFrame(), SamplesPerFrame(spec) * 2 * h.GetChannels());
                    EXPECT_DOUBLE_EQ(h.GetFrameDuration(), FrameSeconds(spec));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllRows, FrameGeometry,
    ::testing::Values(GeometryCase{{MpegVersion::Mpeg1, 1}, 1}, GeometryCase{{MpegVersion::Mpeg1, 2}, 1},
                      GeometryCase{{MpegVersion::Mpeg1, 3}, 2}, GeometryCase{{MpegVersion::Mpeg2, 1}, 3},
                      GeometryCase{{MpegVersion::Mpeg2, 2}, 3}, GeometryCase{{MpegVersion::Mpeg2, 3}, 4},
                      GeometryCase{{MpegVersion::Mpeg25, 1}, 5}, GeometryCase{{MpegVersion::Mpeg25, 2}, 5},
                      GeometryCase{{MpegVersion::Mpeg25, 3}, 6}));

TEST(FrameHeader, KnownMpeg1Layer3HeaderGivesItsGeometry) {
    const BYTE bytes[] = {0xFF, 0xFB, 0x90, 0x64};
    CMp3FrameHeader h;
    ASSERT_EQ(h.Parse(bytes, 4), S_OK);
    // 144 × 128,000 / 44,100 = 417.96, and the fraction is dropped; the padding bit set in the
    // second array adds one byte.
    EXPECT_EQ(h.GetFrameLength(), 417u);
    EXPECT_EQ(h.GetChannels(), 2u);
    EXPECT_EQ(h.GetStreamType(), 2u);
    EXPECT_EQ(h.GetPcmBytesPerFrame(), 4608u);
    EXPECT_DOUBLE_EQ(h.GetFrameDuration(), 1152.0 / 44100.0);
    const Mp3AudioFormat f = h.GetAudioFormat();
    EXPECT_EQ(f.bitrate, 128000u);
    EXPECT_EQ(f.sampleRate, 44100u);
    EXPECT_EQ(f.channelMode, 3u);
    EXPECT_EQ(f.reserved, 0u);

    const BYTE padded[] = {0xFF, 0xFB, 0x92, 0x64};
    ASSERT_EQ(h.Parse(padded, 4), S_OK);
    EXPECT_EQ(h.GetFrameLength(), 418u);
}

TEST(FrameHeader, RawFieldsAreStoredAsInTheHeader) {
    FrameSpec spec{MpegVersion::Mpeg1, 3, 128, 48000, true, ChannelMode::JointStereo, true, 3, true, true, true, 3};
    const auto bytes = EncodeHeader(spec);
    ASSERT_EQ(bytes, (std::array<uint8_t, 4>{0xFF, 0xFA, 0x97, 0x7F}));
    CMp3FrameHeader h;
    ASSERT_EQ(h.Parse(bytes.data(), 4), S_OK);
    const Mp3HeaderFields& f = h.GetFields();
    // Sync keeps the second byte's high nibble in place and version is the one bit below it, so
    // 0xFA gives 0xF0 and 1.
    EXPECT_EQ(f.sync, 0xF0);
    EXPECT_EQ(f.version, 1);
    EXPECT_EQ(f.layer, 1);
    EXPECT_EQ(f.protection, 0);
    EXPECT_EQ(f.bitrateIndex, 9);
    EXPECT_EQ(f.sampleRateIndex, 1);
    EXPECT_EQ(f.padding, 1);
    EXPECT_EQ(f.privateBit, 1);
    EXPECT_EQ(f.channelMode, 1);
    EXPECT_EQ(f.modeExtension, 3);
    EXPECT_EQ(f.copyright, 1);
    EXPECT_EQ(f.original, 1);
    EXPECT_EQ(f.emphasis, 3);
    EXPECT_EQ(h.GetSampleRate(), 48000u);
}

TEST(FrameHeader, ChannelModeGivesChannelsAndCode) {
    // The mode is the top two bits of the last byte. The code is that value plus 2, except that
    // mono (3) gives 1.
    const struct {
        BYTE b3;
        uint32_t channels, code;
    } cases[] = {{0x00, 2, 2}, {0x40, 2, 3}, {0x80, 2, 4}, {0xC0, 1, 1}};
    for (const auto& c : cases) {
        const BYTE bytes[] = {0xFF, 0xFB, 0x90, c.b3};
        CMp3FrameHeader h;
        ASSERT_EQ(h.Parse(bytes, 4), S_OK);
        EXPECT_EQ(h.GetChannels(), c.channels) << int(c.b3);
        EXPECT_EQ(h.GetAudioFormat().channelMode, c.code) << int(c.b3);
        EXPECT_EQ(h.GetPcmBytesPerFrame(), 1152 * 2 * c.channels);
        EXPECT_DOUBLE_EQ(h.GetFrameDuration(), 1152.0 / 44100.0);
    }
}

TEST(FrameHeader, InvalidHeadersAreRejected) {
    // The rows start from the valid FF FB 90 64 and change one byte, so the named defect is the
    // sole reason for the failure.
    const struct {
        const char* what;
        BYTE b[4];
    } cases[] = {
        {"first byte not 0xFF", {0xFE, 0xFB, 0x90, 0x64}},
        {"sync bits missing", {0xFF, 0xDB, 0x90, 0x64}},
        {"layer bits 00 (MPEG-1)", {0xFF, 0xF9, 0x90, 0x64}},
        {"layer bits 00 (MPEG-2)", {0xFF, 0xF1, 0x90, 0x64}},
        {"layer bits 00 (MPEG-2.5)", {0xFF, 0xE1, 0x90, 0x64}},
        {"free format", {0xFF, 0xFB, 0x00, 0x64}},
        {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x64}},
        {"sample-rate index 3", {0xFF, 0xFB, 0x9C, 0x64}},
        {"reserved version, Layer III", {0xFF, 0xEB, 0x90, 0x64}},
        {"reserved version, Layer II", {0xFF, 0xED, 0x90, 0x64}},
        {"reserved version, Layer I", {0xFF, 0xEF, 0x90, 0x64}},
        {"reserved version, no CRC bit", {0xFF, 0xEA, 0x90, 0x64}},
    };
    for (const auto& c : cases) {
        CMp3FrameHeader h;
        EXPECT_EQ(HrHex(h.Parse(c.b, 4)), HrHex(E_FAIL)) << c.what;
        EXPECT_FALSE(h.IsValid()) << c.what;
    }
}

TEST(FrameHeader, ArgumentsAreCheckedAndAFailureKeepsTheRecord) {
    const BYTE good[] = {0xFF, 0xFB, 0x90, 0x64};
    const BYTE bad[] = {0xFF, 0xFB, 0xF0, 0x64};
    CMp3FrameHeader h;
    // A null pointer and a short size have codes of their own; E_FAIL is left to four readable
    // bytes that form no valid header.
    EXPECT_EQ(HrHex(h.Parse(nullptr, 4)), HrHex(E_POINTER));
    EXPECT_EQ(HrHex(h.Parse(good, 3)), HrHex(E_INVALIDARG));
    EXPECT_FALSE(h.IsValid());
    ASSERT_EQ(h.Parse(good, 4), S_OK);
    // Parse must not touch its record before the checks have passed, or this failure would wipe
    // the 417-byte frame tested at the end.
    EXPECT_EQ(HrHex(h.Parse(bad, 4)), HrHex(E_FAIL));
    EXPECT_EQ(HrHex(h.Parse(good, 2)), HrHex(E_INVALIDARG));
    ASSERT_TRUE(h.IsValid());
    EXPECT_EQ(h.GetFrameLength(), 417u);
    EXPECT_EQ(h.GetBitrate(), 128000u);
}

TEST(FrameHeader, AccessorsOfAnInvalidRecordRaiseFail) {
    const CMp3FrameHeader h;
    const std::function<void()> calls[] = {
        [&] { h.GetFrameLength(); },   [&] { h.GetChannels(); },   [&] { h.GetPcmBytesPerFrame(); },
        [&] { h.GetStreamType(); },    [&] { h.GetAudioFormat(); }, [&] { h.GetFrameDuration(); },
        [&] { h.GetSamplesPerFrame(); }, [&] { h.GetBitrate(); },  [&] { h.GetSampleRate(); },
        [&] { h.GetFields(); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(HrHex(RaisedHr(calls[i])), HrHex(E_FAIL)) << "accessor " << i;
}

}  // namespace
