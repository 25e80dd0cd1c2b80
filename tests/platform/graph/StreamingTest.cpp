// The streaming model: Stop ends every streaming thread, Run starts the
// stream again, nothing leaks, and damaged or vanishing files end the
// stream cleanly with the file's own audio.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "GraphHarness.h"
#include "SignalAnalysis.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

Bytes Tone(int rate, int channels, int ms, double hz, int kbps = 128) {
    ToneSpec tone;
    tone.sampleRate = rate;
    tone.channels = channels;
    tone.durationMs = ms;
    tone.frequencyHz = hz;
    Mp3Encoding enc;
    enc.bitrateKbps = kbps;
    return EncodeMp3(tone, enc);
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
// function that returns one. After a failed read the test goes on with whatever samples were
// delivered.
std::vector<int16_t> ReadWhole(PcmGraph& g) {
    std::vector<int16_t> pcm;
    EXPECT_EQ(g.ReadAll(pcm), S_OK);
    return pcm;
}

// A guard against a hang, not a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(20);

// The first full read is the reference for five stop and run rounds. Stop and Run are each called
// twice in a row, so a repeated call must succeed and change nothing. Even rounds read to the end;
// odd rounds take just the first 10000 bytes, so the next Stop meets a stream with data still
// unread.
TEST(Streaming, RunAfterStopStreamsAgainFromTheStartPosition) {
    TempDir dir;
    const auto file = dir.Write("tone.mp3", Tone(44100, 2, 1500, 700));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    const auto first = ReadWhole(g);
    ASSERT_FALSE(first.empty());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(g.control->Stop(), S_OK);
        ASSERT_EQ(g.control->Stop(), S_OK);
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_EQ(g.control->Run(), S_OK);
        if (round % 2 == 0) {
            EXPECT_EQ(ReadWhole(g), first);
        } else {
            // 10000 bytes are 5000 16-bit samples, compared with the start of the reference. A
            // stream that resumed where it had stopped would fail here.
            std::vector<BYTE> some(10000);
            ULONG got = 0;
            VARIANT_BOOL end = VARIANT_FALSE;
            ASSERT_EQ(g.sink->ReadData(some.data(), 10000, &got, &end), S_OK);
            EXPECT_EQ(got, 10000u);
            EXPECT_EQ(std::memcmp(some.data(), first.data(), 10000), 0);
        }
    }
}

// The file has 25000 frames of 576 samples at 22050 Hz, about 653 seconds. Nobody reads from the
// sink, so the streaming threads must come to a halt on a full buffer, and Stop has to wake them
// there.
TEST(Streaming, StopEndsStreamingThreadsBlockedOnAFullSink) {
    TempDir dir;
    // Ten minutes of silent frames: far more than the sink holds.
    const auto file = dir.Write("long.mp3", MpegFileBuilder().Frames(FrameSpec{MpegVersion::Mpeg2, 3, 32, 22050}, 25000).Build());
    // Taken before the graph exists. The count is compared again after Stop while the graph is
    // still alive, so Stop itself has to end the threads and cannot leave that to the destructor.
    const int threads = CountThreads();
    {
        PcmGraph g;
        ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
        ASSERT_EQ(g.Start(0), S_OK);
        // Wait until the sink is full: the streaming threads then wait for room.
        ULONG buffered = 0;
        // Sleeps at most 20000 times for 1 ms; if the sink never fills, the check after the loop
        // fails instead of the test waiting for ever.
        for (int i = 0; i < 20000 && buffered < 200 * 1024; ++i) {
            g.sink->GetBufferedBytes(&buffered);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(buffered, 200u * 1024);
        EXPECT_GT(CountThreads(), threads);
        // Stop runs on a helper thread so that the wait for it can have a limit. get() comes
        // before the next thread count, because the helper would otherwise be counted too.
        auto stopped = std::async(std::launch::async, [&] { return g.control->Stop(); });
        ASSERT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(stopped.get(), S_OK);
        EXPECT_EQ(CountThreads(), threads);
        // A stopped sink answers at once.
        BYTE b[4];
        // got and end start with the opposite of the expected values, so the checks prove that the
        // failing ReadData writes both.
        ULONG got = 1;
        VARIANT_BOOL end = VARIANT_TRUE;
        EXPECT_EQ(g.sink->ReadData(b, 4, &got, &end), VFW_E_WRONG_STATE);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(end, VARIANT_FALSE);
    }
}

// The stream is 30000 frames of 1152 samples, about 784 seconds. At 48000 Hz with 4 bytes per
// stereo sample that is some 150 million bytes, far below the 512 MiB asked for, so a full buffer
// cannot be what ends the read.
TEST(Streaming, StopWhileAReadWaitsOnAnotherThreadReturnsIt) {
    TempDir dir;
    const auto file = dir.Write("long.mp3", MpegFileBuilder().Frames(FrameSpec{MpegVersion::Mpeg1, 3, 128, 44100}, 30000).Build());
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    // More than the whole stream: the read can only end by the end of the stream or the stop.
    const ULONG capacity = 512u << 20;
    // Plain new[] leaves the bytes uninitialised, where make_unique would first clear 512 MiB. The
    // buffer and the graph are declared before the future, whose destructor waits for the task, so
    // both outlive the read even when an ASSERT leaves the test early.
    std::unique_ptr<BYTE[]> big(new BYTE[capacity]);
    auto read = std::async(std::launch::async, [&] {
        ULONG got = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        HRESULT hr = g.sink->ReadData(big.get(), capacity, &got, &end);
        return std::make_tuple(hr, got, end);
    });
    // Gives the read time to get going. The checks below also hold if Stop wins the race: the read
    // then reports the wrong state.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(g.control->Stop(), S_OK);
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    const auto [hr, got, end] = read.get();
    // Whatever the read had taken before the stop it hands over.
    EXPECT_TRUE(hr == S_OK || hr == VFW_E_WRONG_STATE);
    // A stop must not split a stereo sample, which is two channels of 2 bytes.
    EXPECT_EQ(got % 4, 0u);
    // With end unset the stop cut the stream short, so fewer bytes than the whole must have come.
    // The product is formed in 64 bits because it reaches about 6.6e12 before the division, which
    // gives 150465306.
    if (end == VARIANT_FALSE) {
        EXPECT_LT(got, uint64_t{30000} * 1152 * 4 * 48000 / 44100);
    }
}

// The thread and descriptor counts are taken before the first graph and must be the same after the
// last, so one leaked by a single round shows up. Rounds 0 to 3 cover the four pairings of the
// source flag and the output rate, and 4 to 7 repeat them at later start positions.
TEST(Streaming, ReleasingARunningGraphJoinsItsThreadsAndClosesItsFiles) {
    TempDir dir;
    const auto file = dir.Write("tone.mp3", Tone(32000, 1, 4000, 500, 64));
    const int threads = CountThreads();
    const int fds = CountOpenFds();
    for (int i = 0; i < 8; ++i) {
        PcmGraph g;
        ASSERT_EQ(g.BuildLikeTranscoder(file, i % 2 == 1, i % 4 < 2 ? 44100 : 48000), S_OK);
        // Start positions go from 0 to 0.7 seconds in steps of 100 ms, well inside the 4 second
        // tone.
        ASSERT_EQ(g.Start(static_cast<REFERENCE_TIME>(i) * 1000000), S_OK);
        BYTE b[4096];
        ULONG got = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        ASSERT_EQ(g.sink->ReadData(b, sizeof b, &got, &end), S_OK);
        // Rounds 0, 3 and 6 stop first; the other five leave the destructor to end a running
        // stream.
        if (i % 3 == 0) {
            ASSERT_EQ(g.Stop(), S_OK);
        }
        // The other graphs go while running, as a replaced graph goes.
    }
    EXPECT_EQ(CountThreads(), threads);
    EXPECT_EQ(CountOpenFds(), fds);
}

// Input and output rate are both 44100 Hz, so no conversion takes part and the samples after the
// seek can be compared exactly with the tail of the full read.
TEST(Streaming, SeekWhileRunningRestartsAtTheNewPosition) {
    TempDir dir;
    const auto file = dir.Write("tone.mp3", Tone(44100, 2, 3000, 700));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 44100), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    const auto whole = ReadWhole(g);
    ASSERT_EQ(g.Build(file, SourceKind::System, 44100), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    BYTE some[8192];
    ULONG got = 0;
    VARIANT_BOOL end = VARIANT_FALSE;
    // Part of the old stream is consumed before the seek. Data still buffered from it must be
    // dropped, or the size and the samples of the rest would not match.
    ASSERT_EQ(g.sink->ReadData(some, sizeof some, &got, &end), S_OK);
    REFERENCE_TIME t = 20000000;  // 2 s
    ASSERT_EQ(g.seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    const auto rest = ReadWhole(g);
    // Two seconds are 88200 stereo samples, so 176400 values of the interleaved vector.
    const size_t first = 2 * 88200;
    ASSERT_EQ(rest.size(), whole.size() - first);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<ptrdiff_t>(first)));
}

TEST(Streaming, CompletionIsReportedOnceTheSinkHasTheWholeStream) {
    TempDir dir;
    const auto file = dir.Write("tone.mp3", Tone(44100, 2, 500, 700));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    LONG code = 0;
    // Waiting on a graph that has not been started is refused at once rather than timing out.
    EXPECT_EQ(g.events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
    ASSERT_EQ(g.Start(0), S_OK);
    ReadWhole(g);
    ASSERT_EQ(g.events->WaitForCompletion(static_cast<LONG>(std::chrono::milliseconds(kHangGuard).count()), &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    LONG_PTR p1 = 0, p2 = 0;
    // The wait leaves the event in the queue, so it can still be fetched here. The second
    // GetEvent, with a zero timeout, finds the queue empty, which shows that completion was posted
    // once.
    ASSERT_EQ(g.events->GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(g.events->GetEvent(&code, &p1, &p2, 0), E_ABORT);
}

// --- files that change or are damaged

TEST(BadInput, FileRemovedAfterLoadingStillStreamsWhole) {
    TempDir dir;
    const auto file = dir.Write("tone.mp3", Tone(44100, 2, 1000, 700));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    const auto whole = ReadWhole(g);
    ASSERT_EQ(g.Build(file, SourceKind::FileSource, 48000), S_OK);
    // The name goes after Build and before Start, so the graph has to stream from what it already
    // opened and cannot go back to the path. The reference comes from the other source kind, so
    // both must also deliver the same samples.
    std::filesystem::remove(file);
    ASSERT_EQ(g.Start(0), S_OK);
    EXPECT_EQ(ReadWhole(g), whole);
}

TEST(BadInput, FileTruncatedAfterLoadingEndsEarlyWithItsOwnAudio) {
    for (SourceKind source : {SourceKind::System, SourceKind::FileSource}) {
        TempDir dir;
        const Bytes bytes = Tone(44100, 2, 2000, 700);
        const auto file = dir.Write("tone.mp3", bytes);
        PcmGraph g;
        ASSERT_EQ(g.Build(file, source, 44100), S_OK);
        ASSERT_EQ(g.Start(0), S_OK);
        const auto whole = ReadWhole(g);
        for (bool indexed : {false, true}) {
            // The previous round cut the file in half, so it is written whole again before the
            // next Build.
            dir.Write("tone.mp3", bytes);
            ASSERT_EQ(g.Build(file, source, 44100), S_OK);
            // One round asks for the duration while the file is still whole, the other goes
            // straight to the cut. Both must end early, whatever length was reported before.
            if (indexed) {
                EXPECT_GT(g.Duration(), 0);
            }
            std::filesystem::resize_file(file, bytes.size() / 2);
            ASSERT_EQ(g.Start(0), S_OK);
            const auto cut = ReadWhole(g);
            // Half of the bytes should give about half of the audio; the limits of one and two
            // thirds leave room for frames lost at the cut.
            EXPECT_GT(cut.size(), whole.size() / 3);
            EXPECT_LT(cut.size(), whole.size() * 2 / 3);
            // Up to the last frames before the cut, the very same samples.
            const size_t safe = cut.size() - std::min<size_t>(cut.size(), 3 * 1152 * 2);
            // The last three frames, 3 * 1152 * 2 = 6912 values, are left out. The min() above
            // keeps the unsigned subtraction from wrapping when the output is shorter than that.
            EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + static_cast<ptrdiff_t>(safe), whole.begin()));
        }
    }
}

TEST(BadInput, GarbageAfterAValidFirstFrameEndsCleanly) {
    TempDir dir;
    const FrameSpec spec{MpegVersion::Mpeg1, 3, 128, 44100};
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        const auto file = dir.Write("garbage.mp3", MpegFileBuilder().Frames(spec, 2).Noise(200000, seed).Build());
        PcmGraph g;
        ASSERT_EQ(g.BuildLikeTranscoder(file, false, 48000), S_OK);
        // Noise can contain bytes that parse as frames, so no fixed length is expected. The test
        // asks instead that the reported duration and the delivered stream agree, for four
        // different noise patterns.
        const LONGLONG d = g.Duration();
        ASSERT_EQ(g.Start(0), S_OK);
        const auto pcm = ReadWhole(g);
        // Frames of other rates in the noise end between two samples, and
        // the converted stream keeps the grid's last point before the end.
        EXPECT_NEAR(static_cast<double>(pcm.size() / 2), static_cast<double>(d) * 48000 / 1e7, 2.0);
    }
}

// The refusal must come while the graph is built, before anything is started. The last file is a
// well-formed wave container whose format tag 1 means plain PCM, so a valid wrapper alone must not
// be enough.
TEST(BadInput, StreamsThatAreNotMpegAudioAreRefused) {
    TempDir dir;
    const std::pair<const char*, Bytes> files[] = {
        {"empty", {}},
        {"junk", MpegFileBuilder().Junk(100000).Build()},
        {"tag only", MpegFileBuilder().Id3v2(1000).Id3v1().Build()},
        {"pcm wave", WrapWave(Bytes(4000, 0), WaveFormat{0x0001, 2, 44100, 176400, 4, 16})},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const auto file = dir.Write("bad.mp3", bytes);
        PcmGraph g;
        EXPECT_TRUE(FAILED(g.BuildLikeTranscoder(file, false, 48000)));
    }
}

// One second of 1000 Hz stereo at 44100 Hz is followed by one second of 2000 Hz mono at 22050 Hz.
// The output must stay at 44100 Hz stereo. Samples of the second part passed on unconverted would
// play twice as fast and peak near 4000 Hz.
TEST(BadInput, RateAndChannelChangeMidStreamKeepsTheNegotiatedFormat) {
    TempDir dir;
    Bytes bytes = Tone(44100, 2, 1000, 1000);
    const Bytes second = Tone(22050, 1, 1000, 2000, 64);
    bytes.insert(bytes.end(), second.begin(), second.end());
    const auto file = dir.Write("spliced.mp3", bytes);
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 0), S_OK);
    LONG bits = 0, rate = 0, channels = 0;
    ASSERT_EQ(g.sink->GetFormat(&bits, &rate, &channels), S_OK);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    const LONGLONG d = g.Duration();
    ASSERT_EQ(g.Start(0), S_OK);
    const auto pcm = ReadWhole(g);
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2), static_cast<double>(d) * 44100 / 1e7, 1.0);
    const auto left = Channel(pcm, 2, 0);
    const auto right = Channel(pcm, 2, 1);
    const size_t half = left.size() / 2;
    // The middle of the output is just an estimate of where the splice lies, so both windows keep
    // thousands of samples away from it and from the ends.
    const std::vector<double> a(left.begin() + 4000, left.begin() + static_cast<ptrdiff_t>(half) - 4000);
    const std::vector<double> b(left.begin() + static_cast<ptrdiff_t>(half) + 8000, left.end() - 4000);
    // A 32768-sample block has bins 44100 / 32768 = 1.35 Hz apart, so 3 Hz allows for about two
    // bins.
    EXPECT_NEAR(PeakFrequency(a, 44100), 1000, 3);
    EXPECT_NEAR(PeakFrequency(b, 44100), 2000, 3);
    // 40 dB means that the fitted tone has 10000 times the power of what remains.
    EXPECT_GT(ToneSnrDb(left, half + 8000, left.size() - 4000, 2000, 44100), 40.0);
    // The mono part must reach both output channels with identical samples.
    EXPECT_TRUE(std::equal(left.begin() + static_cast<ptrdiff_t>(half) + 8000, left.end(), right.begin() + static_cast<ptrdiff_t>(half) + 8000));
}

}  // namespace
}  // namespace kvo::test
