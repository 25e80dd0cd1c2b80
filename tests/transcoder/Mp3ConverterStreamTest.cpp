// Pass-through streaming as a host pulls it: chunks and the end flag, byte
// and time seeks, and files that change under an open session.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <win/faults.h>

#include "TranscoderTestSupport.h"
#include "support/Hresult.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

// Checks that a pass-through session delivers the stored file byte for byte, from the start or
// from wherever a seek puts it. Generated files carry a position-dependent payload, so a test
// compares the bytes read after a seek with a slice of the original and thereby proves the real
// position, not just the reported one. Seeks come before Start, and a session is stopped before
// the next one. Time seeks are checked against two models: arithmetic on the first frame's rate,
// and a walk over the frames when the rate varies.
constexpr FrameSpec kCbr128{};  // 417-byte frames, 16,000 bytes per second

// Changes the bit rate alone; the other fields keep the defaults that the sample-rate and
// frame-length figures in these tests rest on.
FrameSpec Rate(int kbps) {
    FrameSpec f;
    f.bitrateKbps = kbps;
    return f;
}

// Fills every payload byte of the frames starting at starts with a pattern
// that differs from position to position and never holds 0xFF (no false
// sync), so that a read from the wrong offset cannot pass for the right one.
void PatternPayloads(Bytes& bytes, const std::vector<size_t>& starts, size_t end) {
    for (size_t i = 0; i < starts.size(); ++i) {
        // A frame runs to the start of the next one, and the last runs to end, which lets the
        // caller keep a trailing tag out of the pattern.
        const size_t stop = i + 1 < starts.size() ? starts[i + 1] : end;
        // The first four bytes are the frame header and must survive, or the parser would lose the
        // frames. The remainder is at most 250, which keeps 0xFF out, and the pattern repeats
        // after 251 bytes: position 4 gives 57, position 5 gives 70.
        for (size_t p = starts[i] + 4; p < stop; ++p) bytes[p] = static_cast<uint8_t>((p * 13 + 5) % 251);
    }
}

// count frames like frame after prefix, patterned.
Bytes CbrFrames(MpegFileBuilder prefix, const FrameSpec& frame, size_t count) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < count; ++i) {
        // The size before a frame is added is that frame's offset, so this line has to come before
        // the append.
        starts.push_back(prefix.size());
        prefix.Frames(frame);
    }
    Bytes bytes = prefix.Build();
    PatternPayloads(bytes, starts, bytes.size());
    return bytes;
}

// Frames whose bit rate changes from each to the next.
struct VbrFile {
    Bytes bytes;
    std::vector<size_t> frameStarts;  // absolute offsets
    // Equal to the first entry of frameStarts when there are frames; it is the length of whatever
    // was put in front of the audio.
    size_t audioStart = 0;
};

VbrFile MakeVbr(MpegFileBuilder prefix, size_t frames) {
    // The first rate has to stay 128: the fallback tests expect 16,000 bytes per second, which is
    // the rate of the first frame. One round of six frames takes 417 + 626 + 835 + 522 + 1,044 +
    // 313 = 3,757 bytes.
    static constexpr int kRates[] = {128, 192, 256, 160, 320, 96};
    VbrFile f;
    f.audioStart = prefix.size();
    MpegFileBuilder b = prefix;
    for (size_t i = 0; i < frames; ++i) {
        f.frameStarts.push_back(b.size());
        b.Frames(Rate(kRates[i % std::size(kRates)]));
    }
    // Taken before the ID3v1 tag is added, so that the pattern stops short of it and the tag stays
    // recognisable.
    const size_t audioEnd = b.size();
    b.Id3v1();
    f.bytes = b.Build();
    PatternPayloads(f.bytes, f.frameStarts, audioEnd);
    return f;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { fdsAtStart = CountOpenFds(); }
    void TearDown() override {
        KvoFaultDisarm();
        EXPECT_EQ(CountOpenFds(), fdsAtStart) << "a descriptor leaked";
    }

    // A transcoder opened pass-through on bytes written to name.
    ComPtr<IKvoMediaTranscoder> OpenOn(const std::string& name, const Bytes& bytes) {
        const std::u16string path = WidePath(dir.Write(name, bytes));
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(kProfileMp3);
        EXPECT_EQ(OpenFile(t.get(), path, &profile), S_OK);
        return t;
    }

    TempDir dir;
    int fdsAtStart = 0;
};

// Clamps both ends, so a start beyond the file gives an empty result and a long count gives the
// rest: from 8,192 in 10,000 bytes, 4,096 become 1,808. Clamping the start first also keeps the
// sum small.
Bytes Slice(const Bytes& b, size_t from, size_t count) {
    from = std::min(from, b.size());
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), from + count)));
}

// --- reading

TEST_F(StreamTest, ShortReadCarriesTheEndAndAnEmptyArrayFollows) {
    MpegFileBuilder b;
    b.Id3v2(90).Frames(kCbr128, 23);
    // The tag takes 100 bytes and the frames 9,591, so 309 zeros bring the file to 10,000. Two
    // reads of 4,096 then leave 1,808 for the short one.
    b.Zeros(10000 - b.size());
    const Bytes file = b.Build();
    ASSERT_EQ(file.size(), 10000u);
    ComPtr<IKvoMediaTranscoder> t = OpenOn("ten.mp3", file);
    ASSERT_EQ(t->Start(), S_OK);

    struct Step {
        size_t bytes;
        VARIANT_BOOL end;
    } steps[] = {{4096, VARIANT_FALSE}, {4096, VARIANT_FALSE}, {1808, VARIANT_TRUE}, {0, VARIANT_TRUE}, {0, VARIANT_TRUE}};
    size_t offset = 0;
    for (const Step& s : steps) {
        ReadResult r = ReadChunk(t.get(), 4096);
        ASSERT_EQ(r.hr, S_OK);
        // At the end the caller still gets an array, with no elements, and not a null pointer. The
        // last step is repeated to show that reading past the end stays harmless and gives the
        // same answer.
        ASSERT_TRUE(r.arrayWritten);
        EXPECT_EQ(r.bytes.size(), s.bytes);
        EXPECT_EQ(r.end, s.end);
        EXPECT_EQ(r.bytes, Slice(file, offset, s.bytes));
        offset += r.bytes.size();
    }
}

TEST_F(StreamTest, ExactRequestAndEmptyRequestDoNotEndTheStream) {
    const Bytes file = MpegFileBuilder().Frames(kCbr128, 8).Build();  // 3,336 bytes
    ComPtr<IKvoMediaTranscoder> t = OpenOn("exact.mp3", file);
    ASSERT_EQ(t->Start(), S_OK);
    // The end flag means that fewer bytes came back than were asked for. Zero of zero is not
    // short, so an empty result alone does not tell a host that the stream is over.
    ReadResult none = ReadChunk(t.get(), 0);
    ASSERT_EQ(none.hr, S_OK);
    EXPECT_TRUE(none.bytes.empty());
    EXPECT_EQ(none.end, VARIANT_FALSE);
    ReadResult all = ReadChunk(t.get(), static_cast<ULONG>(file.size()));
    ASSERT_EQ(all.hr, S_OK);
    EXPECT_EQ(all.bytes, file);
    EXPECT_EQ(all.end, VARIANT_FALSE) << "only the following read reports the end";
    ReadResult after = ReadChunk(t.get(), 1);
    EXPECT_TRUE(after.bytes.empty());
    EXPECT_EQ(after.end, VARIANT_TRUE);
}

TEST_F(StreamTest, EncodedMp3StreamsByteExactTagsIncluded) {
    ToneSpec tone;
    tone.durationMs = 3000;
    const Bytes audio = EncodeMp3(tone);
    const Bytes file = MpegFileBuilder().Id3v2(4000).Append(audio).Id3v1().Build();
    // The sizes cover a common buffer, an odd length that falls out of step with the frames, and
    // one larger than the whole file, which meets the end in its first read.
    for (ULONG chunk : {65536u, 777u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        ComPtr<IKvoMediaTranscoder> t = OpenOn("tone.mp3", file);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(ReadAll(t.get(), chunk), file);
    }
}

// --- byte seeks

TEST_F(StreamTest, SeekByteMovesTheStreamWithoutLookingAtFrames) {
    const Bytes file = CbrFrames(MpegFileBuilder().Id3v2(100), kCbr128, 10);
    ComPtr<IKvoMediaTranscoder> t = OpenOn("seek.mp3", file);
    struct Case {
        LONGLONG offset;
        HRESULT hr;
        // Offsets beyond the end are accepted and leave an empty stream. In the row for 2^32 + 17,
        // an offset cut to 32 bits would become 17 and deliver data.
        size_t expectFrom;  // where the next read starts; file.size() for an empty stream
    } cases[] = {
        {0, S_OK, 0},
        {1234, S_OK, 1234},  // mid-frame
        {static_cast<LONGLONG>(file.size()) - 1, S_OK, file.size() - 1},
        {static_cast<LONGLONG>(file.size()), S_OK, file.size()},
        {static_cast<LONGLONG>(file.size()) + 100, S_OK, file.size()},
        {0xFFFFFFFFLL, S_OK, file.size()},  // the low half alone looks like the failure value
        {(1LL << 32) + 17, S_OK, file.size()},
        {-1, E_FAIL, 0},
        {-(1LL << 40), E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The cases share one session, so each starts from the same known position, away from
        // those it expects. Otherwise a seek that did nothing could pass on the place left by the
        // case before.
        ASSERT_EQ(t->SeekByte(500), S_OK);
        EXPECT_EQ(HrHex(t->SeekByte(c.offset)), HrHex(c.hr));
        // The position after a refused seek is not part of this test, so it is set to 0, the start
        // that the failing rows name.
        if (FAILED(c.hr)) {
            ASSERT_EQ(t->SeekByte(0), S_OK);
        }
        ASSERT_EQ(t->Start(), S_OK);
        ReadResult r = ReadChunk(t.get(), 64);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.bytes, Slice(file, c.expectFrom, 64));
        // True when the read comes up short. From the last byte of this 4,280-byte file, 64 are
        // wanted and one arrives; from 1,234 the read is full and the flag stays false.
        EXPECT_EQ(r.end, c.expectFrom + 64 > file.size() ? VARIANT_TRUE : VARIANT_FALSE);
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

TEST_F(StreamTest, SeekByteRewindsAfterReading) {
    const Bytes file = CbrFrames(MpegFileBuilder(), kCbr128, 10);
    ComPtr<IKvoMediaTranscoder> t = OpenOn("rewind.mp3", file);
    ASSERT_EQ(t->Start(), S_OK);
    // Runs the stream to its end first, so the full second reading shows that the seek also undoes
    // the end condition. The two chunk sizes differ to keep the reads from falling on the same
    // borders.
    ReadAll(t.get(), 1000);
    EXPECT_EQ(t->SeekByte(0), E_FAIL) << "no seek while running";
    ASSERT_EQ(t->Stop(), S_OK);
    ASSERT_EQ(t->SeekByte(0), S_OK);
    ASSERT_EQ(t->Start(), S_OK);
    EXPECT_EQ(ReadAll(t.get(), 999), file);
}

// --- time seeks, constant rate

TEST_F(StreamTest, ConstantRateSeekTimeIsBitRateArithmeticFromTheFirstFrame) {
    struct Case {
        const char* what;
        MpegFileBuilder prefix;
        LONG timeMs;
        // The offset of the first frame plus 16,000 × ms / 1,000, rounded down; with the
        // 1,010-byte tag one second lies at 17,010. The longest time gives 34,359,738,352, which a
        // 32-bit product or result could not hold.
        LONGLONG byte;
    } cases[] = {
        {"first frame at 0", MpegFileBuilder(), 1000, 16000},
        {"quarter second", MpegFileBuilder(), 250, 4000},
        {"truncating division", MpegFileBuilder(), 1, 16},
        {"ID3v2 tag", MpegFileBuilder().Id3v2(1000), 1000, 1010 + 16000},
        {"junk before the first frame", MpegFileBuilder().Junk(300), 1000, 300 + 16000},
        {"beyond the end", MpegFileBuilder(), 60000, 960000},
        {"longest time, in 64 bits", MpegFileBuilder(), 0x7FFFFFFF, 16000LL * 0x7FFFFFFF / 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = CbrFrames(c.prefix, kCbr128, 60);
        ComPtr<IKvoMediaTranscoder> t = OpenOn("cbr.mp3", file);
        LONG timeOut = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(c.timeMs, &timeOut, &byte), S_OK);
        EXPECT_EQ(timeOut, c.timeMs);
        EXPECT_EQ(byte, c.byte);
        ASSERT_EQ(t->Start(), S_OK);
        // The minimum is taken in 64 bits before the cast. The 60 frames make 25,020 bytes plus
        // the prefix, so the far targets are reported as computed but read as an empty stream.
        EXPECT_EQ(ReadChunk(t.get(), 32).bytes, Slice(file, static_cast<size_t>(std::min<LONGLONG>(c.byte, file.size())), 32))
            << "the stream continues at the reported byte";
    }
}

TEST_F(StreamTest, SeekTimeAtOrBeforeZeroReportsByteZeroAndLeavesThePosition) {
    const Bytes file = CbrFrames(MpegFileBuilder().Id3v2(200), kCbr128, 10);
    ComPtr<IKvoMediaTranscoder> t = OpenOn("zero.mp3", file);
    // The smallest LONG is written as a subtraction because 0x80000000 by itself would be an
    // unsigned literal and would not fit the list.
    for (LONG time : {0, -5, -0x7FFFFFFF - 1}) {
        SCOPED_TRACE(time);
        // A position that is neither 0 nor the first frame, so the read below can tell "left
        // alone" from a move to either. The reported byte and the stream position differ on
        // purpose here: the call answers 0 while reading goes on at 700.
        ASSERT_EQ(t->SeekByte(700), S_OK);
        LONG timeOut = 1;
        LONGLONG byte = 1;
        ASSERT_EQ(t->SeekTime(time, &timeOut, &byte), S_OK);
        EXPECT_EQ(timeOut, time);
        EXPECT_EQ(byte, 0);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(ReadChunk(t.get(), 8).bytes, Slice(file, 700, 8));
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

// --- time seeks, varying rate

// The frame that holds sample timeMs / 1000 × 44,100 of a 1,152-sample-frame stream.
size_t FrameHolding(LONG timeMs) {
    const auto target = static_cast<long long>(timeMs / 1000.0 * 44100);
    // Rounds up to whole frames and subtracts one. For 100 ms the target is sample 4,410: (4,410 +
    // 1,151) / 1,152 is 4, so frame 3, whose end at 4,608 is the first to reach it. The early
    // answer for small targets is needed because zero would give -1, a huge number as size_t.
    return target <= 1152 ? 0 : static_cast<size_t>((target + 1151) / 1152 - 1);
}

TEST_F(StreamTest, VaryingRateSeekTimeLandsOnTheFrameHoldingTheTargetSample) {
    struct Case {
        const char* what;
        bool id3v2;
        LONG timeMs;
    } cases[] = {
        {"ID3v2, early", true, 100},
        {"ID3v2, exact frame boundary", true, 209},  // 9,216 samples: reached exactly by frame 7
        {"ID3v2, late", true, 4321},
        {"no tag, early", false, 100},
        {"no tag, late", false, 4321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a leading tag, junk before the first frame gives it an offset.
        const VbrFile vbr = MakeVbr(c.id3v2 ? MpegFileBuilder().Id3v2(3000) : MpegFileBuilder().Junk(700), 250);
        ComPtr<IKvoMediaTranscoder> t = OpenOn("vbr.mp3", vbr.bytes);
        LONG timeOut = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(c.timeMs, &timeOut, &byte), S_OK);
        EXPECT_EQ(timeOut, c.timeMs) << "the requested time is reported unchanged";
        // At 100 ms this is frame 3, after frames of 417, 626 and 835 bytes; with the 3,010-byte
        // tag it starts at byte 4,888.
        const size_t frameStart = vbr.frameStarts[FrameHolding(c.timeMs)];
        // Without an ID3v2 tag the walk's offset is reported, and used, less the first frame's offset.
        const size_t expected = c.id3v2 ? frameStart : frameStart - vbr.audioStart;
        EXPECT_EQ(byte, static_cast<LONGLONG>(expected));
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(ReadChunk(t.get(), 16).bytes, Slice(vbr.bytes, expected, 16));
    }
}

TEST_F(StreamTest, VaryingRateSeekBeyondTheLastFrameFallsBackToTheFirstFramesRate) {
    const VbrFile vbr = MakeVbr(MpegFileBuilder().Id3v2(50), 40);  // about one second
    struct Case {
        LONG timeMs;
    } cases[] = {{5000}, {2000000000}};  // the second is 8.8e10 samples: more than 32 bits hold
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeMs);
        ComPtr<IKvoMediaTranscoder> t = OpenOn("short.mp3", vbr.bytes);
        LONG timeOut = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(c.timeMs, &timeOut, &byte), S_OK);
        // The walk runs out of frames, so the answer is arithmetic from the first frame: 60 +
        // 80,000 = 80,060 for five seconds. The result lies past the end of the file and is
        // reported all the same.
        EXPECT_EQ(byte, static_cast<LONGLONG>(vbr.audioStart) + 16000LL * c.timeMs / 1000);
    }
}

TEST_F(StreamTest, FileTooLargeToScanSeeksByArithmeticEvenWhenItsRateVaries) {
    MpegFileBuilder b;
    // The second frame already differs in rate, so the constant-rate answer below cannot come from
    // a look at the first few frames. The file ends at about 11.7 million bytes, past the limit of
    // 0xA00000.
    b.Frames(Rate(128)).Frames(Rate(320));
    while (b.size() < 0xA00000) b.Frames(Rate(128), 1000).Frames(Rate(320), 1000);
    const Bytes file = b.Build();
    ComPtr<IKvoMediaTranscoder> t = OpenOn("large.mp3", file);
    LONG timeOut = 0;
    LONGLONG byte = 0;
    ASSERT_EQ(t->SeekTime(3000, &timeOut, &byte), S_OK);
    EXPECT_EQ(byte, 48000) << "no scan, so the file counts as constant-rate";
    LONG duration = 0;
    ASSERT_EQ(t->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, -1);
}

// The time is echoed but has no influence on the byte, even when negative. The file has 12 × 417 +
// 128 = 5,132 bytes, so the answer is 5,131, inside the ID3v1 tag and not at the end of the audio.
TEST_F(StreamTest, RangeEndIsAlwaysTheLastByteOfTheFile) {
    const Bytes file = MpegFileBuilder().Frames(kCbr128, 12).Id3v1().Build();
    ComPtr<IKvoMediaTranscoder> t = OpenOn("range.mp3", file);
    for (LONG end : {0, 100, -1, 0x7FFFFFFF}) {
        LONG endOut = 0;
        LONGLONG last = 0;
        ASSERT_EQ(t->GetRangeEnd(end, &endOut, &last), S_OK);
        EXPECT_EQ(endOut, end);
        EXPECT_EQ(last, static_cast<LONGLONG>(file.size()) - 1);
    }
}

// --- files that change under the session

TEST_F(StreamTest, FileChangedAfterOpenStreamsWhatIsThereAndEndsCleanly) {
    const Bytes file = CbrFrames(MpegFileBuilder().Id3v2(100), kCbr128, 30);
    enum class Change { Truncate, Remove, Replace, Empty };
    struct Case {
        const char* what;
        Change change;
        size_t expectBytes;
    } cases[] = {
        {"truncated", Change::Truncate, 3000},
        {"emptied", Change::Empty, 0},
        // The open handle keeps the stored bytes of a removed or replaced file.
        {"removed", Change::Remove, file.size()},
        {"replaced", Change::Replace, file.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because the one before has cut, removed or replaced the file
        // under this name.
        const std::filesystem::path path = dir.Write("changing.mp3", file);
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(kProfileMp3);
        ASSERT_EQ(OpenFile(t.get(), WidePath(path), &profile), S_OK);
        switch (c.change) {
        case Change::Truncate: std::filesystem::resize_file(path, 3000); break;
        case Change::Empty: std::filesystem::resize_file(path, 0); break;
        case Change::Remove: std::filesystem::remove(path); break;
        // The rename puts 50 other bytes under the same name. A session that reopened its file by
        // path would deliver those, so the full original content proves that it reads through the
        // handle from Open.
        case Change::Replace: std::filesystem::rename(dir.Write("new.mp3", Bytes(50, 0xAB)), path); break;
        }
        LONG timeOut = 0;
        LONGLONG byte = 0;
        EXPECT_EQ(t->SeekTime(100, &timeOut, &byte), S_OK);
        // The time seek before it has moved the position, so the stream must be put back to 0 for
        // the comparison from the start. That seek is expected to succeed even on the emptied
        // file.
        ASSERT_EQ(t->SeekByte(0), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(ReadAll(t.get(), 1024), Slice(file, 0, c.expectBytes));
    }
}

TEST_F(StreamTest, VaryingRateSeekInATruncatedFileFallsBackToArithmetic) {
    const VbrFile vbr = MakeVbr(MpegFileBuilder().Id3v2(10), 200);
    const std::filesystem::path path = dir.Write("cut.mp3", vbr.bytes);
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    ASSERT_EQ(OpenFile(t.get(), WidePath(path), &profile), S_OK);
    // Keeps ten whole frames plus the header and one byte of the next. The target at 3,000 ms lies
    // in frame 114, so the walk meets the end of the file long before it, although the scan at
    // Open had seen all 200 frames.
    std::filesystem::resize_file(path, vbr.frameStarts[10] + 5);
    LONG timeOut = 0;
    LONGLONG byte = 0;
    ASSERT_EQ(t->SeekTime(3000, &timeOut, &byte), S_OK);
    EXPECT_EQ(byte, static_cast<LONGLONG>(vbr.audioStart) + 48000);
}

// --- Read failures lose nothing

TEST_F(StreamTest, FailedReadWritesNothingAndTheRetryGetsTheSameBytes) {
    ToneSpec tone;
    tone.durationMs = 500;
    tone.noise = 0.2;  // every byte of the stream differs from its neighbours
    const Bytes file = EncodeMp3(tone);
    struct Case {
        const char* what;
        // Zero means that no fault is armed; those rows fail through the size of the request
        // itself.
        uint32_t faultSite;
        uint64_t nth;
        ULONG bytes;
        HRESULT hr;
    } cases[] = {
        {"huge count", 0, 0, 0xFFFFFFFFu, E_OUTOFMEMORY},
        {"just over the largest request", 0, 0, 0x40000001u, E_OUTOFMEMORY},
        {"result array", KVO_FAULT_ALLOC, 1, 100, E_OUTOFMEMORY},
        {"file read", KVO_FAULT_FILE_READ, 1, 100, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IKvoMediaTranscoder> t = OpenOn("fail.mp3", file);
        // Starting away from 0 lets the retry show that the position was neither advanced nor
        // reset by the failure.
        ASSERT_EQ(t->SeekByte(1000), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        // Armed only now, because Open, the seek and Start may allocate or read too and would use
        // up the count before the Read under test.
        if (c.faultSite) KvoFaultArm(c.faultSite, c.nth);
        ReadResult failed = ReadChunk(t.get(), c.bytes);
        // Disarmed before the retry, which has to run under normal conditions to show that the
        // session itself was not damaged.
        KvoFaultDisarm();
        EXPECT_EQ(HrHex(failed.hr), HrHex(c.hr));
        EXPECT_FALSE(failed.arrayWritten);
        EXPECT_EQ(failed.end, 7) << "the end flag is not written on failure";
        ReadResult retry = ReadChunk(t.get(), 100);
        ASSERT_EQ(retry.hr, S_OK) << "the session goes on";
        EXPECT_EQ(retry.bytes, Slice(file, 1000, 100));
    }
}

}  // namespace
}  // namespace kvo::test
