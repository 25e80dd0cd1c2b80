/*
 * Checks CMp3FileInfo against files built byte by byte, made by a real encoder or hit by injected
 * platform faults. Open reads parts of the file, recognises tags and containers and finds the
 * first frame. Duration, average bit rate, frame count and the VBR answer come from a later scan
 * that opens the path again, so tests ask for duration or average before they check the other two.
 * Failures arrive as raised HRESULTs, which RaisedHr turns into values to compare.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <win/faults.h>
#include <win/winerror.h>

#include "media/Mp3FileInfo.h"
#include "support/Hresult.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

using namespace kvo::test;

namespace {

// An MPEG-1 Layer III frame has 144 × bit rate / sample rate bytes, rounded down: 160 kbit/s gives
// 522.4, so 522. For MPEG-2.5 the factor is 72, and 8 kbit/s at 8 kHz gives 72.
const FrameSpec kCbr128{MpegVersion::Mpeg1, 3, 128, 44100};  // 417 bytes
const FrameSpec kCbr160{MpegVersion::Mpeg1, 3, 160, 44100};  // 522 bytes
const FrameSpec kTiny{MpegVersion::Mpeg25, 3, 8, 8000};      // 72 bytes, 72 ms

// Duration in ms of count frames of spec, as the scan sums it.
LONG DurationOf(const FrameSpec& spec, size_t count) {
    double total = 0;
    // Adding frame by frame repeats the scan's floating-point rounding; count × FrameSeconds could
    // land on the other side of a whole millisecond after the cast.
    for (size_t i = 0; i < count; ++i) total += FrameSeconds(spec);
    return static_cast<LONG>(total * 1000);
}

// Arms one fault for the life of the scope and disarms it even when an ASSERT leaves the test
// early, so that later tests don't inherit it. nth counts from 1, starting at the arming.
struct FaultGuard {
    FaultGuard(uint32_t sites, uint64_t nth) { KvoFaultArm(sites, nth); }
    ~FaultGuard() { KvoFaultDisarm(); }
};

// Gives each test a fresh directory. Write uses the name a.mp3 unless told otherwise, so a second
// file replaces the first; pass names when several must exist at once.
class Mp3FileInfoTest : public ::testing::Test {
protected:
    std::u16string Write(const Bytes& bytes, std::string_view name = "a.mp3") {
        return WidePath(dir_.Write(name, bytes));
    }
    // The HRESULT Open raises on these bytes, S_OK when it succeeds.
    HRESULT OpenHr(CMp3FileInfo& info, const Bytes& bytes) {
        const std::u16string path = Write(bytes);
        return RaisedHr([&] { info.Open(path); });
    }
    // EXPECT is used because ASSERT needs a void function; after a failed Open the test goes on
    // with an unopened object, whose accessors raise.
    CMp3FileInfo Opened(const Bytes& bytes) {
        CMp3FileInfo info;
        const HRESULT hr = OpenHr(info, bytes);
        EXPECT_EQ(HrHex(hr), HrHex(S_OK));
        return info;
    }

    // The directory stays until the test ends, because the scan opens the file again by its path.
    TempDir dir_;
};

TEST_F(Mp3FileInfoTest, PlainConstantRateFile) {
    CMp3FileInfo info = Opened(CbrStream(kCbr128, 20));
    EXPECT_FALSE(info.HasId3v2Tag());
    EXPECT_FALSE(info.HasId3v1Tag());
    EXPECT_FALSE(info.IsRiffMp3());
    EXPECT_FALSE(info.IsWave());
    EXPECT_FALSE(info.HasLameTag());
    EXPECT_EQ(info.GetDataOffset(), 0u);
    EXPECT_EQ(info.GetFirstFrameOffset(), 0u);
    EXPECT_EQ(info.GetFileSize(), 20u * 417);
    EXPECT_EQ(info.GetFirstFrame().GetFrameLength(), 417u);
    EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, 20));
    // 20 × 1152 / 44,100 s = 522.4 ms, cut to 522. The literal guards against a mistake that
    // DurationOf would share with the scan.
    EXPECT_EQ(info.GetDurationMs(), 522);
    EXPECT_EQ(info.GetAverageBitrate(), 128000u);
    EXPECT_EQ(info.GetFrameCount(), 20u);
    EXPECT_FALSE(info.IsVbr());
}

// An ID3v2 size has 7 bits per byte: 00 00 02 01 is 2 × 128 + 1 = 257, and the 10-byte header
// makes it 267. In the third row 3 × 128 + 33 + 10 = 427, which lies inside the 522-byte frame
// starting at 10; the search from there meets the next header at 10 + 522 + 3 = 535.
TEST_F(Mp3FileInfoTest, LeadingTagSetsDataOffsetAndSearchStartsThere) {
    const struct {
        const char* what;
        Bytes bytes;
        DWORD dataOffset, firstFrameOffset;
        // True for the 65,535-byte tag in its one exact form; the same size with version 4 or a
        // flag bit is an ordinary tag.
        bool fixed;
    } cases[] = {
        {"size bytes 00 00 02 01",
         MpegFileBuilder().Id3v2Header({0, 0, 2, 1}).Zeros(257).Frames(kCbr128, 10).Build(), 267, 267, false},
        {"junk after the tag",
         MpegFileBuilder().Id3v2Header({0, 0, 2, 1}).Zeros(257).Junk(50).Frames(kCbr128, 10).Build(), 267, 317,
         false},
        // A frame inside the tag body is not looked at: the search starts after it.
        {"frame inside the tag",
         MpegFileBuilder().Id3v2Header({0, 0, 3, 0x21}).Frames(kCbr160, 1).Zeros(3).Frames(kCbr128, 10).Build(),
         3 * 128 + 0x21 + 10, 535, false},
        {"fixed 65,535-byte tag", MpegFileBuilder().FixedId3v2().Frames(kCbr128, 10).Build(), 65535, 65535, true},
        {"same size, version 2.4", MpegFileBuilder().Id3v2(65525, 4).Frames(kCbr128, 10).Build(), 65535, 65535,
         false},
        {"same size, flags set", MpegFileBuilder().Id3v2(65525, 3, 0x80).Frames(kCbr128, 10).Build(), 65535, 65535,
         false},
    };
    for (const auto& c : cases) {
        CMp3FileInfo info;
        ASSERT_EQ(HrHex(OpenHr(info, c.bytes)), HrHex(S_OK)) << c.what;
        EXPECT_TRUE(info.HasId3v2Tag()) << c.what;
        EXPECT_EQ(info.HasFixedId3Tag(), c.fixed) << c.what;
        EXPECT_EQ(info.GetDataOffset(), c.dataOffset) << c.what;
        EXPECT_EQ(info.GetFirstFrameOffset(), c.firstFrameOffset) << c.what;
        // Zero until the scan has run, so this line must stay before GetDurationMs.
        EXPECT_EQ(info.GetFrameCount(), 0u) << c.what;
        EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, 10)) << c.what;
        EXPECT_EQ(info.GetFrameCount(), 10u) << c.what;
    }
}

TEST_F(Mp3FileInfoTest, ContainersOpenWithDataOffsetZero) {
    const Bytes mpeg = CbrStream(kCbr128, 20);  // even size: no pad byte after the data chunk
    WaveFormat extensible;
    // 0xFFFE marks the extensible form, where the real format sits in the sub-format; 0x55 is MPEG
    // Layer III and 0x50 below is MPEG.
    extensible.formatTag = 0xFFFE;
    extensible.subFormat = 0x55;
    WaveFormat mpeg1;
    mpeg1.formatTag = 0x0050;
    WaveFormat noFormat;
    noFormat.omitFmt = true;
    const struct {
        const char* what;
        Bytes bytes;
        bool riffMp3, wave;
    } cases[] = {
        {"RIFF RMP3", WrapRmp3(mpeg), true, false},
        {"WAVE MPEG Layer III", WrapWave(mpeg), false, true},
        {"WAVE MPEG", WrapWave(mpeg, mpeg1), false, true},
        {"WAVE extensible, MPEG sub-format", WrapWave(mpeg, extensible), false, true},
        {"WAVE without fmt chunk", WrapWave(mpeg, noFormat), false, true},
    };
    for (const auto& c : cases) {
        CMp3FileInfo info;
        ASSERT_EQ(HrHex(OpenHr(info, c.bytes)), HrHex(S_OK)) << c.what;
        EXPECT_EQ(info.IsRiffMp3(), c.riffMp3) << c.what;
        EXPECT_EQ(info.IsWave(), c.wave) << c.what;
        EXPECT_FALSE(info.HasId3v2Tag()) << c.what;
        EXPECT_EQ(info.GetDataOffset(), 0u) << c.what;
        // The audio ends the file, so its start is the file size minus its own. The data offset
        // stays 0 because it counts a leading tag and not a container's headers.
        EXPECT_EQ(info.GetFirstFrameOffset(), c.bytes.size() - mpeg.size()) << c.what;
        EXPECT_EQ(info.GetFirstFrame().GetBitrate(), 128000u) << c.what;
        EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, 20)) << c.what;
    }
}

TEST_F(Mp3FileInfoTest, RejectedContainersAndForms) {
    const Bytes mpeg = CbrStream(kCbr128, 20);
    WaveFormat pcm;
    pcm.formatTag = 0x0001;
    WaveFormat lowBytePcm;
    lowBytePcm.formatTag = 0x0101;
    WaveFormat extensiblePcm;
    extensiblePcm.formatTag = 0xFFFE;
    extensiblePcm.subFormat = 0x01;
    Bytes shortWave = WrapWave(Bytes{}, WaveFormat{.formatTag = 0x0055});
    // The format is an accepted one, so the E_FAIL comes from the length and not from the format.
    shortWave.resize(43);
    const struct {
        const char* what;
        Bytes bytes;
        // E_INVALIDARG means a WAVE whose format was read and is not MPEG; E_FAIL stands for the
        // other refusals.
        HRESULT hr;
    } cases[] = {
        {"WAVE PCM", WrapWave(mpeg, pcm), E_INVALIDARG},
        {"WAVE tag with PCM low byte", WrapWave(mpeg, lowBytePcm), E_INVALIDARG},
        {"WAVE extensible PCM", WrapWave(mpeg, extensiblePcm), E_INVALIDARG},
        {"RIFF AVI", Riff("AVI ", Chunk("data", mpeg)), E_FAIL},
        {"RIFF RMP3 with nothing behind it", Riff("RMP3", Bytes{}), E_FAIL},
        {"RIFF WAVE with nothing behind it", Riff("WAVE", Bytes{}), E_FAIL},
        {"WAVE probe of 43 bytes", shortWave, E_FAIL},
        {"RIFF header cut at 8 bytes", MpegFileBuilder().Text("RIFF").Zeros(4).Build(), E_FAIL},
    };
    for (const auto& c : cases) {
        CMp3FileInfo info;
        EXPECT_EQ(HrHex(OpenHr(info, c.bytes)), HrHex(c.hr)) << c.what;
        EXPECT_EQ(HrHex(RaisedHr([&] { info.GetFileSize(); })), HrHex(E_FAIL)) << c.what << ": left opened";
    }
}

// The "fmt " id is searched in the first 64 KiB; it must leave 48 bytes of
// the probe behind it. A PCM tag shows that the format was read.
TEST_F(Mp3FileInfoTest, FmtChunkPositionRule) {
    // 200 frames are 83,400 bytes, so the 64 KiB probe is full in each row, and its limit decides
    // instead of the file's end.
    const Bytes mpeg = CbrStream(kCbr128, 200);
    const struct {
        // 65,536 − 48 = 65,488 is the last offset that works; 65,490 is the next one, as chunks
        // start at even offsets.
        size_t fmtOffset;
        HRESULT hr;
    } cases[] = {{12, E_INVALIDARG}, {65488, E_INVALIDARG}, {65490, E_FAIL}, {70000, E_FAIL}};
    for (const auto& c : cases) {
        WaveFormat format;
        format.formatTag = 0x0001;
        // The fmt chunk follows the 12-byte RIFF header and the junk chunk's 8-byte header plus
        // its body: 65,488 needs 65,468 bytes of junk, and 12 needs no such chunk.
        format.leadingJunkBytes = c.fmtOffset == 12 ? 0 : static_cast<uint32_t>(c.fmtOffset - 20);
        ASSERT_EQ(WaveFmtOffset(format), c.fmtOffset);
        CMp3FileInfo info;
        EXPECT_EQ(HrHex(OpenHr(info, WrapWave(mpeg, format))), HrHex(c.hr)) << "fmt at " << c.fmtOffset;
    }
}

// Without any "fmt " id the format test reads zeros behind the probe's end:
// fine up to 65,492 bytes, refused when more is read.
TEST_F(Mp3FileInfoTest, WaveWithoutFmtChunkDependsOnProbeLength) {
    WaveFormat format;
    format.omitFmt = true;
    const struct {
        // 65,492 is 65,536 − 44, and one byte more is already refused. The 200,000-byte file fills
        // the probe.
        size_t size;
        HRESULT hr;
    } cases[] = {{65492, S_OK}, {65493, E_FAIL}, {200000, E_FAIL}};
    for (const auto& c : cases) {
        Bytes bytes = WrapWave(CbrStream(kCbr128, 100), format);
        // The 100 frames take 41,700 bytes, so each size adds zeros and cuts nothing.
        bytes.resize(c.size, 0);
        CMp3FileInfo info;
        EXPECT_EQ(HrHex(OpenHr(info, bytes)), HrHex(c.hr)) << c.size << " bytes";
    }
}

TEST_F(Mp3FileInfoTest, BadInputFailsCleanlyWithoutLeakingHandles) {
    const auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    // A real file, so that the NUL row would open it if the path were cut at the NUL; E_FAIL shows
    // that the whole string is judged.
    const std::u16string good = Write(CbrStream(kCbr128, 10), "good.mp3");
    // 11 bytes is one short of the first 12-byte read. The size bytes 00 01 00 00 mean 1 << 14 =
    // 16,384, more than the 4,170 bytes of frames that follow. The files exist side by side while
    // the loop runs, hence their different names.
    const struct {
        const char* what;
        std::u16string path;
    } cases[] = {
        {"missing file", WidePath(dir_.path() / "missing.mp3")},
        {"directory", WidePath(dir_.MakeDir("folder.mp3"))},
        {"FIFO (must not block)", WidePath(dir_.MakeFifo("pipe.mp3"))},
        {"empty file", Write({}, "empty.mp3")},
        {"11 bytes", Write(cut(CbrStream(kCbr128, 1), 11), "eleven.mp3")},
        {"100 bytes of junk", Write(MpegFileBuilder().Junk(100).Build(), "short.mp3")},
        {"junk only", Write(MpegFileBuilder().Junk(100000).Build(), "junk.mp3")},
        {"only frame cut off", Write(cut(CbrStream(kCbr128, 1), 300), "cut.mp3")},
        {"ID3v2 size past the end",
         Write(MpegFileBuilder().Id3v2Header({0, 1, 0, 0}).Frames(kCbr128, 10).Build(), "past.mp3")},
        {"ID3v2 size bytes with high bits",
         Write(MpegFileBuilder().Id3v2Header({0xFF, 0xFF, 0xFF, 0xFF}).Frames(kCbr128, 10).Build(), "high.mp3")},
        {"ID3v2 tag alone", Write(MpegFileBuilder().Id3v2(1000).Build(), "tagonly.mp3")},
        {"NUL inside the path", good + std::u16string(1, u'\0') + u"x"},
        {"empty path", u""},
    };
    for (const auto& c : cases) {
        const int fds = CountOpenFds();
        CMp3FileInfo info;
        EXPECT_EQ(HrHex(RaisedHr([&] { info.Open(c.path); })), HrHex(E_FAIL)) << c.what;
        EXPECT_EQ(HrHex(RaisedHr([&] { info.GetFirstFrame(); })), HrHex(E_FAIL)) << c.what;
        EXPECT_EQ(CountOpenFds(), fds) << c.what;
    }
}

// A candidate frame must end more than 4 bytes before the end of the probe.
TEST_F(Mp3FileInfoTest, OnlyFrameNeedsFiveBytesBehindIt) {
    // The frame takes 417 bytes: with 4 more the file has 421 and is refused, with 5 it has 422
    // and opens.
    for (const auto& [extra, hr] : {std::pair{4, E_FAIL}, std::pair{5, S_OK}}) {
        CMp3FileInfo info;
        EXPECT_EQ(HrHex(OpenHr(info, MpegFileBuilder().Frames(kCbr128).Zeros(extra).Build())), HrHex(hr)) << extra;
    }
}

// The trailing-tag probe needs 128 bytes; a shorter file holds no such tag
// and is judged by its frames alone.
TEST_F(Mp3FileInfoTest, FileShorterThanTrailingTagIsJudgedByItsFrames) {
    // 72 + 3 + 7 = 82 bytes: a probe 128 bytes back would start before the file, and that must not
    // turn into an error.
    CMp3FileInfo info = Opened(MpegFileBuilder().Frames(kTiny).Text("TAG").Zeros(7).Build());
    EXPECT_EQ(info.GetFileSize(), 82u);
    EXPECT_FALSE(info.HasId3v1Tag());
    EXPECT_EQ(info.GetDurationMs(), 72);
    EXPECT_EQ(info.GetAverageBitrate(), 8000u);

    CMp3FileInfo junk;
    EXPECT_EQ(HrHex(OpenHr(junk, MpegFileBuilder().Junk(127).Build())), HrHex(E_FAIL));
}

TEST_F(Mp3FileInfoTest, TrailingTagMarkerInAnyCase) {
    const struct {
        std::string_view marker;
        bool tag;
    } cases[] = {{"TAG", true}, {"tag", true}, {"Tag", true}, {"tAg", true}, {"TAB", false}, {"TA", false},
                 {"xag", false}};
    for (const auto& c : cases) {
        CMp3FileInfo info = Opened(MpegFileBuilder().Frames(kCbr128, 10).Id3v1(c.marker).Build());
        EXPECT_EQ(info.HasId3v1Tag(), c.tag) << c.marker;
    }
    // One byte off the position is no tag.
    CMp3FileInfo early = Opened(MpegFileBuilder().Frames(kCbr128, 10).Id3v1("TAG").Zeros(1).Build());
    // The added zero puts the marker 129 bytes before the end, one byte ahead of where it is
    // looked for.
    EXPECT_FALSE(early.HasId3v1Tag());
}

// With a trailing tag the scan ends 128 bytes before the end: a frame header
// inside the tag's bytes is not counted.
TEST_F(Mp3FileInfoTest, ScanEndsBeforeTrailingTag) {
    // The marker, a 72-byte frame and 53 zeros fill exactly 128 bytes, so the two files differ in
    // the marker alone.
    const auto build = [](std::string_view marker) {
        return MpegFileBuilder().Frames(kCbr128, 10).Text(marker).Frames(kTiny).Zeros(128 - 3 - 72).Build();
    };
    CMp3FileInfo tagged = Opened(build("tag"));
    ASSERT_TRUE(tagged.HasId3v1Tag());
    EXPECT_EQ(tagged.GetDurationMs(), DurationOf(kCbr128, 10));
    EXPECT_EQ(tagged.GetFrameCount(), 10u);
    EXPECT_FALSE(tagged.IsVbr());

    CMp3FileInfo untagged = Opened(build("xag"));
    ASSERT_FALSE(untagged.HasId3v1Tag());
    // Called for its side effect: the scan fills the count and the VBR flag.
    untagged.GetDurationMs();
    EXPECT_EQ(untagged.GetFrameCount(), 11u);
    // The 11th frame has 8 kbit/s after ten of 128, which makes the rate vary.
    EXPECT_TRUE(untagged.IsVbr());
}

// Frames of a stream other than the audio's, whose headers a tag's bytes may hold by chance.
Bytes FalseFrames(size_t count) { return CbrStream(FrameSpec{MpegVersion::Mpeg1, 3, 320, 48000}, count); }

// 3.92 s of audio stays 3.92 s whatever frame headers the tags after it hold.
TEST_F(Mp3FileInfoTest, ScanStopsAtTheTagsAfterTheAudio) {
    const size_t frames = 150;  // 3.918 s
    const Bytes audio = CbrStream(kCbr128, frames);
    const struct {
        const char* what;
        // The false frames have 320 kbit/s at 48 kHz, so counting even one would show in duration,
        // count, VBR answer and average.
        Bytes tags;
        bool id3v1;
    } cases[] = {
        {"APEv2 with header", MpegFileBuilder().ApeV2(FalseFrames(3)).Build(), false},
        {"APEv2 without header, then ID3v1", MpegFileBuilder().ApeV2(FalseFrames(3), false).Id3v1().Build(), true},
        {"Lyrics3 v2, then ID3v1", MpegFileBuilder().Lyrics3v2(FalseFrames(2)).Id3v1().Build(), true},
        {"Lyrics3 v1, then ID3v1", MpegFileBuilder().Lyrics3v1(FalseFrames(2)).Id3v1().Build(), true},
        {"Lyrics3 v2, APEv2, ID3v1", MpegFileBuilder().Lyrics3v2(FalseFrames(1)).ApeV2(FalseFrames(2)).Id3v1().Build(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMp3FileInfo info = Opened(Concat(audio, c.tags));
        EXPECT_EQ(info.HasId3v1Tag(), c.id3v1);
        EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, frames));
        EXPECT_EQ(info.GetDurationMs(), 3918);
        EXPECT_EQ(info.GetFrameCount(), frames);
        EXPECT_FALSE(info.IsVbr());
        EXPECT_EQ(info.GetAverageBitrate(), 128000u);
    }
    // A footer claiming more bytes than lie before it leaves the scan as it was.
    Bytes bogus = MpegFileBuilder().ApeV2({}, false).Build();
    // Bytes 12 to 15 are the footer's size field, little-endian: 0x7FFFFFFF, against 62,550 bytes
    // of audio. Taking it off the end would leave nothing to scan.
    bogus[12] = 0xFF, bogus[13] = 0xFF, bogus[14] = 0xFF, bogus[15] = 0x7F;
    CMp3FileInfo info = Opened(Concat(audio, bogus));
    EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, frames));
    EXPECT_EQ(info.GetFrameCount(), frames);
}

// Junk before the audio can hold a frame header by chance; the first frame
// is the one the next frame of its stream confirms.
TEST_F(Mp3FileInfoTest, FirstFrameIsConfirmedByTheNextFrame) {
    const size_t frames = 200;
    const Bytes audio = CbrStream(kCbr128, frames);
    const Bytes tinyHeader = CbrStream(kTiny, 1);  // 8,000 Hz, then junk where its next frame should be
    const struct {
        const char* what;
        Bytes bytes;
        // In the fifth row the lone frame at 10 ends at 427, where 50 bytes of junk stand instead
        // of a header; it stays unconfirmed and the search goes on to 10 + 417 + 50 = 477.
        DWORD dataOffset, firstFrameOffset;
    } cases[] = {
        {"50 KB of random bytes, seed 1", Concat(MpegFileBuilder().Noise(51200, 1).Build(), audio), 0, 51200},
        {"50 KB of random bytes, seed 2", Concat(MpegFileBuilder().Noise(51200, 2).Build(), audio), 0, 51200},
        {"50 KB of random bytes, seed 3", Concat(MpegFileBuilder().Noise(51200, 3).Build(), audio), 0, 51200},
        {"a header of another stream in junk",
         Concat(MpegFileBuilder().Junk(100).Append(tinyHeader).Junk(333).Build(), audio), 0, 100 + 72 + 333},
        {"the same stream's header alone in junk",
         Concat(MpegFileBuilder().Junk(10).Append(CbrStream(kCbr128, 1)).Junk(50).Build(), audio), 0, 10 + 417 + 50},
        {"after an ID3v2 tag", Concat(MpegFileBuilder().Id3v2(990).Append(tinyHeader).Junk(20).Build(), audio), 1000,
         1000 + 72 + 20},
        {"a frame that a trailing tag follows is confirmed", Concat(CbrStream(kCbr128, 1), MpegFileBuilder().Id3v1().Build()), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMp3FileInfo info = Opened(c.bytes);
        EXPECT_EQ(info.GetDataOffset(), c.dataOffset);
        EXPECT_EQ(info.GetFirstFrameOffset(), c.firstFrameOffset);
        EXPECT_EQ(info.GetFirstFrame().GetSampleRate(), 44100u);
        EXPECT_EQ(info.GetFirstFrame().GetBitrate(), 128000u);
        // The last row has one frame at offset 0; the others end in the 200-frame stream, and
        // their scan must start at the confirmed frame to leave the chance headers uncounted.
        if (c.firstFrameOffset > 0) {
            EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, frames));
            EXPECT_EQ(info.GetFrameCount(), frames);
            EXPECT_FALSE(info.IsVbr());
        }
    }
    // With no confirmed candidate in the probe the first one stands, as it always has.
    CMp3FileInfo lone = Opened(Concat(tinyHeader, MpegFileBuilder().Junk(500).Build()));
    EXPECT_EQ(lone.GetFirstFrameOffset(), 0u);
    EXPECT_EQ(lone.GetFirstFrame().GetSampleRate(), 8000u);
}

TEST_F(Mp3FileInfoTest, LameTextCountsInTheFirst4096BytesOfTheFirstFrame) {
    // LAME starting at 4091 ends at 4094 and counts; one byte further it does not. The text lies
    // inside the tenth frame (3753 to 4169), so no header is damaged.
    const auto withTextAt = [](size_t frameOffset, size_t textOffset) {
        Bytes b = MpegFileBuilder().Junk(frameOffset).Frames(kCbr128, 20).Build();
        std::memcpy(&b[frameOffset + textOffset], "LAME", 4);
        return b;
    };
    const struct {
        const char* what;
        Bytes bytes;
        bool lame;
    } cases[] = {
        {"encoder frame", MpegFileBuilder().LameFrame(kCbr128).Frames(kCbr128, 20).Build(), true},
        {"no text", CbrStream(kCbr128, 20), false},
        {"text at 4091", withTextAt(0, 4091), true},
        {"text at 4092", withTextAt(0, 4092), false},
        {"text at 4091 after junk", withTextAt(33, 4091), true},
        {"fewer than 4096 bytes from the first frame", MpegFileBuilder().LameFrame(kCbr128).Frames(kCbr128, 2).Build(),
         false},
    };
    for (const auto& c : cases) {
        CMp3FileInfo info = Opened(c.bytes);
        EXPECT_EQ(info.HasLameTag(), c.lame) << c.what;
    }
    // The text lies ahead of the first frame, which starts at 33, and the search begins at the
    // frame.
    Bytes before = MpegFileBuilder().Text("LAME").Junk(29).Frames(kCbr128, 20).Build();
    EXPECT_FALSE(Opened(before).HasLameTag());
}

TEST_F(Mp3FileInfoTest, ScanLimitIsTenMebibytes) {
    const struct {
        size_t size;
        bool scanned;
    } cases[] = {{CMp3FileInfo::kScanLimit - 1, true}, {CMp3FileInfo::kScanLimit, false}};
    for (const auto& c : cases) {
        // One frame more than fits is built and then cut. At 10,485,759 bytes that leaves 25,145
        // whole frames and 294 bytes of another, which the scan still counts.
        Bytes bytes = CbrStream(kCbr128, c.size / 417 + 1);
        bytes.resize(c.size);
        CMp3FileInfo info = Opened(bytes);
        if (c.scanned) {
            EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, c.size / 417 + 1)) << c.size;
            EXPECT_EQ(info.GetAverageBitrate(), 128000u) << c.size;
        } else {
            EXPECT_EQ(info.GetDurationMs(), -1) << c.size;
            EXPECT_EQ(info.GetAverageBitrate(), 0u) << c.size;
            EXPECT_EQ(info.GetFrameCount(), 0u) << c.size;
        }
    }
}

TEST_F(Mp3FileInfoTest, VaryingRateAndAverage) {
    const struct {
        const char* what;
        std::vector<const FrameSpec*> frames;
        bool vbr;
        // The mean of the frames' rates, cut to a whole number: (128,000 + 128,000 + 160,000) / 3
        // = 138,666.7 gives 138,666.
        DWORD average;
    } cases[] = {
        {"constant 128", {&kCbr128, &kCbr128, &kCbr128}, false, 128000},
        {"alternating 128/160", {&kCbr128, &kCbr160, &kCbr128, &kCbr160}, true, 144000},
        {"one change at the end", {&kCbr128, &kCbr128, &kCbr128, &kCbr160}, true, 136000},
        {"average truncates", {&kCbr128, &kCbr128, &kCbr160}, true, 138666},
    };
    for (const auto& c : cases) {
        MpegFileBuilder b;
        for (const FrameSpec* f : c.frames) b.Frames(*f);
        b.Zeros(8);
        CMp3FileInfo info = Opened(b.Build());
        // GetAverageBitrate runs the scan here, so IsVbr must be asked after it.
        EXPECT_EQ(info.GetAverageBitrate(), c.average) << c.what;
        EXPECT_EQ(info.IsVbr(), c.vbr) << c.what;
        // Bit rate does not change how long a frame plays, so the 160 kbit/s frames last as long
        // as those of kCbr128: 1152 / 44,100 s.
        EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, c.frames.size())) << c.what;
    }
}

TEST_F(Mp3FileInfoTest, GarbageBetweenFramesIsSkippedByteByByte) {
    MpegFileBuilder b;
    // Junk lengths run 1, 8, 15 and so on up to 204, so no frame is followed directly by the next
    // header and the scan must search for it anew.
    for (uint32_t i = 0; i < 30; ++i) b.Frames(kCbr128).Junk(i * 7 + 1, i + 1);
    CMp3FileInfo info = Opened(b.Build());
    EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, 30));
    EXPECT_EQ(info.GetFrameCount(), 30u);
    EXPECT_FALSE(info.IsVbr());
}

// The decision for a scan that finds no frame at all: no duration, no
// average, no division by zero.
TEST_F(Mp3FileInfoTest, ScanWithoutAnyFrameGivesNoDuration) {
    // The only header lies after the trailing tag's first byte.
    Bytes bytes = MpegFileBuilder().Junk(72).Text("TAG").Junk(5).Frames(kTiny).Zeros(128 - 8 - 72).Build();
    CMp3FileInfo info = Opened(bytes);
    ASSERT_TRUE(info.HasId3v1Tag());
    // 72 + 3 + 5 = 80. The search of Open goes past the tag's start at 200 − 128 = 72, while the
    // scan stops there; thus a file can open and still have no frame to count.
    ASSERT_EQ(info.GetFirstFrameOffset(), 80u);
    EXPECT_EQ(info.GetDurationMs(), -1);
    EXPECT_EQ(info.GetAverageBitrate(), 0u);
    EXPECT_EQ(info.GetFrameCount(), 0u);
    EXPECT_FALSE(info.IsVbr());
}

// −1 is kept; an average of 0 scans again, and its scan replaces the duration.
TEST_F(Mp3FileInfoTest, DurationOfAFileGoneAfterOpen) {
    const Bytes bytes = CbrStream(kCbr128, 20);
    const std::u16string path = Write(bytes);
    CMp3FileInfo info;
    info.Open(path);
    std::filesystem::remove(dir_.path() / "a.mp3");
    // Open keeps no handle, so the scan has to open the path again and fails.
    EXPECT_EQ(info.GetDurationMs(), -1);
    EXPECT_EQ(info.GetAverageBitrate(), 0u);
    Write(bytes);
    EXPECT_EQ(info.GetDurationMs(), -1);
    // This call must come between the two duration checks: its scan is what replaces −1 with the
    // real duration.
    EXPECT_EQ(info.GetAverageBitrate(), 128000u);
    EXPECT_EQ(info.GetDurationMs(), DurationOf(kCbr128, 20));
}

TEST_F(Mp3FileInfoTest, AccessorsRaiseFailUntilOpened) {
    CMp3FileInfo info;
    const std::function<void()> calls[] = {
        [&] { info.IsRiffMp3(); },       [&] { info.IsWave(); },         [&] { info.HasFixedId3Tag(); },
        [&] { info.HasLameTag(); },      [&] { info.HasId3v1Tag(); },    [&] { info.HasId3v2Tag(); },
        [&] { info.IsVbr(); },           [&] { info.GetDataOffset(); },  [&] { info.GetFirstFrameOffset(); },
        [&] { info.GetFileSize(); },     [&] { info.GetFirstFrame(); },  [&] { info.GetDurationMs(); },
        [&] { info.GetAverageBitrate(); }, [&] { info.GetFrameCount(); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(HrHex(RaisedHr(calls[i])), HrHex(E_FAIL)) << i;

    ASSERT_EQ(HrHex(OpenHr(info, CbrStream(kCbr128, 5))), HrHex(S_OK));
    // A failed Open throws away what an earlier one had found, unlike CMp3FrameHeader::Parse,
    // which keeps its record.
    ASSERT_EQ(HrHex(OpenHr(info, MpegFileBuilder().Junk(500).Build())), HrHex(E_FAIL));
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(HrHex(RaisedHr(calls[i])), HrHex(E_FAIL)) << i;
}

// Each platform call of Open failing in turn: the documented code, the
// object unopened, no handle left open. Only the LAME probe may fail quietly.
TEST_F(Mp3FileInfoTest, FailingPlatformCallsDuringOpen) {
    // The encoder frame makes HasLameTag true on an undisturbed run, so false below shows that the
    // fault took effect.
    const Bytes plain = MpegFileBuilder().LameFrame(kCbr128).Frames(kCbr128, 20).Build();
    const Bytes wave = WrapWave(plain);
    const struct {
        const char* what;
        const Bytes* bytes;
        uint32_t site;
        // The number follows Open's order: its reads are the first 12 bytes, trailing tag, frame
        // probe and LAME probe. A WAVE adds its own probe after the first read, which moves the
        // later numbers up by one. A new read or seek in Open shifts these rows.
        uint64_t nth;
        HRESULT hr;
    } cases[] = {
        {"open", &plain, KVO_FAULT_FILE_OPEN, 1, E_FAIL},
        {"first 12 bytes", &plain, KVO_FAULT_FILE_READ, 1, E_FAIL},
        {"trailing-tag seek", &plain, KVO_FAULT_FILE_SEEK, 1, E_UNEXPECTED},
        {"trailing-tag read", &plain, KVO_FAULT_FILE_READ, 2, E_UNEXPECTED},
        {"seek to the data offset", &plain, KVO_FAULT_FILE_SEEK, 2, E_FAIL},
        {"frame probe", &plain, KVO_FAULT_FILE_READ, 3, E_FAIL},
        {"LAME probe seek", &plain, KVO_FAULT_FILE_SEEK, 3, S_OK},
        {"LAME probe read", &plain, KVO_FAULT_FILE_READ, 4, S_OK},
        {"WAVE probe seek", &wave, KVO_FAULT_FILE_SEEK, 1, E_FAIL},
        {"WAVE probe read", &wave, KVO_FAULT_FILE_READ, 2, E_FAIL},
        {"WAVE trailing-tag read", &wave, KVO_FAULT_FILE_READ, 3, E_UNEXPECTED},
        {"WAVE frame probe", &wave, KVO_FAULT_FILE_READ, 4, E_FAIL},
    };
    for (const auto& c : cases) {
        const std::u16string path = Write(*c.bytes);
        const int fds = CountOpenFds();
        CMp3FileInfo info;
        HRESULT hr;
        {
            FaultGuard fault(c.site, c.nth);
            hr = RaisedHr([&] { info.Open(path); });
            // Tells a fault that was not reached from one that was handled wrongly.
            EXPECT_TRUE(KvoFaultFired()) << c.what;
        }
        EXPECT_EQ(HrHex(hr), HrHex(c.hr)) << c.what;
        EXPECT_EQ(CountOpenFds(), fds) << c.what;
        if (hr == S_OK) {
            EXPECT_FALSE(info.HasLameTag()) << c.what;
        } else {
            EXPECT_EQ(HrHex(RaisedHr([&] { info.GetFileSize(); })), HrHex(E_FAIL)) << c.what;
        }
    }
}

TEST_F(Mp3FileInfoTest, FailingScanCountsWhatItRead) {
    const size_t frames = 2000;  // 834,000 bytes: several blocks
    const Bytes bytes = CbrStream(kCbr128, frames);
    {
        CMp3FileInfo info = Opened(bytes);
        FaultGuard fault(KVO_FAULT_FILE_OPEN, 1);
        // A scan that cannot open the file gives −1 and not 0.
        EXPECT_EQ(info.GetDurationMs(), -1);
    }
    CMp3FileInfo info = Opened(bytes);
    const int fds = CountOpenFds();
    {
        // The scan's second block, after the two probes for trailing tags.
        FaultGuard fault(KVO_FAULT_FILE_READ, 4);
        // Reads 1 and 2 look for trailing tags and read 3 is the first block, so that block's
        // frames have been counted when read 4 fails. The caller gets the partial sum and no
        // error.
        const LONG ms = info.GetDurationMs();
        EXPECT_TRUE(KvoFaultFired());
        EXPECT_GT(ms, 0);
        EXPECT_LT(ms, DurationOf(kCbr128, frames));
    }
    EXPECT_GT(info.GetFrameCount(), 0u);
    EXPECT_LT(info.GetFrameCount(), frames);
    EXPECT_EQ(CountOpenFds(), fds);
}

// A sparse file past 4 GiB: sizes and the trailing-tag probe are 64-bit.
TEST_F(Mp3FileInfoTest, FileLargerThanFourGibibytes) {
    const auto path = dir_.Write("big.mp3", CbrStream(kCbr128, 10));
    // Cut to 32 bits this size would be 1 GiB + 417, and a probe placed by it would miss the tag.
    const uint64_t size = (5ull << 30) + 417;
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Writing past the end leaves a hole, so the 5 GiB take little disk space; the single byte
        // at size − 1 sets the length.
        f.seekp(static_cast<std::streamoff>(size - 128));
        f.write("TAG", 3);
        f.seekp(static_cast<std::streamoff>(size - 1));
        f.put('\0');
        ASSERT_TRUE(f.good());
    }
    CMp3FileInfo info;
    ASSERT_EQ(HrHex(RaisedHr([&] { info.Open(WidePath(path)); })), HrHex(S_OK));
    EXPECT_EQ(info.GetFileSize(), size);
    EXPECT_TRUE(info.HasId3v1Tag());
    EXPECT_EQ(info.GetDurationMs(), -1);
}

TEST_F(Mp3FileInfoTest, EncodedTones) {
    const struct {
        const char* what;
        ToneSpec tone;
        Mp3Encoding encoding;
        uint32_t streamType, channels, sampleRate;
        bool vbr;
    } cases[] = {
        {"44.1 kHz stereo CBR 128", {44100, 2, 2000}, {128}, 2, 2, 44100, false},
        {"48 kHz stereo VBR", {48000, 2, 2000, 440, 8000, 0.5, 0.2}, {32, true, 2}, 2, 2, 48000, true},
        {"22.05 kHz mono CBR 64", {22050, 1, 2000}, {64}, 4, 1, 22050, false},
        {"8 kHz mono CBR 32", {8000, 1, 2000}, {32}, 6, 1, 8000, false},
    };
    for (const auto& c : cases) {
        CMp3FileInfo info = Opened(EncodeMp3(c.tone, c.encoding));
        EXPECT_TRUE(info.HasLameTag()) << c.what;
        EXPECT_EQ(info.GetFirstFrameOffset(), 0u) << c.what;
        EXPECT_EQ(info.GetFirstFrame().GetStreamType(), c.streamType) << c.what;
        EXPECT_EQ(info.GetFirstFrame().GetChannels(), c.channels) << c.what;
        EXPECT_EQ(info.GetFirstFrame().GetSampleRate(), c.sampleRate) << c.what;
        // The encoder adds its info frame, delay and padding: a few frames.
        const LONG ms = info.GetDurationMs();
        EXPECT_GE(ms, 2000) << c.what;
        // Four frames of 1152 samples are allowed: 104 ms at 44.1 kHz and 576 ms at 8 kHz, where a
        // frame has 576 samples and the margin is thus eight frames.
        EXPECT_LE(ms, 2000 + 4 * 1152 * 1000 / static_cast<LONG>(c.sampleRate)) << c.what;
        EXPECT_EQ(info.IsVbr(), c.vbr) << c.what;
    }
    CMp3FileInfo layer2 = Opened(EncodeMp2({48000, 2, 1000}, 192));
    EXPECT_EQ(layer2.GetFirstFrame().GetStreamType(), 1u);
    EXPECT_EQ(layer2.GetAverageBitrate(), 192000u);
    // One second at 48 kHz needs 48,000 / 1152 = 41.7 frames, so at least 42; the encoder may add
    // more, and the next check uses the real count.
    EXPECT_GE(layer2.GetFrameCount(), 42u);
    EXPECT_EQ(layer2.GetDurationMs(), DurationOf({MpegVersion::Mpeg1, 2, 192, 48000}, layer2.GetFrameCount()));
}

}  // namespace
