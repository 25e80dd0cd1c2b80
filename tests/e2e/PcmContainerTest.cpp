// LPCM into AIFF and WAV: the exact header bytes, the samples as the
// container wants them, lengths written back into a file that can be
// rewound, and the "unknown length" header on a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "PcmContainer.h"
#include "Progress.h"
#include "Text.h"
#include "support/TestFiles.h"

namespace kvo::host {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is widened to uint32_t before its shift, because a byte shifted left by 24 as a plain
// int could run into the sign bit. There is no bounds check, so at + 3 must lie inside b.
uint32_t Be32At(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint32_t Le32At(const Bytes& b, size_t at) {
    return uint32_t{b[at + 3]} << 24 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 1]} << 8 | b[at];
}
std::string TagAt(const Bytes& b, size_t at) { return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4); }

// At two 16-bit channels a sample frame is 4 bytes. The numbers below rest on that: 400 bytes are
// 100 frames, and one second is 44100 * 4 = 176400 bytes.
const PcmFormat kCd{44100, 2, 16};

TEST(AiffHeader, HoldsTheFormatAndLengths) {
    const Bytes h = AiffHeader(kCd, 400);
    ASSERT_EQ(h.size(), 54u);
    EXPECT_EQ(TagAt(h, 0), "FORM");
    // The FORM length leaves out its own 8-byte head: 4 for "AIFF", 26 for COMM (8 + 18), 16 for
    // the SSND head with its two words, then the samples. That is 446, or 54 + 400 - 8.
    EXPECT_EQ(Be32At(h, 4), 4u + 26 + 16 + 400);
    EXPECT_EQ(TagAt(h, 8), "AIFF");
    EXPECT_EQ(TagAt(h, 12), "COMM");
    EXPECT_EQ(Be32At(h, 16), 18u);
    EXPECT_EQ(h[20] << 8 | h[21], 2);
    EXPECT_EQ(Be32At(h, 22), 100u);  // sample frames
    EXPECT_EQ(h[26] << 8 | h[27], 16);
    // AIFF stores the rate as an 80-bit float. 44100 lies between 2^15 and 2^16, so the exponent
    // is 16383 + 15 = 0x400E, and the mantissa starts with 0xAC44, which is 44100 with its top bit
    // already set.
    const Bytes rate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(h.begin() + 28, h.begin() + 38), rate44100);
    EXPECT_EQ(TagAt(h, 38), "SSND");
    EXPECT_EQ(Be32At(h, 42), 408u);
    EXPECT_EQ(Be32At(h, 46), 0u);
    EXPECT_EQ(Be32At(h, 50), 0u);

    const Bytes h48 = AiffHeader({48000, 2, 16}, 0);
    const Bytes rate48000 = {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(h48.begin() + 28, h48.begin() + 38), rate48000);
    const Bytes h8k = AiffHeader({8000, 1, 16}, 0);
    // 8000 lies between 2^12 and 2^13, so the exponent is 0x400B and the mantissa must be shifted
    // up: 8000 * 8 = 64000 = 0xFA00. This rate catches a header that copies the number without
    // normalising it.
    const Bytes rate8000 = {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(h8k.begin() + 28, h8k.begin() + 38), rate8000);
}

TEST(WavHeader, HoldsTheFormatAndLengths) {
    const Bytes h = WavHeader(kCd, 400);
    ASSERT_EQ(h.size(), 44u);
    EXPECT_EQ(TagAt(h, 0), "RIFF");
    // RIFF counts everything after its first 8 bytes: 44 - 8 + 400 = 436.
    EXPECT_EQ(Le32At(h, 4), 436u);
    EXPECT_EQ(TagAt(h, 8), "WAVE");
    EXPECT_EQ(TagAt(h, 12), "fmt ");
    EXPECT_EQ(Le32At(h, 16), 16u);
    EXPECT_EQ(h[20] | h[21] << 8, 1);
    EXPECT_EQ(h[22] | h[23] << 8, 2);
    EXPECT_EQ(Le32At(h, 24), 44100u);
    EXPECT_EQ(Le32At(h, 28), 176400u);
    EXPECT_EQ(h[32] | h[33] << 8, 4);
    EXPECT_EQ(h[34] | h[35] << 8, 16);
    EXPECT_EQ(TagAt(h, 36), "data");
    EXPECT_EQ(Le32At(h, 40), 400u);
}

TEST(PcmHeaders, AnUnknownLengthIsTheLargestThatAgreesWithItself) {
    const Bytes a = AiffHeader(kCd, std::nullopt);
    // The fields are held in 64 bits so that the sums below cannot wrap and agree by accident. The
    // 38 is the 46 header bytes that FORM counts, less the 8 that SSND already includes.
    const uint64_t ssnd = Be32At(a, 42), frames = Be32At(a, 22), form = Be32At(a, 4);
    EXPECT_EQ(ssnd, frames * 4 + 8);
    EXPECT_EQ(form, ssnd + 38);
    // A 32-bit length holds at most about 1.07 billion frames of 4 bytes, so this bound asks for a
    // value close to the ceiling.
    EXPECT_GT(frames, 1000000000u);
    const Bytes w = WavHeader(kCd, std::nullopt);
    const uint64_t data = Le32At(w, 40), riff = Le32At(w, 4);
    EXPECT_EQ(riff, data + 36);
    EXPECT_GT(data, 4000000000u);
    EXPECT_LE(riff, 0xFFFFFFFFu);
}

TEST(PcmHeaders, LengthsBeyondThirtyTwoBitsAreCapped) {
    // The low 32 bits of 2^33 are all zero, so a header that merely truncated would claim a data
    // length of 0. Capping keeps it at the largest value instead.
    const uint64_t eightGiB = uint64_t{1} << 33;
    const Bytes a = AiffHeader(kCd, eightGiB);
    EXPECT_EQ(Be32At(a, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Be32At(a, 42), 0xFFFFFFFFu);
    const Bytes w = WavHeader(kCd, eightGiB);
    EXPECT_EQ(Le32At(w, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Le32At(w, 40), 0xFFFFFFFFu);
}

TEST(PcmContainerNames, ChoosesTheContainerByNameAndExtension) {
    EXPECT_EQ(ParsePcmContainer("aiff"), PcmContainer::Aiff);
    EXPECT_EQ(ParsePcmContainer("aif"), PcmContainer::Aiff);
    EXPECT_EQ(ParsePcmContainer("wav"), PcmContainer::Wav);
    EXPECT_EQ(ParsePcmContainer("raw"), PcmContainer::Raw);
    EXPECT_FALSE(ParsePcmContainer("mp3").has_value());
    EXPECT_EQ(PcmContainerForFile("out/x.AIFF"), PcmContainer::Aiff);
    EXPECT_EQ(PcmContainerForFile("x.aif"), PcmContainer::Aiff);
    EXPECT_EQ(PcmContainerForFile("x.Wav"), PcmContainer::Wav);
    EXPECT_EQ(PcmContainerForFile("x.pcm"), PcmContainer::Raw);
    // Only the last path component counts, so a dot in a directory name must not choose the
    // container.
    EXPECT_EQ(PcmContainerForFile("dir.wav/x"), PcmContainer::Raw);
    EXPECT_EQ(PcmContainerForFile("noext"), PcmContainer::Raw);
}

// Network-order samples 0x0102, 0x0304, ... (odd count of bytes possible).
Bytes Samples(size_t n) {
    // Values start at 1 and differ up to 255 bytes, so a swapped, lost or repeated byte shows in a
    // comparison.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    return b;
}

struct Written {
    Bytes file;
    bool exact;
    uint64_t dataBytes;
};

// The pieces must add up to data.size(), which the check after the loop confirms. Finish must come
// before the close, since the writer only borrows the FILE, and the file is read back only after
// the close has flushed it. The writer's two results are asked for after that, so they must not
// need the FILE.
Written WriteInPieces(PcmContainer container, const Bytes& data, const std::vector<size_t>& pieces) {
    test::TempDir dir;
    const auto path = dir.path() / "out";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    PcmFileWriter writer(f.get(), container, kCd);
    size_t at = 0;
    for (size_t p : pieces) {
        EXPECT_TRUE(writer.Write(data.data() + at, p));
        at += p;
    }
    EXPECT_EQ(at, data.size());
    EXPECT_TRUE(writer.Finish());
    f.reset();
    return {test::ReadFileBytes(path), writer.lengthExact(), writer.dataBytes()};
}

TEST(PcmFileWriter, AiffKeepsNetworkOrderAndGetsItsRealLength) {
    const Bytes data = Samples(40);
    // The pieces cut a sample in half (3), write nothing (0), and then finish the split sample at
    // the start of the next write.
    const Written w = WriteInPieces(PcmContainer::Aiff, data, {3, 0, 5, 32});
    EXPECT_TRUE(w.exact);
    EXPECT_EQ(w.dataBytes, 40u);
    ASSERT_EQ(w.file.size(), 54u + 40);
    EXPECT_EQ(Bytes(w.file.begin(), w.file.begin() + 54), AiffHeader(kCd, 40));
    EXPECT_EQ(Bytes(w.file.begin() + 54, w.file.end()), data);
}

TEST(PcmFileWriter, WavSwapsEverySampleEvenWhenSplitAcrossWrites) {
    const Bytes data = Samples(40);
    // The writes end at offsets 1, 3, 6, 13 and 40, so three of them stop inside a sample. The
    // first sample, 01 02, arrives in two writes and must still land in the file as 02 01.
    const Written w = WriteInPieces(PcmContainer::Wav, data, {1, 2, 3, 7, 27});
    EXPECT_TRUE(w.exact);
    ASSERT_EQ(w.file.size(), 44u + 40);
    EXPECT_EQ(Bytes(w.file.begin(), w.file.begin() + 44), WavHeader(kCd, 40));
    for (size_t i = 0; i < 40; i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.file[44 + i], data[i + 1]);
        EXPECT_EQ(w.file[44 + i + 1], data[i]);
    }
}

TEST(PcmFileWriter, AnOddLengthIsPaddedAndRawIsUntouched) {
    const Bytes data = Samples(7);
    const Written aiff = WriteInPieces(PcmContainer::Aiff, data, {7});
    // Seven bytes get one zero byte of padding, giving 54 + 8, while the SSND length stays at 8 +
    // 7 because chunk padding is not counted.
    EXPECT_EQ(aiff.file.size(), 54u + 8);
    EXPECT_EQ(Be32At(aiff.file, 42), 8u + 7);
    EXPECT_EQ(aiff.file.back(), 0);
    const Written raw = WriteInPieces(PcmContainer::Raw, data, {2, 5});
    EXPECT_EQ(raw.file, data);
}

TEST(PcmFileWriter, APipeGetsTheUnknownLengthHeader) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* out = fdopen(fds[1], "wb");
    ASSERT_NE(out, nullptr);
    const Bytes data = Samples(16);
    PcmFileWriter writer(out, PcmContainer::Wav, kCd);
    // Nobody reads while this thread writes, so the header and samples must fit in the pipe's own
    // buffer. 60 bytes do.
    EXPECT_TRUE(writer.Write(data.data(), data.size()));
    EXPECT_TRUE(writer.Finish());
    EXPECT_FALSE(writer.lengthExact());
    // Closing flushes what stdio still holds and closes the descriptor that fdopen took over, so
    // it must come before the read.
    std::fclose(out);
    Bytes got(1024);
    const ssize_t n = read(fds[0], got.data(), got.size());
    close(fds[0]);
    ASSERT_EQ(n, 44 + 16);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 44), WavHeader(kCd, std::nullopt));
}

TEST(ProgressLine, ShowsShareBytesRateAndRealtimeFactor) {
    // Half of the total fills 12 of the 24 marks. 524288 bytes in one second, over 176400 bytes
    // per second of audio, is 2.97, shown as 3.0x.
    EXPECT_EQ(ProgressLine::Render(512 * 1024, 1.0, 1024 * 1024, 176400.0),
              "[############............] 50%  512.0 KiB  512.0 KiB/s  3.0x realtime");
    // With no elapsed time, total or audio rate, each part that would divide by one of them is
    // left out.
    EXPECT_EQ(ProgressLine::Render(100, 0.0, std::nullopt, 0), "100 B");
    // More bytes than the total must stop at a full bar and 100%, not 400%.
    EXPECT_EQ(ProgressLine::Render(4096, 2.0, 1024, 0), "[########################] 100%  4.0 KiB  2.0 KiB/s");
}

TEST(Text, JsonAndHtmlEscapeEverythingThatNeedsIt) {
    EXPECT_EQ(JsonString("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    // A byte that cannot start a UTF-8 sequence becomes U+FFFD. The literal is split because
    // "\xffa" would be read as one longer hex escape.
    EXPECT_EQ(JsonString("\xff" "a"), "\"\xEF\xBF\xBD" "a\"");
    EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");
    // C0 AF is an overlong form of "/" and the next line holds an encoded surrogate. Both are
    // invalid UTF-8, and each byte gets its own replacement character.
    EXPECT_EQ(ValidUtf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ValidUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
    EXPECT_EQ(ByteCount(1023), "1023 B");
    EXPECT_EQ(ByteCount(1536), "1.5 KiB");
    EXPECT_EQ(ByteCount(5u * 1024 * 1024), "5.0 MiB");
}

}  // namespace
}  // namespace kvo::host
