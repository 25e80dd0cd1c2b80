// The PCM stream as a file: its exact length known before the first byte
// (IKvoExactStream), what is delivered agreeing with it byte for byte on every
// file, the encoder's tag frame, delay and padding left out, and every time
// or byte seek giving the tail of the whole stream on its sample grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "PcmFixture.h"
#include "support/Hresult.h"

namespace kvo::test {
namespace {

using MediaTranscoderLib::IKvoExactStream;

constexpr LONG kRate44 = 44100, kRate48 = 48000;

const ProfileDefinition& ProfileFor(LONG rate) { return rate == kRate48 ? kProfileLpcm48000 : kProfileLpcm44100; }

// Interleaved 16-bit samples of a stream in network byte order.
std::vector<int16_t> Samples(const Bytes& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return s;
}

LONGLONG ExactSize(IKvoMediaTranscoder* t, HRESULT* hr = nullptr) {
    ComPtr<IKvoExactStream> exact;
    EXPECT_EQ(t->QueryInterface(uuidof<IKvoExactStream>(), exact.put_void()), S_OK);
    LONGLONG size = -7;
    const HRESULT r = exact ? exact->GetExactSize(&size) : E_NOINTERFACE;
    if (hr) *hr = r;
    return size;
}

HRESULT SeekExactByte(IKvoMediaTranscoder* t, LONGLONG offset) {
    ComPtr<IKvoExactStream> exact;
    if (FAILED(t->QueryInterface(uuidof<IKvoExactStream>(), exact.put_void()))) return E_NOINTERFACE;
    return exact->SeekExactByte(offset);
}

// The largest difference between the sought stream and the whole stream's
// samples from the same index on, past `settle` leading sample frames.
int MaxDifference(const std::vector<int16_t>& whole, size_t from, const std::vector<int16_t>& tail, size_t settle) {
    int worst = 0;
    for (size_t i = settle * 2; i < tail.size() && from + i < whole.size(); ++i)
        worst = std::max(worst, std::abs(int{whole[from + i]} - int{tail[i]}));
    return worst;
}

class ExactTest : public PcmTest {
public:
    Bytes WholeStream(const std::u16string& path, LONG rate) { return Whole(path, rate); }
    using PcmTest::OpenPcm;
    using PcmTest::Write;

protected:
    Bytes Whole(const std::u16string& path, LONG rate) {
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path, ProfileFor(rate));
        EXPECT_EQ(t->Start(), S_OK);
        Bytes bytes = ReadAll(t.get(), 65536);
        EXPECT_EQ(t->Stop(), S_OK);
        return bytes;
    }
};

ToneSpec Sweep(int rate, int channels, int ms) {
    ToneSpec tone;
    tone.sampleRate = rate;
    tone.channels = channels;
    tone.durationMs = ms;
    tone.frequencyHz = 300;
    tone.sweepToHz = 5000;  // no two places of the stream look alike
    tone.noise = 0.02;
    return tone;
}

// --- the promised length

struct LengthCase {
    const char* name;
    std::function<Bytes()> make;
    LONG outRate;
    LONGLONG toneSamples;  // the encoder's input, per channel, when its tag says what it added; else 0
    LONG inRate;
    const char* extension = "mp3";
};

Bytes Damaged(Bytes b) {
    // A run of garbage over the middle of the stream: frames that cannot be decoded.
    for (size_t i = b.size() / 2; i < b.size() / 2 + 3000 && i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37);
    return b;
}

TEST_F(ExactTest, DeliveredBytesAreThePromisedLengthOnEveryFile) {
    const LengthCase cases[] = {
        {"Cbr44kTo44k", [] { return EncodeMp3(Sweep(44100, 2, 2000)); }, kRate44, 88200, 44100},
        {"Cbr44kTo48k", [] { return EncodeMp3(Sweep(44100, 2, 2000)); }, kRate48, 88200, 44100},
        {"Vbr48kMonoTo44k", [] { return EncodeMp3(Sweep(48000, 1, 1700), {.vbr = true}); }, kRate44, 81600, 48000},
        {"Vbr32kTo44k", [] { return EncodeMp3(Sweep(32000, 2, 1300), {.bitrateKbps = 48, .vbr = true}); }, kRate44, 41600, 32000},
        {"Cbr22kMonoTo48k", [] { return EncodeMp3(Sweep(22050, 1, 1000), {.bitrateKbps = 64}); }, kRate48, 22050, 22050},
        {"NoInfoFrame", [] { return EncodeMp3(Sweep(44100, 2, 1000), {.infoFrame = false}); }, kRate48, 0, 44100},
        {"Tags", [] { return MpegFileBuilder().Id3v2(700).Append(EncodeMp3(Sweep(44100, 2, 1000))).Id3v1().Build(); }, kRate44, 44100, 44100},
        {"LayerII", [] { return EncodeMp2(Sweep(48000, 2, 1000)); }, kRate44, 0, 48000},
        {"Damaged", [] { return Damaged(EncodeMp3(Sweep(44100, 2, 2000))); }, kRate44, 0, 44100},
        {"DamagedResampled", [] { return Damaged(EncodeMp3(Sweep(44100, 2, 2000))); }, kRate48, 0, 44100},
        {"JunkBetweenFrames", [] {
             const Bytes a = EncodeMp3(Sweep(44100, 2, 1000), {.infoFrame = false});
             return MpegFileBuilder().Append(a).Noise(4000, 3).Append(a).Build();
         }, kRate44, 0, 44100},
        {"TruncatedLastFrame", [] {
             Bytes b = EncodeMp3(Sweep(44100, 2, 1000));
             b.resize(b.size() - 150);
             return b;
         }, kRate48, 0, 44100},
        {"Wave", [] { return WrapWave(EncodeMp3(Sweep(44100, 2, 1000))); }, kRate48, 44100, 44100, "wav"},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = Write(std::string("file.") + c.extension, c.make());
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path, ProfileFor(c.outRate));
        LONGLONG size = 0;
        ASSERT_EQ(t->GetSize(&size), S_OK);
        EXPECT_EQ(size, -1) << "GetSize keeps its answer in PCM mode";
        HRESULT hr = E_FAIL;
        const LONGLONG promised = ExactSize(t.get(), &hr);
        ASSERT_EQ(HrHex(hr), HrHex(S_OK));
        ASSERT_EQ(promised % 4, 0);
        if (c.toneSamples != 0) {
            EXPECT_EQ(promised, (c.toneSamples * c.outRate + c.inRate - 1) / c.inRate * 4) << "what the encoder was given";
        }
        ASSERT_EQ(t->Start(), S_OK);
        const Bytes bytes = ReadAll(t.get(), 65536);
        EXPECT_EQ(LONGLONG(bytes.size()), promised) << "the stream is as long as promised, to the byte";
        // Reading on after the end gives nothing more.
        const ReadResult after = ReadChunk(t.get(), 4096);
        EXPECT_EQ(after.hr, S_OK);
        EXPECT_TRUE(after.bytes.empty());
        EXPECT_EQ(after.end, VARIANT_TRUE);
        EXPECT_EQ(ExactSize(t.get()), promised) << "the whole stream's length, while running too";
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

// With the encoder's tag the stream holds exactly what the encoder was
// given: its sample count, on the output's grid.
TEST_F(ExactTest, AnEncodedToneComesOutAsLongAsTheEncoderWasGiven) {
    struct Case {
        int rate, channels, ms;
        Mp3Encoding encoding;
        LONG outRate;
    } cases[] = {
        {44100, 2, 2000, {}, kRate44},       {44100, 2, 2000, {}, kRate48},
        {48000, 1, 1234, {.vbr = true}, kRate44}, {32000, 2, 1500, {.bitrateKbps = 64}, kRate44},
        {22050, 1, 900, {.bitrateKbps = 48, .vbr = true}, kRate48}, {24000, 2, 700, {.bitrateKbps = 64}, kRate44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz to " + std::to_string(c.outRate));
        const std::u16string path = Write("tone.mp3", EncodeMp3(Sweep(c.rate, c.channels, c.ms), c.encoding));
        const LONGLONG given = LONGLONG{c.ms} * c.rate / 1000;
        const LONGLONG expected = (given * c.outRate + c.rate - 1) / c.rate * 4;
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(path, ProfileFor(c.outRate));
        EXPECT_EQ(ExactSize(t.get()), expected);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(LONGLONG(ReadAll(t.get(), 65536).size()), expected);
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

// Three pieces of one tone, each encoded on its own and streamed on its own,
// joined end to end: the tone, with no gap and no repeated sample at the
// joins, as the unsplit file plays it.
TEST_F(ExactTest, ConsecutiveFilesJoinWithoutAGap) {
    ToneSpec tone;
    tone.sampleRate = 44100;
    tone.durationMs = 3000;
    tone.frequencyHz = 1000;
    tone.amplitude = 0.5;
    const std::vector<int16_t> pcm = ToneSamples(tone);
    const size_t cuts[] = {0, 37111 * 2, 91003 * 2, pcm.size()};
    const Mp3Encoding encoding{.bitrateKbps = 320};

    std::vector<int16_t> joined;
    std::vector<size_t> joins;
    for (int part = 0; part < 3; ++part) {
        const std::vector<int16_t> piece(pcm.begin() + static_cast<ptrdiff_t>(cuts[part]), pcm.begin() + static_cast<ptrdiff_t>(cuts[part + 1]));
        const std::u16string path = Write("part" + std::to_string(part) + ".mp3", EncodeMp3Samples(piece, tone, encoding));
        const std::vector<int16_t> s = Samples(Whole(path, kRate44));
        EXPECT_EQ(s.size(), piece.size()) << "part " << part << " holds exactly its piece";
        joined.insert(joined.end(), s.begin(), s.end());
        joins.push_back(joined.size() / 2);
    }
    const std::vector<int16_t> unsplit = Samples(Whole(Write("whole.mp3", EncodeMp3Samples(pcm, tone, encoding)), kRate44));
    ASSERT_EQ(unsplit.size(), pcm.size());
    ASSERT_EQ(joined.size(), pcm.size());

    // Sample by sample against the tone itself: a gap or a repeated sample
    // would put a 1 kHz tone of half scale off by hundreds of steps.
    auto worstError = [&](const std::vector<int16_t>& s, size_t from, size_t to) {
        int worst = 0;
        for (size_t i = from * 2; i < to * 2; ++i) worst = std::max(worst, std::abs(int{s[i]} - int{pcm[i]}));
        return worst;
    };
    const size_t frames = pcm.size() / 2;
    const int codecNoise = worstError(unsplit, 2000, frames - 2000);
    EXPECT_LT(codecNoise, 100) << "the codec's own error on a steady tone";
    for (size_t j : {joins[0], joins[1]}) {
        SCOPED_TRACE("join at " + std::to_string(j));
        // Each part's codec transient settles within a granule of its ends;
        // a sample missing or repeated there would be off by some 2,300 steps.
        EXPECT_LT(worstError(joined, j - 600, j + 600), 1600);
        EXPECT_LT(worstError(joined, j + 600, j + 6000), 2 * codecNoise + 20) << "the tone goes on in step after the join";
        EXPECT_LT(worstError(joined, j - 6000, j - 600), 2 * codecNoise + 20);
    }
    EXPECT_LT(worstError(joined, 2000, joins[0] - 600), 2 * codecNoise + 20);
}

// --- seeking: the tail of the whole stream on its grid

// The stream from a time or a byte on is the whole stream from the same
// sample on: the same bytes at the file's own rate, within one step of the
// 16-bit value when converted, for as many bytes as the whole stream has
// left. The first sample of a time seek is the first at or after the time.
void CheckTails(ExactTest& test, const std::u16string& path, LONG outRate, const std::vector<LONG>& timesMs,
                const std::vector<LONGLONG>& bytesAt, bool sameBytes) {
    const Bytes whole = test.WholeStream(path, outRate);
    const std::vector<int16_t> wholeSamples = Samples(whole);
    ComPtr<IKvoMediaTranscoder> t = ExactTest::OpenPcm(path, ProfileFor(outRate));
    ASSERT_EQ(ExactSize(t.get()), LONGLONG(whole.size()));
    auto check = [&](size_t at, const Bytes& tail) {
        ASSERT_EQ(tail.size(), whole.size() - std::min(whole.size(), at)) << "the rest of the stream, to the byte";
        if (sameBytes) {
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + static_cast<ptrdiff_t>(at)));
            return;
        }
        // A seek into the middle of a sample: its low byte, then whole samples.
        const size_t skew = at % 2;
        const std::vector<int16_t> aligned = Samples(Bytes(tail.begin() + static_cast<ptrdiff_t>(std::min(skew, tail.size())), tail.end()));
        EXPECT_LE(MaxDifference(wholeSamples, (at + 1) / 2, aligned, 0), 1) << "the whole stream's samples from the same index";
    };
    for (LONG ms : timesMs) {
        SCOPED_TRACE("time " + std::to_string(ms) + " ms");
        LONG out = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(ms, &out, &byte), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        const Bytes tail = ReadAll(t.get(), 65536);
        ASSERT_EQ(t->Stop(), S_OK);
        check(static_cast<size_t>((LONGLONG{ms} * outRate + 999) / 1000) * 4, tail);
    }
    for (LONGLONG at : bytesAt) {
        SCOPED_TRACE("byte " + std::to_string(at));
        ASSERT_EQ(SeekExactByte(t.get(), at), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        const Bytes tail = ReadAll(t.get(), 65536);
        ASSERT_EQ(t->Stop(), S_OK);
        check(static_cast<size_t>(at), tail);
    }
}

struct GridCase {
    const char* name;
    std::function<Bytes()> make;
    LONG outRate;
    bool native;  // at the file's own rate: the very same bytes
};

TEST_F(ExactTest, EverySeekGivesTheTailOfTheWholeStream) {
    const GridCase cases[] = {
        {"Cbr44kTo44k", [] { return EncodeMp3(Sweep(44100, 2, 3000)); }, kRate44, true},
        {"Vbr44kTo44k", [] { return EncodeMp3(Sweep(44100, 2, 3000), {.vbr = true}); }, kRate44, true},
        {"Cbr44kTo48k", [] { return EncodeMp3(Sweep(44100, 2, 3000)); }, kRate48, false},
        {"Vbr44kTo48k", [] { return EncodeMp3(Sweep(44100, 2, 3000), {.vbr = true}); }, kRate48, false},
        {"Vbr48kTo44k", [] { return EncodeMp3(Sweep(48000, 2, 3000), {.vbr = true}); }, kRate44, false},
        {"Vbr32kTo44k", [] { return EncodeMp3(Sweep(32000, 1, 3000), {.bitrateKbps = 32, .vbr = true}); }, kRate44, false},
        {"Cbr22kMonoTo48k", [] { return EncodeMp3(Sweep(22050, 1, 3000), {.bitrateKbps = 48}); }, kRate48, false},
        {"NoTagTo48k", [] { return EncodeMp3(Sweep(44100, 2, 3000), {.infoFrame = false}); }, kRate48, false},
        {"NoTag48kTo48k", [] { return EncodeMp3(Sweep(48000, 2, 3000), {.infoFrame = false}); }, kRate48, true},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = Write("grid.mp3", c.make());
        CheckTails(*this, path, c.outRate, {0, 1, 999, 1000, 1234, 2700, 2999, 5000}, {0, 1, 2, 3, 4, 40001, 176403, 99999999},
                   c.native);
    }
}

// The MPEG conformance streams, at both output rates: constant and varying
// rates, MPEG-1 and MPEG-2, resampled up and down.
TEST_F(ExactTest, ConformanceStreamsSeekOnTheWholeStreamsGrid) {
    const fs::path folder = fs::path(KVO_SOURCE_DIR) / ".." / "shared" / "media" / "conformance";
    if (!fs::is_directory(folder)) GTEST_SKIP() << "no conformance streams at " << folder;
    const struct {
        const char* stream;
        LONG outRate;
    } cases[] = {
        {"l3-he_32khz", kRate44}, {"l3-he_32khz", kRate48}, {"l3-he_44khz", kRate48}, {"l3-he_48khz", kRate44},
        {"l3-compl", kRate44},    {"M2L3_bitrate_22_all", kRate48}, {"M2L3_bitrate_24_all", kRate44},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " at " + std::to_string(c.outRate));
        const fs::path source = folder / (std::string(c.stream) + ".bit");
        if (!fs::exists(source)) continue;
        const std::u16string path = Write(std::string(c.stream) + ".mp3", ReadFileBytes(source));
        CheckTails(*this, path, c.outRate, {1000, 2000, 2700, 4000}, {4, 70001, 300002}, false);
    }
}

// --- the interface

TEST_F(ExactTest, TheSecondInterfaceAnswersInBothModesAndLeavesTheFirstAlone) {
    const Bytes mpeg = EncodeMp3(Sweep(44100, 2, 1000));
    const std::u16string path = Write("file.mp3", mpeg);
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    ComPtr<IKvoExactStream> exact = t.as<IKvoExactStream>();
    ASSERT_TRUE(exact);
    LONGLONG size = 0;
    EXPECT_EQ(HrHex(exact->GetExactSize(nullptr)), HrHex(E_POINTER));
    EXPECT_EQ(HrHex(exact->GetExactSize(&size)), HrHex(E_FAIL)) << "not while Closed";
    EXPECT_EQ(HrHex(exact->SeekExactByte(0)), HrHex(E_FAIL));
    ComPtr<IKvoMediaTranscoder> back = exact.as<IKvoMediaTranscoder>();
    EXPECT_EQ(back.get(), t.get()) << "one object";

    TestProfile mp3(kProfileMp3);
    ASSERT_EQ(OpenFile(t.get(), path, &mp3), S_OK);
    EXPECT_EQ(exact->GetExactSize(&size), S_OK);
    EXPECT_EQ(size, LONGLONG(mpeg.size())) << "the stored bytes";
    ASSERT_EQ(exact->SeekExactByte(1000), S_OK);
    ASSERT_EQ(t->Start(), S_OK);
    const Bytes rest = ReadAll(t.get(), 4096);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), mpeg.begin() + 1000)) << "a byte seek, as SeekByte";
    EXPECT_EQ(rest.size(), mpeg.size() - 1000);
    EXPECT_EQ(HrHex(exact->SeekExactByte(0)), HrHex(E_FAIL)) << "only while Opened";
    ASSERT_EQ(t->Stop(), S_OK);
    EXPECT_EQ(HrHex(exact->SeekExactByte(-1)), HrHex(E_FAIL));

    TestProfile lpcm(kProfileLpcm44100);
    ASSERT_EQ(OpenFile(t.get(), path, &lpcm), S_OK);
    EXPECT_EQ(t->GetSize(&size), S_OK);
    EXPECT_EQ(size, -1);
    LONGLONG lastByte = 0;
    LONG endMs = 0;
    EXPECT_EQ(t->GetRangeEnd(500, &endMs, &lastByte), S_OK);
    EXPECT_EQ(lastByte, -1) << "the first interface answers as it always has";
    EXPECT_EQ(exact->GetExactSize(&size), S_OK);
    EXPECT_EQ(size, 44100 * 4);
    ASSERT_EQ(exact->SeekExactByte(size), S_OK);
    ASSERT_EQ(t->Start(), S_OK);
    const ReadResult r = ReadChunk(t.get(), 4096);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(r.end, VARIANT_TRUE) << "a seek to the end gives an empty stream";
    ASSERT_EQ(t->Stop(), S_OK);
    ASSERT_EQ(t->Close(), S_OK);
    EXPECT_EQ(HrHex(exact->GetExactSize(&size)), HrHex(E_FAIL));
}

// A file too large for Open's scan: no length until one is asked for, then
// one scan; a file that cannot be read any more has none, and says so.
TEST_F(ExactTest, ALargeFileIsCountedOnceWhenAskedAndAnUnreadableOneSaysItIsUnknown) {
    const FrameSpec spec{MpegVersion::Mpeg1, 3, 320, 44100};
    const size_t frames = 10 * 1024 * 1024 / FrameBytes(spec) + 100;
    const fs::path file = dir.Write("large.mp3", CbrStream(spec, frames));
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed after Open" : "readable");
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(WidePath(file));
        LONG durationMs = 0;
        ASSERT_EQ(t->GetDuration(&durationMs), S_OK);
        EXPECT_EQ(durationMs, -1) << "Open does not scan it";
        if (removed) {
            const Bytes keep = ReadFileBytes(file);
            fs::remove(file);
            HRESULT hr = E_FAIL;
            EXPECT_EQ(ExactSize(t.get(), &hr), -1);
            EXPECT_EQ(HrHex(hr), HrHex(S_FALSE));
            dir.Write("large.mp3", keep);
            EXPECT_EQ(ExactSize(t.get(), &hr), -1) << "the session scans once";
            continue;
        }
        const LONGLONG size = ExactSize(t.get());
        EXPECT_EQ(size, LONGLONG(frames) * 1152 * 4);
        ASSERT_EQ(SeekExactByte(t.get(), size - 4 * 4410), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(ReadAll(t.get(), 65536).size(), size_t(4 * 4410));
        ASSERT_EQ(t->Stop(), S_OK);
    }
}

}  // namespace
}  // namespace kvo::test
