// PCM mode through the real media graph and the system's filter modules:
// the decoded tone in network byte order, start times, the time scale, the
// sink's answers, and every failure of building the graph.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <thread>
#include <win/faults.h>
#include <win/kernel.h>

#include "GraphDoubles.h"
#include "PcmFixture.h"
#include "TranscoderTestSupport.h"
#include "media/Mp3FileInfo.h"
#include "support/Hresult.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {


// --- the decoded audio

struct ToneCase {
    const char* what;
    int inputRate;
    int channels;
    bool infoFrame;  // the encoder's LAME header sends the file to the file source filter
    // The wrapping decides both the bytes around the MPEG data and the file name. A row needs the
    // large tag or the LAME header to be sent to the file source filter, while the small tag row
    // stays on the system source.
    enum Wrap { Plain, SmallTag, LargeTag, Wave, Rmp3 } wrap;
    const ProfileDefinition& profile;
};

// Each row encodes two seconds of a 440 Hz sine, wraps it, decodes it through a fresh transcoder
// and judges the result three ways: by its length, its level and its pitch. Together these catch
// lost frames, swapped bytes and a wrong output rate.
TEST_F(PcmTest, DecodesTheFilesToneInNetworkByteOrder) {
    const ToneCase cases[] = {
        {"system source, 44.1 kHz stereo", 44100, 2, false, ToneCase::SmallTag, kProfileLpcm44100},
        {"system source to 48 kHz", 44100, 2, false, ToneCase::Plain, kProfileLpcm48000},
        {"LAME header: file source", 44100, 2, true, ToneCase::Plain, kProfileLpcm44100},
        {"large ID3v2 tag: file source", 48000, 2, false, ToneCase::LargeTag, kProfileLpcm48000},
        {"mono 22.05 kHz to 44.1 kHz stereo", 22050, 1, false, ToneCase::Plain, kProfileLpcm44100},
        {"WAVE container", 44100, 2, false, ToneCase::Wave, kProfileLpcm44100},
        {"RMP3 container", 32000, 2, true, ToneCase::Rmp3, kProfileLpcm48000},
    };
    for (const ToneCase& c : cases) {
        SCOPED_TRACE(c.what);
        ToneSpec tone;
        tone.sampleRate = c.inputRate;
        tone.channels = c.channels;
        tone.durationMs = 2000;
        tone.frequencyHz = 440;
        Mp3Encoding encoding;
        encoding.infoFrame = c.infoFrame;
        const Bytes mpeg = EncodeMp3(tone, encoding);
        Bytes file;
        std::string name = "tone.mp3";
        switch (c.wrap) {
        case ToneCase::Plain: file = mpeg; break;
        case ToneCase::SmallTag: file = MpegFileBuilder().Id3v2(1000).Append(mpeg).Id3v1().Build(); break;
        case ToneCase::LargeTag: file = MpegFileBuilder().Id3v2(5000).Append(mpeg).Build(); break;
        case ToneCase::Wave:
            file = WrapWave(mpeg);
            name = "tone.wav";
            break;
        case ToneCase::Rmp3:
            file = WrapRmp3(mpeg);
            name = "tone.rmp";
            break;
        }
        const std::u16string path = Write(name, file);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path, c.profile);
        ASSERT_EQ(HrHex(t->Start()), HrHex(S_OK));
        const Bytes bytes = ReadAll(t.get(), 65536);
        ASSERT_EQ(t->Stop(), S_OK);

        // The expected rate comes from the profile's media type, so the length and pitch checks
        // below hold the output to what the profile promises and not to the input's rate.
        const double outRate = c.profile.mediaType == kMediaTypeL16Rate48000 ? 48000 : 44100;
        EXPECT_EQ(bytes.size() % 4, 0u) << "whole stereo 16-bit frames";
        CMp3FileInfo info;
        info.Open(path);
        const Pcm pcm = FromNetworkOrder(bytes);
        if (c.infoFrame) {
            // The encoder's tag says what it added: exactly the tone, on the output's grid.
            const LONGLONG toneSamples = LONGLONG{tone.durationMs} * c.inputRate / 1000;
            // This divides rounding up, in 64 bits because the product can pass the 32-bit range.
            // For the RMP3 row, 64,000 tone samples at 32 kHz give 64000 * 48000 = 3,072,000,000,
            // and dividing by 32000 gives 96,000 output samples.
            const auto expected = static_cast<size_t>((toneSamples * LONGLONG(outRate) + c.inputRate - 1) / c.inputRate);
            EXPECT_EQ(pcm.left.size(), expected) << "the tone and nothing else";
        } else {
            const double expected = info.GetDurationMs() / 1000.0 * outRate;
            // 1152 input samples expressed at the output rate: 2304 for 22.05 kHz to 44.1 kHz.
            // Without an encoder tag the delay and padding are not known exactly, so the length
            // may differ by this much plus one millisecond.
            const double oneFrame = 1152.0 * outRate / c.inputRate;
            EXPECT_NEAR(double(pcm.left.size()), expected, oneFrame + outRate / 1000) << "the length the duration implies";
        }

        // Away from the encoder's delay at the start and its padding at the end.
        ASSERT_GT(pcm.left.size(), size_t(outRate));
        // A quarter of a second is cut from each end, 11,025 samples at 44.1 kHz. The assertion
        // above guarantees more than one second of samples, so at least half a second is left and
        // the unsigned subtraction cannot wrap.
        const size_t from = size_t(outRate / 4), to = pcm.left.size() - size_t(outRate / 4);
        for (const std::vector<double>* channel : {&pcm.left, &pcm.right}) {
            const double rms = Rms(*channel, from, to);
            EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03) << "a sine of half full scale, read most significant byte first";
            // Comparing the power at 440 Hz with that at two other pitches makes the check
            // independent of the level. Samples produced at 44.1 kHz but labelled 48 kHz would put
            // the tone near 479 Hz and fail here.
            const double at = PowerAt(*channel, from, to, 440, outRate);
            EXPECT_GT(at, 1000 * PowerAt(*channel, from, to, 330, outRate));
            EXPECT_GT(at, 1000 * PowerAt(*channel, from, to, 587, outRate));
        }
    }
}

// The sample offset at which sought best matches plain, within ±range.
long BestLag(const std::vector<double>& plain, const std::vector<double>& sought, long expectedStart, long range, size_t window) {
    long best = 0;
    double bestError = 1e300;
    // Every offset in the range is tried and scored by its sum of squared differences. Ties keep
    // the lowest offset, so the signal must not repeat itself within the range, or a wrong period
    // could win.
    for (long lag = -range; lag <= range; ++lag) {
        const long start = expectedStart + lag;
        // The sign of start is tested before the cast, since a negative value would become a huge
        // size_t. Offsets whose window runs outside either signal are skipped. If none fits, the
        // result is 0, so sought must hold at least window samples.
        if (start < 0 || size_t(start) + window > plain.size() || window > sought.size()) continue;
        double error = 0;
        for (size_t i = 0; i < window; ++i) {
            const double d = plain[size_t(start) + i] - sought[i];
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            best = lag;
        }
    }
    return best;
}

// The whole file is decoded once as a reference. A second transcoder then seeks, and the place
// where its first samples occur in the reference shows the real start. Starting twice per seek
// shows that Stop keeps the stored time.
TEST_F(PcmTest, StreamStartsAtTheStoredTimeAtEveryStart) {
    ToneSpec tone;
    tone.durationMs = 4000;
    tone.frequencyHz = 300;
    tone.sweepToHz = 3000;  // no two places of the stream look alike
    tone.noise = 0.05;
    const std::u16string path = Write("sweep.mp3", MpegFileBuilder().Id3v2(300).Append(EncodeMp3(tone)).Build());

    ComPtr<IKvoMediaTranscoder> plain = OpenPcm(path);
    ASSERT_EQ(plain->Start(), S_OK);
    const Pcm whole = FromNetworkOrder(ReadAll(plain.get(), 65536));
    plain.reset();

    ComPtr<IKvoMediaTranscoder> t = OpenPcm(path);
    for (LONG timeMs : {1500, 2750}) {
        SCOPED_TRACE(timeMs);
        LONG timeOut = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(timeMs, &timeOut, &byte), S_OK);
        EXPECT_EQ(timeOut, timeMs);
        EXPECT_EQ(byte, -1);
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "first Start" : "Start after Stop");
            ASSERT_EQ(t->Start(), S_OK);
            // 8192 stereo frames of four bytes each, twice the 4096 samples that the comparison
            // needs.
            ReadResult r = ReadChunk(t.get(), 8192 * 4);
            ASSERT_EQ(r.hr, S_OK);
            if (start == 0) ReadChunk(t.get(), 65536);  // the second Start must not continue from here
            ASSERT_EQ(t->Stop(), S_OK);
            const Pcm sought = FromNetworkOrder(r.bytes);
            const long expected = long(std::llround(timeMs * 44100.0 / 1000));
            // 1500 ms is sample 66,150 and 2750 ms is sample 121,275. The search reaches 2000
            // samples to either side, more than one frame of 1152, so a start that is a whole
            // frame off is found and reported as such. One sample is allowed for rounding.
            EXPECT_LE(std::abs(BestLag(whole.left, sought.left, expected, 2000, 4096)), 1) << "the first sample is the one at the time";
        }
    }
}

// Start without a Stop must replace the running graph. Equal first bytes show that the new one
// begins at the start time again, and a steady thread count shows that the old one is gone.
TEST_F(PcmTest, StartWhileRunningBuildsANewGraphFromTheStartTime) {
    ToneSpec tone;
    // Far more than the sink holds, so that each graph's streaming thread is
    // still at work (waiting for room) when the threads are counted.
    tone.durationMs = 6000;
    tone.noise = 0.1;
    const std::u16string path = Write("twice.mp3", EncodeMp3(tone, {.infoFrame = false}));
    ComPtr<IKvoMediaTranscoder> t = OpenPcm(path);
    ASSERT_EQ(t->Start(), S_OK);
    const ReadResult first = ReadChunk(t.get(), 20000);
    ASSERT_EQ(t->Start(), S_OK);
    const ReadResult again = ReadChunk(t.get(), 20000);
    EXPECT_EQ(first.bytes, again.bytes);
    // The count is taken with the second graph running and compared after the third Start, so both
    // counts include exactly one live graph. Counting before the first Start would not give a
    // comparable number.
    const int threadsRunning = CountThreads();
    ASSERT_EQ(t->Start(), S_OK);
    EXPECT_EQ(CountThreads(), threadsRunning) << "the old graph's threads go with it";
}

// --- the time scale

TEST_F(PcmTest, GraphStartIsScaledByTheGraphsDurationUnlessTheyNearlyAgree) {
    // Graph times are in units of 100 ns, so 1234 ms is 12,340,000. With a graph that reports 1.02
    // times the parser's duration, the start becomes 12,586,800. A difference of 0.2 percent is
    // ignored and the time goes through unscaled.
    ToneSpec tone;
    tone.durationMs = 3000;
    const std::u16string path = Write("scale.mp3", EncodeMp3(tone, {.infoFrame = false}));
    const Bytes piece = EncodeMp3(tone, {.infoFrame = false});
    // Whole encoded pieces are joined until the file reaches the parser's scan limit. Such a file
    // has no parser duration, so there is nothing to compare the graph's duration with and the
    // last row expects no question to the graph.
    MpegFileBuilder big;
    while (big.size() < CMp3FileInfo::kScanLimit) big.Append(piece);
    const std::u16string bigPath = Write("big.mp3", big.Build());

    struct Case {
        const char* what;
        std::u16string path;
        double reported;  // graph duration ÷ parser duration the double reports
        LONG timeMs;
        LONGLONG start;
        int durationCalls;
    } cases[] = {
        {"1.002 counts as agreement", path, 1.002, 1234, 12340000, 1},
        {"1.02 scales", path, 1.02, 1234, LONGLONG(1234 * 10000.0 * 1.02), 1},
        {"shorter is kept", path, 0.98, 1000, LONGLONG(1000 * 10000.0 * 0.98), 1},
        {"no parser duration: no question, scale 1", bigPath, 1.02, 1234, 12340000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(c.path);
        LONG duration = 0;
        ASSERT_EQ(t->GetDuration(&duration), S_OK);
        // The double scales what the real graph reports; the real graph agrees
        // with the parser to within its millisecond truncation.
        ScaledDurationGraph graph(c.reported);
        LONG timeOut = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(c.timeMs, &timeOut, &byte), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        ASSERT_EQ(graph.Starts().size(), 1u);
        // Where the durations count as equal the start must match exactly. Otherwise one unit plus
        // 0.1 percent of the time is allowed: about 12,341 units at 1234 ms, far below the 246,800
        // by which a scale of 1.02 moves the start.
        EXPECT_NEAR(double(graph.Starts()[0]), double(c.start), c.reported == 1.002 ? 0 : 1.0 + c.timeMs * 10000.0 * 0.001);
        EXPECT_EQ(graph.DurationCalls(), c.durationCalls);
        ASSERT_EQ(t->Stop(), S_OK);
        ASSERT_EQ(t->Close(), S_OK);
    }
}

// Start reads what its first output needs, not the whole file: a stream from
// the beginning reads a bounded amount whatever the file's size, and a time
// seek reads at most up to its target and a little beyond.
TEST_F(PcmTest, StartReadsOnlyWhatTheFirstOutputNeeds) {
    ToneSpec tone;
    tone.durationMs = 10000;
    const Bytes piece = EncodeMp3(tone, {.infoFrame = false});
    auto fileOf = [&](size_t bytes) {
        // Pieces are added whole, so the result is at least the size asked for and can exceed it
        // by less than one piece.
        MpegFileBuilder b;
        while (b.size() < bytes) b.Append(piece);
        return b.Build();
    };
    constexpr uint64_t kBound = 2u << 20;  // the probes of Open and Start, and what the pipeline holds
    const struct {
        const char* what;
        Bytes bytes;
        bool scanned;  // the parser knows the duration
    } files[] = {
        {"6 MB, scanned by the parser", fileOf(6'000'000), true},
        {"12 MiB, too large for the scan", fileOf(12u << 20), false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        const std::u16string path = Write("large.mp3", f.bytes);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path);
        LONG duration = 0;
        ASSERT_EQ(t->GetDuration(&duration), S_OK);
        EXPECT_EQ(duration > 0, f.scanned);
        // Bits divided by 128 kbit/s give milliseconds: a file of 6,000,000 bytes lasts 375,000
        // ms. The figure only has to land near the middle once halved, so it need not be exact.
        const LONG fileMs = static_cast<LONG>(static_cast<double>(f.bytes.size()) * 8 / 128);
        const struct {
            const char* what;
            LONG timeMs;
            uint64_t most;
        } starts[] = {
            {"at 0", 0, kBound},
            {"at 0 again", 0, kBound},
            // A parser duration lets the graph be asked for its own, which walks the file once.
            {"at the middle", fileMs / 2, (f.scanned ? f.bytes.size() : f.bytes.size() / 2) + kBound},
        };
        for (const auto& s : starts) {
            SCOPED_TRACE(s.what);
            LONG timeOut = 0;
            LONGLONG byte = 0;
            ASSERT_EQ(t->SeekTime(s.timeMs, &timeOut, &byte), S_OK);
            // The counter is a running total, so only the difference across Start and the first
            // read is judged. What Open and the duration query read has already been counted by
            // then.
            const uint64_t before = KvoFileBytesRead();
            ASSERT_EQ(t->Start(), S_OK);
            ReadResult first = ReadChunk(t.get(), 65536);
            const uint64_t read = KvoFileBytesRead() - before;
            ASSERT_EQ(HrHex(first.hr), HrHex(S_OK));
            EXPECT_EQ(first.bytes.size(), 65536u);
            EXPECT_LE(read, s.most) << read << " bytes read of " << f.bytes.size();
            // Guards the upper limit: if the counter stood still, the check above would pass
            // without having measured anything.
            EXPECT_GT(read, 0u);
            ASSERT_EQ(t->Stop(), S_OK);
        }
    }
}

// --- what Read makes of the sink's answers

TEST_F(PcmTest, ReadSwapsEverySampleAndPassesTheSinksEndAndFailures) {
    const std::u16string path = Write("sink.mp3", EncodeMp3(ToneSpec{}, {.infoFrame = false}));
    // Failing rows expect an end flag of 7, which is neither VARIANT_TRUE (-1) nor VARIANT_FALSE
    // (0), so a Read that set the flag before failing would show. They also expect no bytes, even
    // where the sink had supplied some.
    struct Case {
        const char* what;
        SinkAnswer answer;
        ULONG capacity;
        HRESULT hr;
        Bytes bytes;
        VARIANT_BOOL end;
    } cases[] = {
        {"swap", {S_OK, {0x34, 0x12, 0x78, 0x56}, 4, false}, 16, S_OK, {0x12, 0x34, 0x56, 0x78}, VARIANT_FALSE},
        // The file promised more: silence makes up the rest of the request.
        {"early end", {S_OK, {0x01, 0x02}, 2, true, VARIANT_TRUE}, 16, S_OK, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, VARIANT_FALSE},
        {"end untouched is no end", {S_OK, {}, 0, false}, 16, S_OK, {}, VARIANT_FALSE},
        {"odd count", {S_OK, {1, 2, 3}, 3, false}, 16, E_INVALIDARG, {}, 7},
        {"sink failure", {E_ACCESSDENIED, {}, 0, false}, 16, E_ACCESSDENIED, {}, 7},
        {"more than asked for", {S_OK, {1, 2, 3, 4}, 8, false}, 4, E_UNEXPECTED, {}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own scripted sink, in place before Start, so the recorded capacities
        // belong to this case alone.
        ScriptedSink sink({c.answer});
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path);
        ASSERT_EQ(HrHex(t->Start()), HrHex(S_OK));
        ReadResult r = ReadChunk(t.get(), c.capacity);
        EXPECT_EQ(HrHex(r.hr), HrHex(c.hr));
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.end, c.end);
        // One recorded capacity, equal to the caller's, shows that Read asks the sink once and
        // passes the size on unchanged, even when it then fills up with silence or rejects the
        // answer.
        EXPECT_EQ(sink.Capacities(), std::vector<ULONG>{c.capacity});
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

// Reads of the sizes in pattern, taken in turn, until the end flag.
Bytes ReadInPattern(IKvoMediaTranscoder* t, const std::vector<ULONG>& pattern) {
    Bytes all;
    for (size_t i = 0;; ++i) {
        ReadResult r = ReadChunk(t, pattern[i % pattern.size()]);
        EXPECT_EQ(HrHex(r.hr), HrHex(S_OK));
        // EXPECT does not leave the function, so without this break a failing Read that never sets
        // the end flag would keep the loop running forever.
        if (r.hr != S_OK) break;
        EXPECT_LE(r.bytes.size(), pattern[i % pattern.size()]);
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        if (r.end == VARIANT_TRUE) break;
    }
    return all;
}

// Each mode is read once in large pieces as a reference, then again in every pattern of sizes, and
// the joined bytes must be identical. Where a caller cuts the stream must never change its
// content.
TEST_F(PcmTest, ReadsOfAnySizeJoinToTheStreamInBothModes) {
    ToneSpec tone;
    tone.durationMs = 400;
    tone.noise = 0.05;  // every sample differs from its neighbours, so a shifted byte shows
    const Bytes mp3 = EncodeMp3(tone, {.infoFrame = false});
    const std::u16string path = Write("sizes.mp3", mp3);
    struct Mode {
        const char* what;
        const ProfileDefinition& profile;
    } modes[] = {{"PCM", kProfileLpcm44100}, {"pass-through", kProfileMp3}};
    // Odd sizes cut 16-bit samples in two. With reads of 3 bytes, the first ends after byte 2 and
    // the second begins at byte 3, which are the two halves of one sample. The swap must still
    // pair them, so a half has to be carried over between reads.
    const struct Pattern {
        const char* what;
        std::vector<ULONG> sizes;
    } patterns[] = {
        {"1", {1}},
        {"3", {3}},
        {"odd, growing", {1, 3, 5, 7, 9, 11, 13}},
        {"65,535", {65535}},
        {"64 KiB then 1", {65536, 1}},
        {"mixed", {2, 1, 4097, 65536, 3, 0, 17, 8192}},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.what);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path, m.profile);
        ASSERT_EQ(t->Start(), S_OK);
        const Bytes reference = ReadAll(t.get(), 65536);
        ASSERT_EQ(t->Stop(), S_OK);
        ASSERT_GT(reference.size(), 4096u);
        if (m.profile.converted) {
            // The stream is whole samples in network order: the tone's noise is there.
            EXPECT_GT(Rms(FromNetworkOrder(reference).left, 2000, reference.size() / 4 - 2000), 0.01);
        } else {
            EXPECT_EQ(reference, mp3);
        }
        for (const Pattern& p : patterns) {
            SCOPED_TRACE(p.what);
            // Pass-through is sent back to the beginning explicitly before each pattern. The PCM
            // session needs no seek here, because each Start begins again at its stored time.
            if (!m.profile.converted) {
                LONG timeOut = 0;
                LONGLONG byte = 0;
                ASSERT_EQ(t->SeekTime(0, &timeOut, &byte), S_OK);
                ASSERT_EQ(t->SeekByte(0), S_OK);
            }
            ASSERT_EQ(t->Start(), S_OK);
            // A read of zero bytes must succeed, deliver nothing and not report the end. As it
            // comes before the joined reads, any data it swallowed would show as a missing start.
            ReadResult empty = ReadChunk(t.get(), 0);
            EXPECT_EQ(HrHex(empty.hr), HrHex(S_OK));
            EXPECT_TRUE(empty.bytes.empty());
            EXPECT_EQ(empty.end, VARIANT_FALSE);
            const Bytes joined = ReadInPattern(t.get(), p.sizes);
            EXPECT_EQ(joined.size(), reference.size());
            EXPECT_TRUE(joined == reference) << "the joined reads differ from the stream";
            ASSERT_EQ(t->Stop(), S_OK);
        }
    }
}

// Junk before the audio holding a frame header by chance: the stream starts
// at the frame the parser confirms, with no leading frame of silence and no
// shift, whichever source filter the graph goes through.
TEST_F(PcmTest, JunkWithAHeaderBeforeTheAudioDecodesAsTheAudioAlone) {
    ToneSpec tone;
    tone.durationMs = 600;
    tone.noise = 0.05;
    const Bytes audio = EncodeMp3(tone, {.infoFrame = false});
    // One lone frame each: the header looks genuine, but junk follows where the next frame should
    // be. One differs from the audio in version and rate; the other has the audio's usual
    // parameters, so comparing formats alone would not rule it out.
    const Bytes otherStream = CbrStream(FrameSpec{MpegVersion::Mpeg25, 3, 8, 8000}, 1);
    const Bytes sameStream = CbrStream(FrameSpec{MpegVersion::Mpeg1, 3, 128, 44100}, 1);
    auto prefixed = [&](MpegFileBuilder junk) { return junk.Append(audio).Build(); };
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"another stream's header, then junk", prefixed(MpegFileBuilder().Append(otherStream).Junk(300))},
        {"the same stream's header, then junk", prefixed(MpegFileBuilder().Append(sameStream).Junk(61))},
        {"50 KB of random bytes", prefixed(MpegFileBuilder().Noise(51200, 1))},
        {"a large ID3v2 tag, then a header in junk", prefixed(MpegFileBuilder().Id3v2(4000).Append(otherStream).Junk(30))},
    };
    ComPtr<IKvoMediaTranscoder> clean = OpenPcm(Write("clean.mp3", audio));
    ASSERT_EQ(clean->Start(), S_OK);
    const Bytes expected = ReadAll(clean.get(), 65536);
    ASSERT_EQ(clean->Stop(), S_OK);
    ASSERT_GT(expected.size(), 44100u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMp3FileInfo info;
        const std::u16string path = Write("junk.mp3", c.bytes);
        info.Open(path);
        // The audio is the last part of each file, so the size difference is exactly the length of
        // the junk and therefore where the first real frame must be found.
        EXPECT_EQ(info.GetFirstFrameOffset(), c.bytes.size() - audio.size());
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path);
        ASSERT_EQ(t->Start(), S_OK);
        const Bytes pcm = ReadAll(t.get(), 65536);
        ASSERT_EQ(t->Stop(), S_OK);
        // A falsely accepted frame decoded as silence would add 1152 stereo samples, or 4608
        // bytes. The size check names that kind of failure more clearly than the comparison of
        // contents below.
        EXPECT_EQ(pcm.size(), expected.size());
        EXPECT_TRUE(pcm == expected) << "the stream differs from the audio's own";
    }
}

// --- building the graph fails

// A copy of the server in a directory of its own, with or without the wave fitter beside it.
class ServerCopy {
public:
    ServerCopy(const TempDir& dir, bool withWaveFitter) : folder_(dir.MakeDir("server")) {
        fs::copy_file(kServer, folder_ / kServer.filename());
        if (withWaveFitter) AddWaveFitter();
        // The altered search path makes the loader look for the module's own dependencies in the
        // copy's folder. It needs a full path to work as documented.
        module_ = LoadLibraryExW(WidePath(folder_ / kServer.filename()).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        EXPECT_NE(module_, nullptr);
    }
    // Objects from NewTranscoder run code in this module, so they must be released before the copy
    // is destroyed. Afterwards even their Release would jump into unloaded memory.
    ~ServerCopy() {
        if (module_) FreeLibrary(module_);
    }
    ServerCopy(const ServerCopy&) = delete;
    ServerCopy& operator=(const ServerCopy&) = delete;

    void AddWaveFitter() { fs::copy_file(kWaveFitter, folder_ / kWaveFitter.filename(), fs::copy_options::overwrite_existing); }

    ComPtr<IKvoMediaTranscoder> NewTranscoder() {
        ComPtr<IKvoMediaTranscoder> t;
        // The class factory is taken straight from this module's export and not through the
        // registry, so the object is certain to come from the copy and not from a registered
        // server elsewhere.
        auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module_, "DllGetClassObject"));
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(getClassObject(CLSID_Mp3Converter, IID_IClassFactory, factory.put_void()), S_OK);
        if (factory) {
            EXPECT_EQ(factory->CreateInstance(nullptr, uuidof<IKvoMediaTranscoder>(), t.put_void()), S_OK);
        }
        return t;
    }

private:
    fs::path folder_;
    HMODULE module_ = nullptr;
};

TEST_F(PcmTest, MissingWaveFitterBesideTheServerFailsStartAndTheSessionStaysOpened) {
    if (!fs::exists(kServer)) GTEST_SKIP() << "the server module is not built";
    const std::u16string path = Write("fit.mp3", EncodeMp3(ToneSpec{}));
    ServerCopy server(dir, false);
    {
        ComPtr<IKvoMediaTranscoder> t = server.NewTranscoder();
        ASSERT_TRUE(t);
        TestProfile profile(kProfileLpcm48000);
        ASSERT_EQ(OpenFile(t.get(), path, &profile), S_OK);
        EXPECT_EQ(HrHex(t->Start()), HrHex(E_FAIL));
        EXPECT_EQ(HrHex(t->Start()), HrHex(E_FAIL)) << "each Start looks for the module again";
        LONG timeOut = 0;
        LONGLONG byte = 0;
        EXPECT_EQ(t->SeekTime(10, &timeOut, &byte), S_OK) << "still Opened";
        // Read needs a started session. Its failure, together with the seek that succeeds, shows
        // that the failed Starts left the session opened but not running.
        EXPECT_EQ(ReadChunk(t.get(), 16).hr, E_FAIL);

        server.AddWaveFitter();
        ASSERT_EQ(HrHex(t->Start()), HrHex(S_OK)) << "a later Start loads it afresh";
        EXPECT_FALSE(ReadAll(t.get(), 65536).empty());
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

TEST_F(PcmTest, UnregisteredFiltersFailStartWithTheClassResult) {
    const std::u16string plain = Write("plain.mp3", EncodeMp3(ToneSpec{}, {.infoFrame = false}));
    // The LAME header makes Start choose the file source filter, so removing that class affects
    // this file. The plain file is enough for the sink's row.
    const std::u16string lame = Write("lame.mp3", EncodeMp3(ToneSpec{}, {.infoFrame = true}));
    struct Case {
        const char* what;
        const fs::path& module;
        const std::u16string& path;
    } cases[] = {
        {"sink", kSink, plain},
        {"file source", kFileSource, lame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CallRegistration(c.module, "DllUnregisterServer"), S_OK);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(c.path);
        // Counted after Open, so whatever the session itself holds is in the baseline and only
        // descriptors left over from the failed Start would raise the number.
        const int fds = CountOpenFds();
        EXPECT_EQ(HrHex(t->Start()), HrHex(REGDB_E_CLASSNOTREG));
        EXPECT_EQ(CountOpenFds(), fds) << "a graph is kept only when complete: the half-built one let its file go";
        EXPECT_EQ(ReadChunk(t.get(), 16).hr, E_FAIL) << "the session stays Opened";
        ASSERT_EQ(CallRegistration(c.module, "DllRegisterServer"), S_OK);
        // The same transcoder starts once the class is registered again, so the earlier failure
        // must not be remembered.
        EXPECT_EQ(t->Start(), S_OK);
        EXPECT_EQ(t->Stop(), S_OK);
    }
}

// The file changes between Open and Start, when the session has already worked out its length. A
// missing file must fail Start, while a shortened one must still deliver the full promised length.
TEST_F(PcmTest, FileGoneOrCutAfterOpenFailsOrEndsCleanly) {
    ToneSpec tone;
    tone.durationMs = 3000;
    const Bytes mpeg = EncodeMp3(tone, {.infoFrame = false});
    struct Case {
        const char* what;
        bool remove;
        HRESULT start;
    } cases[] = {{"removed", true, E_FAIL}, {"cut to a third", false, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.Write("going.mp3", mpeg);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(WidePath(file));
        if (c.remove) {
            fs::remove(file);
        } else {
            fs::resize_file(file, mpeg.size() / 3);
        }
        EXPECT_EQ(HrHex(t->Start()), HrHex(c.start));
        if (SUCCEEDED(c.start)) {
            const Bytes pcm = ReadAll(t.get(), 65536);
            // The length promised at Open holds: what the cut took away comes as silence.
            LONGLONG promised = 0;
            ASSERT_EQ(t.as<MediaTranscoderLib::IKvoExactStream>()->GetExactSize(&promised), S_OK);
            EXPECT_EQ(LONGLONG(pcm.size()), promised);
            const auto silentFrom = std::find_if(pcm.rbegin(), pcm.rend(), [](uint8_t b) { return b != 0; });
            // The search runs backwards to the last byte that is not zero, and this is the count
            // of bytes up to and including it. A third of three seconds is about one second,
            // 176,400 bytes, so the limits of 0.5 and 1.5 seconds leave room for frame edges.
            const size_t audible = static_cast<size_t>(pcm.rend() - silentFrom);
            EXPECT_LT(audible, size_t(44100 * 4 * 1.5)) << "only what is left of the file is decoded";
            EXPECT_GT(audible, size_t(44100 * 4 * 0.5));
            EXPECT_EQ(t->Stop(), S_OK);
        } else {
            EXPECT_EQ(ReadChunk(t.get(), 16).hr, E_FAIL);
        }
    }
}

// The request of about 105 million bytes is far beyond the roughly 3.5 million that twenty seconds
// of output make, so it cannot be met. The main thread then stops or closes the session under it.
TEST_F(PcmTest, StopOrCloseWhileAReadWaitsEndsTheRead) {
    ToneSpec tone;
    tone.durationMs = 20000;
    const std::u16string path = Write("long.mp3", EncodeMp3(tone, {.infoFrame = false}));
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "Close" : "Stop");
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path);
        ASSERT_EQ(t->Start(), S_OK);
        ASSERT_EQ(ReadChunk(t.get(), 4096).hr, S_OK);
        std::atomic<bool> reading{false};
        HRESULT readResult = E_UNEXPECTED;
        // Far more than the sink buffers: the read waits on the decoder.
        std::thread reader([&] {
            // Set just before the call, so Stop or Close may also arrive before Read has begun to
            // wait. That is why both success and failure are accepted below; what matters is that
            // join returns.
            reading = true;
            readResult = ReadChunk(t.get(), 100u << 20).hr;
        });
        while (!reading) std::this_thread::yield();
        EXPECT_EQ(close ? t->Close() : t->Stop(), S_OK);
        // The join also makes readResult readable here: it is a plain variable written by the
        // other thread and must not be looked at earlier.
        reader.join();
        EXPECT_TRUE(readResult == S_OK || FAILED(readResult)) << HrHex(readResult);
        t.reset();
    }
}

}  // namespace
}  // namespace kvo::test
