// Byte-level builder of MPEG audio files for tests: frames with any header
// and a zero payload, junk, ID3v2 and ID3v1 tags, LAME text, and the RIFF
// "RMP3" and WAVE containers. Independent of the product's parser, so that a
// test compares the parser against the standard's own arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kvo::test {

using Bytes = std::vector<uint8_t>;

enum class MpegVersion : uint8_t { Mpeg1, Mpeg2, Mpeg25 };
// The two-bit channel mode of the header.
enum class ChannelMode : uint8_t { Stereo = 0, JointStereo = 1, DualChannel = 2, Mono = 3 };

// One frame header by value. EncodeHeader throws std::invalid_argument when
// the bit rate or sample rate has no index for this version and layer.
struct FrameSpec {
    MpegVersion version = MpegVersion::Mpeg1;
    int layer = 3;  // 1, 2 or 3
    int bitrateKbps = 128;
    int sampleRate = 44100;
    bool padding = false;
    ChannelMode mode = ChannelMode::JointStereo;
    bool crc = false;  // protection bit 0 (a CRC follows the header)
    uint8_t modeExtension = 0;  // 0..3
    bool privateBit = false;
    bool copyright = false;
    bool original = false;
    uint8_t emphasis = 0;  // 0..3
};

std::array<uint8_t, 4> EncodeHeader(const FrameSpec& spec);
// The frame length from ISO/IEC 11172-3 / 13818-3, header included.
uint32_t FrameBytes(const FrameSpec& spec);
uint32_t SamplesPerFrame(const FrameSpec& spec);
// Seconds of audio in one frame.
double FrameSeconds(const FrameSpec& spec);

// Appends pieces in order; Build() (or bytes()) gives the file.
class MpegFileBuilder {
public:
    // count frames: the header, then zeros up to the frame length.
    MpegFileBuilder& Frames(const FrameSpec& spec, size_t count = 1);
    // One frame whose payload starts with the given bytes (the rest zero).
    MpegFileBuilder& FrameWithPayload(const FrameSpec& spec, std::span<const uint8_t> payload);
    // One frame carrying "Info" and "LAME3.100" where an encoder writes them.
    MpegFileBuilder& LameFrame(const FrameSpec& spec);
    // Any 4 header bytes followed by zeros up to totalLength bytes (at least 4).
    MpegFileBuilder& RawFrame(std::array<uint8_t, 4> header, size_t totalLength);
    MpegFileBuilder& Append(std::span<const uint8_t> bytes);
    MpegFileBuilder& Text(std::string_view text);
    MpegFileBuilder& Zeros(size_t count);
    // Pseudo-random bytes without 0xFF, so junk never holds a frame sync.
    MpegFileBuilder& Junk(size_t count, uint32_t seed = 1);
    // Pseudo-random bytes of any value: may hold syncs and valid headers.
    MpegFileBuilder& Noise(size_t count, uint32_t seed = 1);
    // "ID3", version 2.major.0, flags, the 7-bit size of bodySize, then a zero
    // body: the tag takes bodySize + 10 bytes.
    MpegFileBuilder& Id3v2(uint32_t bodySize, uint8_t major = 3, uint8_t flags = 0);
    // The header of an ID3v2 tag with arbitrary size bytes and no body.
    MpegFileBuilder& Id3v2Header(std::array<uint8_t, 4> sizeBytes, uint8_t major = 3, uint8_t flags = 0);
    // "ID3" 03 00 00 00 03 7F 75: a tag of exactly 65,535 bytes.
    MpegFileBuilder& FixedId3v2();
    // A 128-byte trailing tag whose first three bytes are marker ("TAG", "tag", ...).
    MpegFileBuilder& Id3v1(std::string_view marker = "TAG");
    // An APEv2 tag of one binary item holding value, with or without its header.
    MpegFileBuilder& ApeV2(std::span<const uint8_t> value, bool withHeader = true);
    // A Lyrics3 tag holding text: version 2 (sized) or version 1 ("LYRICSEND").
    MpegFileBuilder& Lyrics3v2(std::span<const uint8_t> text);
    MpegFileBuilder& Lyrics3v1(std::span<const uint8_t> text);

    size_t size() const { return bytes_.size(); }
    const Bytes& bytes() const { return bytes_; }
    Bytes Build() const { return bytes_; }

private:
    Bytes bytes_;
};

// a then b.
Bytes Concat(Bytes a, std::span<const uint8_t> b);

// A byte pattern repeated: count frames of spec, back to back.
Bytes CbrStream(const FrameSpec& spec, size_t count);

// RIFF container: "RIFF", size, formType, then the chunks as given.
Bytes Chunk(std::string_view id, std::span<const uint8_t> body);
Bytes Riff(std::string_view formType, std::span<const uint8_t> chunks);
// RIFF "RMP3" with one "data" chunk holding the MPEG stream.
Bytes WrapRmp3(std::span<const uint8_t> mpeg);

struct WaveFormat {
    uint16_t formatTag = 0x0055;  // MPEG Layer III; 0x0050 MPEG, 0x0001 PCM, 0xFFFE extensible
    uint16_t channels = 2;
    uint32_t sampleRate = 44100;
    uint32_t avgBytesPerSec = 16000;
    uint16_t blockAlign = 1;
    uint16_t bitsPerSample = 0;
    // With formatTag 0xFFFE: the first byte of the sub-format GUID (1 = PCM, 0x55 = MPEG Layer III).
    uint8_t subFormat = 0x55;
    // A "JUNK" chunk of this body size before "fmt " (0: none); moves the "fmt " id.
    uint32_t leadingJunkBytes = 0;
    bool omitFmt = false;  // no "fmt " chunk at all
};
// RIFF "WAVE": ["JUNK"], "fmt " with the format (WAVEFORMATEX, the MPEG
// extension for 0x0055/0x0050, WAVEFORMATEXTENSIBLE for 0xFFFE), "data".
Bytes WrapWave(std::span<const uint8_t> data, const WaveFormat& format = {});
// Offset of the "fmt " chunk id that WrapWave writes (12 + junk chunk).
size_t WaveFmtOffset(const WaveFormat& format);

}  // namespace kvo::test
