/*
 * Generates MPEG streams, tagged files and WAVE or RMP3 containers as byte vectors, with no sample
 * files needed. Stream and StreamOfSize supply the bare frames, which the other functions wrap in
 * containers or surround with tags. Only WriteMixedFiles writes to disk; the rest return bytes for
 * the caller to store. Sizes, frame counts and the random seed are fixed by the arguments or the
 * code, so that tests can compute exact expectations.
 */
#include "InfoFiles.h"

#include <cmath>
#include <random>
#include <stdexcept>

namespace kvo::test {

Bytes Stream(const FrameSpec& header, size_t count) { return CbrStream(header, count); }

Bytes StreamOfSize(const FrameSpec& header, size_t bytes) {
    MpegFileBuilder b;
    FrameSpec next = header;
    // Padding spread as an encoder spreads it, so that the mean frame length
    // matches the nominal bit rate.
    const double exact = SamplesPerFrame(header) / 8.0 * header.bitrateKbps * 1000 / header.sampleRate;
    // The fraction of a byte owed so far. At 128 kbit/s and 44.1 kHz a frame averages about 417.96
    // bytes: the first frame owes 0.96 and stays at 417, the second brings the debt to 1.92, gets
    // a padding byte and leaves 0.92.
    double carried = 0;
    while (b.size() < bytes) {
        carried += exact - std::floor(exact);
        next.padding = header.layer != 1 && carried >= 1.0;
        if (next.padding) carried -= 1.0;
        b.Frames(next);
    }
    Bytes out = b.Build();
    // The loop stops at or past the requested size, so this cuts the last frame short where
    // needed.
    out.resize(bytes);
    return out;
}

TaggedFile TaggedMp3(size_t totalBytes) {
    const FrameSpec header{MpegVersion::Mpeg1, 3, 128, 44100, false, ChannelMode::Stereo};
    constexpr size_t kId3v1 = 128;
    constexpr size_t kMinimumId3v2 = 10 + 256;
    const size_t frameBytes = FrameBytes(header);
    // Requires room for both tags and 20 frames, which is 128 + 266 + 20 * 417 = 8734 bytes. It
    // also keeps the unsigned subtractions below from wrapping round.
    if (totalBytes < kId3v1 + kMinimumId3v2 + 20 * frameBytes) throw std::invalid_argument("tagged file too small");
    TaggedFile file;
    file.frames = (totalBytes - kId3v1 - kMinimumId3v2) / frameBytes;
    // The tag in front absorbs what whole frames cannot fill. For 65536 bytes there are 156 frames
    // of 417, or 65052 bytes, which leaves a tag body of 346. The body is never below 256 bytes.
    const size_t id3v2Body = totalBytes - kId3v1 - 10 - file.frames * frameBytes;
    file.bytes = MpegFileBuilder().Id3v2(static_cast<uint32_t>(id3v2Body)).Frames(header, file.frames).Id3v1().Build();
    return file;
}

Bytes ThreeMinutesTwentyFiveAndAHalf() {
    return MpegFileBuilder()
        .Frames({MpegVersion::Mpeg1, 3, 128, 32000, false, ChannelMode::Stereo}, 5708)
        .Frames({MpegVersion::Mpeg1, 1, 128, 32000, false, ChannelMode::Stereo}, 1)
        .Build();
}

std::vector<NamedFile> KindsOfFiles() {
    const FrameSpec mpeg1{MpegVersion::Mpeg1, 3, 128, 44100};
    const FrameSpec mpeg1At48{MpegVersion::Mpeg1, 3, 192, 48000};
    const FrameSpec mpeg2Mono{MpegVersion::Mpeg2, 3, 64, 22050, false, ChannelMode::Mono};
    const FrameSpec mpeg2At144{MpegVersion::Mpeg2, 3, 144, 22050};
    const FrameSpec mpeg25{MpegVersion::Mpeg25, 3, 32, 11025};
    const FrameSpec layer2{MpegVersion::Mpeg1, 2, 192, 44100};
    WaveFormat pcm;
    pcm.formatTag = 0x0001;
    return {
        {"mpeg1.mp3", Stream(mpeg1)},
        {"mpeg1-48k.MP3", Stream(mpeg1At48)},
        {"mpeg2-mono.mp3", Stream(mpeg2Mono)},
        {"mpeg2-144k.mp3", Stream(mpeg2At144)},
        {"mpeg25.mp3", Stream(mpeg25)},
        {"layer2.mp3", Stream(layer2)},
        {"tagged.mp3", TaggedMp3(64 * 1024).bytes},
        {"mpeg-48k.wav", WrapWave(Stream(mpeg1At48), {0x0055, 2, 48000})},
        {"mpeg-44k.rmp", WrapRmp3(Stream(mpeg1))},
        {"pcm.wav", WrapWave(Bytes(4096, 0), pcm)},
        {"text.mp3", Bytes(4096, 'x')},
        {"mpeg1.mpeg", Stream(mpeg1)},
    };
}

std::vector<std::u16string> WriteMixedFiles(const TempDir& dir, size_t count, size_t minBytes, size_t maxBytes) {
    const FrameSpec kinds[] = {
        {MpegVersion::Mpeg1, 3, 128, 44100},
        {MpegVersion::Mpeg1, 3, 192, 48000},
        {MpegVersion::Mpeg1, 3, 320, 44100},
        {MpegVersion::Mpeg2, 3, 64, 22050, false, ChannelMode::Mono},
        {MpegVersion::Mpeg1, 2, 192, 44100},
    };
    std::mt19937 rng(20240);
    // Drawing the logarithm evenly gives small files as much weight as large ones: between 1 KiB
    // and 1 MiB, about half fall below 32 KiB. minBytes must be above zero.
    std::uniform_real_distribution<double> logSize(std::log(static_cast<double>(minBytes)), std::log(static_cast<double>(maxBytes)));
    std::vector<std::u16string> paths;
    for (size_t i = 0; i < count; ++i) {
        const size_t bytes = static_cast<size_t>(std::exp(logSize(rng)));
        // The header follows i modulo 5, the same remainder that selects the tagged files, so
        // every tagged file has the 192 kbit/s 48 kHz header. The tests for containers come first:
        // file 31 fits both rules and becomes a WAVE file.
        const FrameSpec& header = kinds[i % std::size(kinds)];
        const std::string stem = "file" + std::to_string(i);
        // Every seventh a container, every fifth tagged: all served, some only decoded.
        if (i % 7 == 3)
            paths.push_back(WidePath(dir.Write(stem + ".wav", WrapWave(StreamOfSize(header, bytes), {0x0055, 2, static_cast<uint32_t>(header.sampleRate)}))));
        else if (i % 7 == 5)
            paths.push_back(WidePath(dir.Write(stem + ".rmp", WrapRmp3(StreamOfSize(header, bytes)))));
        else if (i % 5 == 1)
            paths.push_back(WidePath(dir.Write(stem + ".mp3", MpegFileBuilder().Id3v2(2048).Append(StreamOfSize(header, bytes)).Id3v1().Build())));
        else
            paths.push_back(WidePath(dir.Write(stem + ".mp3", StreamOfSize(header, bytes))));
    }
    return paths;
}

}  // namespace kvo::test
