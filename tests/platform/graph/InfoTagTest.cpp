// The encoder's tag frame, read by the product's file analysis and by the
// graph's splitter from the same bytes: both must find the same tag, frame
// count, delay and padding, or the promised length and the stream differ.
#include <gtest/gtest.h>

#include <string>
#include <strmbase/mpeginfotag.h>
#include <win/winerror.h>

#include "media/Mp3InfoTag.h"
#include "support/MpegBuilder.h"

namespace kvo::test {
namespace {

// Writes the most significant byte first, as the tag stores its numbers: 1234 becomes 00 00 04 D2.
void Put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// The main data of a tag frame: "Xing" or "Info" with the fields its flags
// name, then the encoder's name and at offset 21 its delay and padding.
Bytes XingPayload(const char* id, uint32_t flags, uint32_t frames, const char* encoder, uint32_t delay, uint32_t padding) {
    Bytes b(id, id + 4);
    Put32(b, flags);
    // A field takes up space only if its flag is set, so the encoder's name moves with the flags.
    // With 15 it starts 4 + 4 + 4 + 4 + 100 + 4 = 120 bytes into the payload, with 1 only 12.
    if (flags & 1) Put32(b, frames);
    if (flags & 2) Put32(b, 123456);
    if (flags & 4) b.resize(b.size() + 100, 0x11);
    if (flags & 8) Put32(b, 57);
    if (encoder) {
        const size_t at = b.size();
        b.insert(b.end(), encoder, encoder + 4);
        // Makes room for the 24 bytes up to the end of the padding, so the three writes below stay
        // in range.
        b.resize(at + 24, 0);
        // Two 12-bit numbers share three bytes. Delay 576 (0x240) and padding 1103 (0x44F) become
        // 24 04 4F. Neither may exceed 4095, or its upper bits would be lost or spill into the
        // other number.
        b[at + 21] = static_cast<uint8_t>(delay >> 4);
        b[at + 22] = static_cast<uint8_t>((delay & 0x0F) << 4 | padding >> 8);
        b[at + 23] = static_cast<uint8_t>(padding);
    }
    return b;
}

// One frame to build and what both readers must report for it. Where gapless is false, the
// expected delay and padding are 0, even if the payload contains other numbers.
struct TagCase {
    const char* name;
    FrameSpec spec;
    size_t offset;  // where the payload starts, after the header
    Bytes payload;
    bool present;
    uint32_t frames;
    bool gapless;
    uint32_t delay, padding;
    size_t cut = 0;  // bytes of the frame left out at its end
};

// The tag follows the side information, whose size depends on version and channels: 32 bytes for
// MPEG-1 stereo, 17 for MPEG-1 mono and MPEG-2 stereo, 9 for MPEG-2 mono. The offsets in kCases
// come from this.
const FrameSpec kStereo{MpegVersion::Mpeg1, 3, 128, 44100};
const FrameSpec kMono{MpegVersion::Mpeg1, 3, 64, 48000, false, ChannelMode::Mono};
const FrameSpec kMpeg2Mono{MpegVersion::Mpeg2, 3, 64, 22050, false, ChannelMode::Mono};
const FrameSpec kMpeg2Stereo{MpegVersion::Mpeg2, 3, 64, 24000};
const FrameSpec kLayer2{MpegVersion::Mpeg1, 2, 192, 44100};

class InfoTagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(InfoTagTest, BothReadersFindTheSameTag) {
    const TagCase& c = GetParam();
    // Zeros stand in for the side information, so the payload begins exactly c.offset bytes after
    // the header.
    Bytes payload(c.offset, 0);
    payload.insert(payload.end(), c.payload.begin(), c.payload.end());
    Bytes frame = MpegFileBuilder().FrameWithPayload(c.spec, payload).Build();
    frame.resize(frame.size() - c.cut);

    CMp3FrameHeader header;
    ASSERT_EQ(header.Parse(frame.data(), frame.size()), S_OK);
    const Mp3InfoTag product = ParseMp3InfoTag(frame.data(), frame.size(), header);
    // Means that the bytes were examined, not that a tag was found, so it holds for the cases
    // without a tag as well.
    EXPECT_TRUE(product.read);
    EXPECT_EQ(product.present, c.present);
    EXPECT_EQ(product.frames, c.frames);
    EXPECT_EQ(product.gapless, c.gapless);
    EXPECT_EQ(product.encoderDelay, c.delay);
    EXPECT_EQ(product.encoderPadding, c.padding);

    strm::MpegHeader h;
    ASSERT_TRUE(strm::DecodeMpegHeader(frame.data(), h));
    strm::MpegInfoTag graph;
    // This reader reports presence through its return value, where the product's reader has a
    // field for it.
    EXPECT_EQ(strm::ParseMpegInfoTag(frame.data(), frame.size(), h, graph), c.present);
    EXPECT_EQ(graph.frames, c.frames);
    EXPECT_EQ(graph.gapless, c.gapless);
    EXPECT_EQ(graph.encoderDelay, c.delay);
    EXPECT_EQ(graph.encoderPadding, c.padding);
}

// The last case cuts 250 bytes from a 417-byte frame, leaving 167. The encoder's name starts at 4
// + 32 + 120 = 156 and its data would end at 180, so the frame count survives while delay and
// padding do not. "GOGO" likewise keeps its count but is not taken as a source of delay and
// padding.
const TagCase kCases[] = {
    {"InfoWithEveryFieldAndLame", kStereo, 32, XingPayload("Info", 15, 1234, "LAME", 576, 1103), true, 1234, true, 576, 1103},
    {"XingFramesOnly", kStereo, 32, XingPayload("Xing", 1, 77, "LAME", 1105, 0), true, 77, true, 1105, 0},
    {"LargestDelayAndPadding", kStereo, 32, XingPayload("Info", 1, 9, "LAME", 4095, 4095), true, 9, true, 4095, 4095},
    {"WrittenByLavf", kStereo, 32, XingPayload("Info", 3, 500, "Lavf", 1105, 687), true, 500, true, 1105, 687},
    {"InfoWithoutEncoder", kStereo, 32, XingPayload("Info", 15, 300, nullptr, 0, 0), true, 300, false, 0, 0},
    {"OtherEncoderName", kStereo, 32, XingPayload("Info", 1, 300, "GOGO", 576, 100), true, 300, false, 0, 0},
    {"MonoSideInformation", kMono, 17, XingPayload("Info", 15, 42, "LAME", 576, 300), true, 42, true, 576, 300},
    {"Mpeg2Mono", kMpeg2Mono, 9, XingPayload("Info", 15, 64, "LAME", 576, 432), true, 64, true, 576, 432},
    {"Mpeg2Stereo", kMpeg2Stereo, 17, XingPayload("Xing", 1, 65, "LAME", 576, 1), true, 65, true, 576, 1},
    {"Vbri", kStereo, 32, Bytes{'V', 'B', 'R', 'I', 0, 1, 0x04, 0x81, 0, 50, 0, 1, 0, 0, 0, 0, 0x03, 0xE8, 0, 0}, true, 1000, false, 0, 0},
    {"AtTheWrongOffset", kStereo, 17, XingPayload("Info", 15, 1, "LAME", 576, 1), false, 0, false, 0, 0},
    {"PlainAudioFrame", kStereo, 32, Bytes(40, 0x5A), false, 0, false, 0, 0},
    {"LayerIIIsNeverATag", kLayer2, 32, XingPayload("Info", 15, 3, "LAME", 576, 1), false, 0, false, 0, 0},
    {"CutBeforeTheEncoder", kStereo, 32, XingPayload("Info", 15, 1234, "LAME", 576, 1103), true, 1234, false, 0, 0, 250},
};

// The case names become part of the gtest test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, InfoTagTest, ::testing::ValuesIn(kCases), [](const auto& p) { return std::string(p.param.name); });

// With no bytes to look at, read stays false, which lets a caller tell "not examined" from
// "examined, no tag". The header still comes from a real frame, so only the missing data can cause
// the result.
TEST(InfoTag, NoBytesIsNoTagAndSaysSo) {
    CMp3FrameHeader header;
    const Bytes frame = MpegFileBuilder().Frames(kStereo, 1).Build();
    ASSERT_EQ(header.Parse(frame.data(), frame.size()), S_OK);
    const Mp3InfoTag tag = ParseMp3InfoTag(nullptr, 0, header);
    EXPECT_FALSE(tag.read);
    EXPECT_FALSE(tag.present);
}

}  // namespace
}  // namespace kvo::test
