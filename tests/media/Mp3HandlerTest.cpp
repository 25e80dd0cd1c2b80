/*
 * Checks CMp3Handler::FindSampleOffset, which walks MPEG audio frames from a start offset until
 * its count of samples per channel reaches a target. The tests build streams with known frame
 * positions, write them to a temporary directory and call Run, which opens the file, does one walk
 * and records where the file pointer was left. Expected offsets and counts come from the way the
 * stream was built. Outputs are preset to a marker, so a failed walk can be seen to have left them
 * alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>
#include <win/faults.h>
#include <win/kernel.h>

#include "media/Mp3Handler.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

using namespace kvo::test;

namespace {

const FrameSpec kStereo{MpegVersion::Mpeg1, 3, 128, 44100};  // 417 bytes, 1,152 samples
// Integer division drops the fraction: 144 * 128000 / 44100 gives 417, and the added 1 makes 418.
constexpr DWORD kBlocks = 144 * 128000 / 44100 + 1;           // what the transcoder passes

// Offsets and sample counts of a successful walk are zero or more, so a negative marker can't be
// mistaken for a result.
constexpr LONGLONG kUntouched = -7;

struct Walk {
    bool found = false;
    LONGLONG samples = kUntouched;
    LONGLONG offset = kUntouched;
    LONGLONG filePointer = -1;
};

// A file of frames (optionally junk after each) with the offset of each frame.
struct Layout {
    Bytes bytes;
    std::vector<LONGLONG> frames;
};

// Each offset is noted before its frame is appended, so it already includes the lead and the junk
// put in after earlier frames.
Layout Frames(const FrameSpec& spec, size_t count, size_t lead = 0, size_t junkEvery = 0) {
    MpegFileBuilder b;
    b.Junk(lead);
    Layout layout;
    for (size_t i = 0; i < count; ++i) {
        layout.frames.push_back(static_cast<LONGLONG>(b.size()));
        b.Frames(spec);
        // Testing junkEvery first also keeps the modulo from dividing by zero. With junkEvery 3,
        // frame 3 is followed by 1 + 111 = 112 junk bytes, frame 4 by a 40-byte block with a
        // reserved header, and frame 5 directly by frame 6.
        if (junkEvery && i % junkEvery == 0) b.Junk(1 + (i * 37) % 300, static_cast<uint32_t>(i + 1));
        if (junkEvery && i % junkEvery == 1) b.RawFrame({0xFF, 0xEB, 0x90, 0x64}, 40);  // reserved version
    }
    layout.bytes = b.Build();
    return layout;
}

class Mp3HandlerTest : public ::testing::Test {
protected:
    Walk Run(const std::filesystem::path& path, LONGLONG target, LONGLONG start, DWORD blocks, bool stopAtFrameStart) {
        const std::u16string wide = WidePath(path);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        Walk w;
        w.found = CMp3Handler().FindSampleOffset(h, target, start, blocks, stopAtFrameStart, w.samples, w.offset);
        LARGE_INTEGER zero{}, at{};
        // Moving by zero bytes from the current position only reports it; this has to come before
        // CloseHandle.
        SetFilePointerEx(h, zero, &at, FILE_CURRENT);
        w.filePointer = at.QuadPart;
        CloseHandle(h);
        return w;
    }
    Walk Run(const Bytes& bytes, LONGLONG target, LONGLONG start, DWORD blocks, bool stopAtFrameStart) {
        return Run(dir_.Write("walk.mp3", bytes), target, start, blocks, stopAtFrameStart);
    }

    TempDir dir_;
};

// The walk ends in the first frame whose running total reaches the target, and stopAtFrameStart
// picks that frame's start or its end. Target 1153 exceeds the first frame's 1152, so the walk
// stops in the second and gives 267 + 417 = 684 with 1152 samples. Zero and negative targets still
// take the first frame, while 20 * 1152 + 1 lies one sample past the last one and is not found.
TEST_F(Mp3HandlerTest, TargetsOnAConstantStream) {
    const Layout layout = Frames(kStereo, 20, 267);
    const LONGLONG s = 267;
    const struct {
        LONGLONG target;
        bool stopAtFrameStart;
        bool found;
        LONGLONG offset, samples;
    } cases[] = {
        {0, true, true, s, 0},
        {0, false, true, s + 417, 1152},
        {-5, true, true, s, 0},
        {1, true, true, s, 0},
        {1152, true, true, s, 0},
        {1153, true, true, s + 417, 1152},
        {2304, true, true, s + 417, 1152},
        {2304, false, true, s + 834, 2304},
        {2305, false, true, s + 1251, 3456},
        {20 * 1152, true, true, s + 19 * 417, 19 * 1152},
        {20 * 1152, false, true, s + 20 * 417, 20 * 1152},
        {20 * 1152 + 1, true, false, kUntouched, kUntouched},
        {LONGLONG{1} << 40, false, false, kUntouched, kUntouched},
    };
    for (const auto& c : cases) {
        const Walk w = Run(layout.bytes, c.target, s, kBlocks, c.stopAtFrameStart);
        EXPECT_EQ(w.found, c.found) << c.target << " " << c.stopAtFrameStart;
        EXPECT_EQ(w.offset, c.offset) << c.target << " " << c.stopAtFrameStart;
        EXPECT_EQ(w.samples, c.samples) << c.target << " " << c.stopAtFrameStart;
        if (c.found) {
            EXPECT_EQ(w.filePointer, c.offset) << c.target;
        }
    }
}

// Junk and reserved-version headers between frames are skipped; every
// result points exactly at a frame boundary, whatever the buffer size.
TEST_F(Mp3HandlerTest, JunkBetweenFramesKeepsOffsetsOnFrameBoundaries) {
    const Layout layout = Frames(kStereo, 60, 0, 3);
    const auto path = dir_.Write("junk.mp3", layout.bytes);
    for (DWORD blocks : {kBlocks, DWORD{4}, DWORD{5}, DWORD{7}}) {
        for (size_t k = 1; k <= layout.frames.size(); ++k) {
            // This target is exactly the end of the kth frame. For k = 2 the start result is
            // frames[1] with 1152 samples, and the end result is frames[1] + 417 with 2304, ahead
            // of any junk that follows.
            const auto target = static_cast<LONGLONG>(k * 1152);
            const Walk atStart = Run(path, target, 0, blocks, true);
            ASSERT_TRUE(atStart.found) << k << " blocks " << blocks;
            EXPECT_EQ(atStart.offset, layout.frames[k - 1]) << k << " blocks " << blocks;
            EXPECT_EQ(atStart.samples, target - 1152) << k;
            const Walk atEnd = Run(path, target, 0, blocks, false);
            ASSERT_TRUE(atEnd.found) << k << " blocks " << blocks;
            EXPECT_EQ(atEnd.offset, layout.frames[k - 1] + 417) << k << " blocks " << blocks;
            EXPECT_EQ(atEnd.samples, target) << k;
        }
    }
}

TEST_F(Mp3HandlerTest, SamplesPerChannelForEachLayoutAndMode) {
    FrameSpec mono = kStereo;
    mono.mode = ChannelMode::Mono;
    const struct {
        const char* what;
        FrameSpec spec;
        LONGLONG samplesPerFrame;
    } cases[] = {
        {"MPEG-1 Layer III stereo", kStereo, 1152},
        {"MPEG-1 Layer III mono", mono, 1152},
        {"MPEG-2 Layer III", {MpegVersion::Mpeg2, 3, 64, 22050}, 576},
        {"MPEG-2.5 Layer III mono", {MpegVersion::Mpeg25, 3, 32, 12000, false, ChannelMode::Mono}, 576},
        {"MPEG-1 Layer II", {MpegVersion::Mpeg1, 2, 192, 48000}, 1152},
        {"MPEG-2 Layer II", {MpegVersion::Mpeg2, 2, 64, 24000}, 1152},
        {"MPEG-1 Layer I", {MpegVersion::Mpeg1, 1, 384, 32000}, 384},
    };
    for (const auto& c : cases) {
        const LONGLONG length = FrameBytes(c.spec);
        // One sample more than two frames forces the walk into the third: at 576 per frame the
        // target is 1153 and the result 1728 samples.
        const Walk w = Run(CbrStream(c.spec, 10), 2 * c.samplesPerFrame + 1, 0, 64, false);
        ASSERT_TRUE(w.found) << c.what;
        EXPECT_EQ(w.offset, 3 * length) << c.what;
        EXPECT_EQ(w.samples, 3 * c.samplesPerFrame) << c.what;
    }
}

TEST_F(Mp3HandlerTest, WalkFailsWithoutTouchingOutputs) {
    const Layout layout = Frames(kStereo, 10);
    const auto path = dir_.Write("f.mp3", layout.bytes);
    const struct {
        const char* what;
        DWORD blocks;
        LONGLONG start;
        // Zero arms no fault; otherwise nth tells which call at this site is to fail, counted from
        // arming.
        uint32_t faultSite;
        uint64_t nth;
    } cases[] = {
        {"buffer smaller than a frame", 1, 0, 0, 0},
        {"no buffer", 0, 0, 0, 0},
        {"start at the end of the file", kBlocks, static_cast<LONGLONG>(layout.bytes.size()), 0, 0},
        {"start past the end of the file", kBlocks, 1 << 30, 0, 0},
        {"negative start", kBlocks, -1, 0, 0},
        {"first read fails", kBlocks, 0, KVO_FAULT_FILE_READ, 1},
        {"seek to the start fails", kBlocks, 0, KVO_FAULT_FILE_SEEK, 1},
        {"refill fails", 5, 0, KVO_FAULT_FILE_READ, 2},
    };
    for (const auto& c : cases) {
        if (c.faultSite) KvoFaultArm(c.faultSite, c.nth);
        const Walk w = Run(path, 5 * 1152, c.start, c.blocks, true);
        // Disarmed after each case, so that a fault which was not reached can't hit the next one.
        KvoFaultDisarm();
        EXPECT_FALSE(w.found) << c.what;
        EXPECT_EQ(w.offset, kUntouched) << c.what;
        EXPECT_EQ(w.samples, kUntouched) << c.what;
    }
    // Target 0 is met by the first frame of a real stream, so this failure shows that at least one
    // frame has to be found.
    const Walk junkOnly = Run(MpegFileBuilder().Junk(100000).Build(), 0, 0, kBlocks, true);
    EXPECT_FALSE(junkOnly.found);
}

// Offsets are 64-bit: a walk that starts past 4 GiB returns offsets past it.
TEST_F(Mp3HandlerTest, OffsetsPastFourGibibytes) {
    const auto path = dir_.Write("big.mp3", {});
    // The low 32 bits of this offset are 1 GiB + 3, so a result cut to 32 bits would not match.
    const LONGLONG start = (5ll << 30) + 3;
    {
        const Bytes frames = CbrStream(kStereo, 5);
        // Opening for input and output keeps the contents but needs an existing file, hence the
        // empty Write above. Writing after a seek past the end extends the file, and leaving the
        // block closes the stream, so the data is flushed before Run opens the path.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(start));
        f.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
        ASSERT_TRUE(f.good());
    }
    // Samples are counted from the start offset, not from the head of the file, so 2304 is the end
    // of the second frame written here.
    const Walk w = Run(path, 2304, start, kBlocks, true);
    ASSERT_TRUE(w.found);
    EXPECT_EQ(w.offset, start + 417);
    EXPECT_EQ(w.filePointer, start + 417);
    EXPECT_EQ(w.samples, 1152);
}

}  // namespace
