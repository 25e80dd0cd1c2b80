// The fixture library's promises that other suites rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

using namespace kvo::test;

namespace {

TEST(Fixtures, TempDirIsUniqueAndRemoved) {
    std::filesystem::path kept;
    {
        TempDir a, b;
        EXPECT_NE(a.path(), b.path());
        // The path outlives the block, so the check after it can look for the directory once both
        // TempDir objects are gone.
        kept = a.Write("x.bin", Bytes{1, 2, 3});
        EXPECT_EQ(ReadFileBytes(kept), (Bytes{1, 2, 3}));
    }
    EXPECT_FALSE(std::filesystem::exists(kept.parent_path()));
}

TEST(Fixtures, OpenDescriptorsAreCounted) {
    const int before = CountOpenFds();
    const int fd = ::open("/proc/self/stat", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CountOpenFds(), before + 1);
    ::close(fd);
    EXPECT_EQ(CountOpenFds(), before);
}

// A joined thread may stay listed by the system a moment after the join,
// longer on a busy machine; a baseline taken then must not count it.
TEST(Fixtures, ThreadsAreCountedAndAJoinedOneNeverIs) {
    const int before = CountThreads();
    std::atomic<bool> release{false};
    // The thread spins until released, so it is surely alive while the count is taken.
    std::thread running([&] {
        while (!release) std::this_thread::yield();
    });
    EXPECT_EQ(CountThreads(), before + 1);
    release = true;
    running.join();
    // How long a joined thread lingers is a matter of timing, so a single round could pass by
    // luck.
    for (int i = 0; i < 5000; ++i) {
        std::thread([] {}).join();
        ASSERT_EQ(CountThreads(), before) << "after " << i + 1 << " joined threads";
    }
}

TEST(Fixtures, HeadersAndContainersAreLaidOutAsStated) {
    EXPECT_EQ(EncodeHeader(FrameSpec{}), (std::array<uint8_t, 4>{0xFF, 0xFB, 0x90, 0x40}));
    EXPECT_THROW(EncodeHeader(FrameSpec{.bitrateKbps = 8}), std::invalid_argument);
    EXPECT_THROW(EncodeHeader(FrameSpec{.sampleRate = 22050}), std::invalid_argument);
    EXPECT_EQ(MpegFileBuilder().FixedId3v2().size(), 65535u);
    // A tag is a 10-byte header plus its body: 257 + 10 = 267.
    EXPECT_EQ(MpegFileBuilder().Id3v2(257).size(), 267u);

    WaveFormat format;
    format.formatTag = 0xFFFE;
    format.subFormat = 0x01;
    format.leadingJunkBytes = 100;
    const Bytes wave = WrapWave(CbrStream(FrameSpec{}, 2), format);
    const size_t fmt = WaveFmtOffset(format);
    EXPECT_EQ(std::memcmp(&wave[fmt], "fmt ", 4), 0);
    // The chunk's id and size take 8 bytes, so the little-endian format tag follows at 8 and the
    // sub-format, 24 bytes into the body, at 32.
    EXPECT_EQ(wave[fmt + 8] | wave[fmt + 9] << 8, 0xFFFE);
    EXPECT_EQ(wave[fmt + 32], 0x01);
    // The two frames of 417 bytes end the file: 834 is even, so no pad byte follows, and the
    // chunk's 8-byte header lies just before them.
    EXPECT_EQ(std::memcmp(&wave[wave.size() - 834 - 8], "data", 4), 0);
}

TEST(Fixtures, EncodersProduceTheRequestedStream) {
    const Bytes mp3 = EncodeMp3({22050, 1, 500}, {.bitrateKbps = 32, .infoFrame = false});
    ASSERT_GE(mp3.size(), 4u);
    EXPECT_EQ(mp3[0], 0xFF);
    EXPECT_EQ(mp3[1] & 0xFE, 0xF2);  // MPEG-2 Layer III
    EXPECT_EQ(mp3[3] >> 6, 3);       // mono
    const Bytes mp2 = EncodeMp2({44100, 2, 500}, 160);
    EXPECT_EQ(mp2[1] & 0xFE, 0xFC);  // MPEG-1 Layer II
    // 8000 Hz × 2 channels × 0.25 s gives 4000 samples over both channels.
    EXPECT_EQ(ToneSamples({8000, 2, 250}).size(), 4000u);
    // 96 kHz is no MPEG audio rate, so the encoder has to refuse it.
    EXPECT_THROW(EncodeMp3({96000, 2, 100}), std::runtime_error);
}

}  // namespace
