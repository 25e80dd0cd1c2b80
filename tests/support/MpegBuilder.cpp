/*
 * Builds MPEG audio byte streams in memory for tests, along with the tags, junk and RIFF
 * containers that can surround them. FrameSpec values are turned into a four-byte header and a
 * frame length, and the builder appends the frame to bytes_ with a zero-filled body. Builder
 * methods append to that one buffer and return the builder, so the order of the chained calls is
 * the layout of the finished file. Free functions then wrap finished bytes in RIFF chunks. Specs
 * that the rate tables cannot express throw std::invalid_argument instead of yielding a malformed
 * header.
 */
#include "support/MpegBuilder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kvo::test {
namespace {

// Columns follow the header's bit-rate index less one: index 0 (free format) and 15 (forbidden)
// have no column, so neither can be encoded from a FrameSpec.
constexpr int kMpeg1Rates[3][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // Layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // Layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // Layer III
};
constexpr int kMpeg2Rates[2][14] = {
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layers II and III
};
// Rows are selected by the numeric value of MpegVersion and columns are the header's sample-rate
// index, so reordering either changes the encoded headers.
constexpr int kSampleRates[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

void CheckLayer(const FrameSpec& spec) {
    if (spec.layer < 1 || spec.layer > 3) throw std::invalid_argument("layer must be 1, 2 or 3");
}

// Finds the rate in the row for this version and layer. CheckLayer must come first because the
// layer is used as an array index. For MPEG-1 Layer III, 128 kbit/s sits in column 8 and gives
// index 9.
int BitrateIndex(const FrameSpec& spec) {
    CheckLayer(spec);
    const int* row = spec.version == MpegVersion::Mpeg1 ? kMpeg1Rates[spec.layer - 1]
                                                        : kMpeg2Rates[spec.layer == 1 ? 0 : 1];
    for (int i = 0; i < 14; ++i)
        if (row[i] == spec.bitrateKbps) return i + 1;
    throw std::invalid_argument("bit rate " + std::to_string(spec.bitrateKbps) + " kbit/s has no index");
}

int SampleRateIndex(const FrameSpec& spec) {
    const int* row = kSampleRates[static_cast<int>(spec.version)];
    for (int i = 0; i < 3; ++i)
        if (row[i] == spec.sampleRate) return i;
    throw std::invalid_argument("sample rate " + std::to_string(spec.sampleRate) + " Hz has no index");
}

// A small deterministic generator: fixtures must be the same on every run.
struct Lcg {
    uint32_t state;
    uint8_t Next() {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every platform.
        // The top byte is returned because the low bits of such a generator repeat with short
        // periods.
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

// Shifts put the low byte first whatever the byte order of the host.
void PutLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutId(Bytes& out, std::string_view id) {
    if (id.size() != 4) throw std::invalid_argument("a RIFF id has four characters");
    out.insert(out.end(), id.begin(), id.end());
}

}  // namespace

// Packs the spec into the header bit fields. MPEG-1 Layer III at 128 kbit/s and 44100 Hz, without
// CRC, padding or private bit, starts FF FB 90.
std::array<uint8_t, 4> EncodeHeader(const FrameSpec& spec) {
    const int versionBits = spec.version == MpegVersion::Mpeg1 ? 3 : spec.version == MpegVersion::Mpeg2 ? 2 : 0;
    const int layerBits = 4 - spec.layer;
    const int bitrateIndex = BitrateIndex(spec);
    const int rateIndex = SampleRateIndex(spec);
    return {0xFF,
            static_cast<uint8_t>(0xE0 | versionBits << 3 | layerBits << 1 | (spec.crc ? 0 : 1)),
            static_cast<uint8_t>(bitrateIndex << 4 | rateIndex << 2 | (spec.padding ? 2 : 0) | (spec.privateBit ? 1 : 0)),
            static_cast<uint8_t>(static_cast<int>(spec.mode) << 6 | (spec.modeExtension & 3) << 4 |
                                 (spec.copyright ? 8 : 0) | (spec.original ? 4 : 0) | (spec.emphasis & 3))};
}

// Returns the whole frame length, header included. The integer division must truncate before
// padding is added: Layer III at 128 kbit/s and 44100 Hz gives 18432000 / 44100 = 417, or 418 when
// padded.
uint32_t FrameBytes(const FrameSpec& spec) {
    CheckLayer(spec);
    const uint32_t bitrate = static_cast<uint32_t>(spec.bitrateKbps) * 1000;
    const uint32_t rate = static_cast<uint32_t>(spec.sampleRate);
    const uint32_t pad = spec.padding ? 1 : 0;
    if (spec.layer == 1) return (12 * bitrate / rate + pad) * 4;
    if (spec.layer == 3 && spec.version != MpegVersion::Mpeg1) return 72 * bitrate / rate + pad;
    return 144 * bitrate / rate + pad;
}

uint32_t SamplesPerFrame(const FrameSpec& spec) {
    CheckLayer(spec);
    if (spec.layer == 1) return 384;
    if (spec.layer == 3 && spec.version != MpegVersion::Mpeg1) return 576;
    return 1152;
}

double FrameSeconds(const FrameSpec& spec) {
    return static_cast<double>(SamplesPerFrame(spec)) / spec.sampleRate;
}

MpegFileBuilder& MpegFileBuilder::Frames(const FrameSpec& spec, size_t count) {
    // The header is encoded first, so an unsupported sample rate throws before FrameBytes divides
    // by it. A bad spec throws even when count is 0.
    const auto header = EncodeHeader(spec);
    const uint32_t length = FrameBytes(spec);
    for (size_t i = 0; i < count; ++i) RawFrame(header, length);
    return *this;
}

MpegFileBuilder& MpegFileBuilder::FrameWithPayload(const FrameSpec& spec, std::span<const uint8_t> payload) {
    const uint32_t length = FrameBytes(spec);
    if (payload.size() > length - 4) throw std::invalid_argument("payload longer than the frame");
    // An offset is kept rather than an iterator, because RawFrame may reallocate bytes_. The
    // payload then overwrites the zeros just after the header.
    const size_t start = bytes_.size();
    RawFrame(EncodeHeader(spec), length);
    std::copy(payload.begin(), payload.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start + 4));
    return *this;
}

MpegFileBuilder& MpegFileBuilder::LameFrame(const FrameSpec& spec) {
    // The Info tag follows the side information (32 bytes for MPEG-1 stereo);
    // the encoder's version text follows the Info fields 120 bytes later.
    Bytes payload(32 + 120 + 9, 0);
    std::string_view info = "Info", lame = "LAME3.100";
    std::copy(info.begin(), info.end(), payload.begin() + 32);
    std::copy(lame.begin(), lame.end(), payload.begin() + 32 + 120);
    // The payload takes 161 bytes, so a frame shorter than 165 bytes makes this throw; 32 kbit/s
    // at 44100 Hz, with 104 bytes, is too small.
    return FrameWithPayload(spec, payload);
}

// The length is not compared with what the header implies, so tests can build frames whose two
// values disagree.
MpegFileBuilder& MpegFileBuilder::RawFrame(std::array<uint8_t, 4> header, size_t totalLength) {
    if (totalLength < 4) throw std::invalid_argument("a frame holds at least its header");
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.resize(bytes_.size() + totalLength - 4, 0);
    return *this;
}

MpegFileBuilder& MpegFileBuilder::Append(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

MpegFileBuilder& MpegFileBuilder::Text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

MpegFileBuilder& MpegFileBuilder::Zeros(size_t count) {
    bytes_.resize(bytes_.size() + count, 0);
    return *this;
}

MpegFileBuilder& MpegFileBuilder::Junk(size_t count, uint32_t seed) {
    Lcg lcg{seed};
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = lcg.Next();
        // An MPEG sync word starts with 0xFF, so replacing that byte ensures that no frame header
        // can begin inside the junk.
        bytes_.push_back(b == 0xFF ? 0x00 : b);
    }
    return *this;
}

// Unlike Junk, this keeps 0xFF bytes, so false sync words may occur.
MpegFileBuilder& MpegFileBuilder::Noise(size_t count, uint32_t seed) {
    Lcg lcg{seed};
    for (size_t i = 0; i < count; ++i) bytes_.push_back(lcg.Next());
    return *this;
}

// Writes the size as four groups of seven bits, top bit clear, so the size bytes cannot imitate a
// sync word. The size leaves out the ten-byte header: 300 is stored as 00 00 02 2C.
MpegFileBuilder& MpegFileBuilder::Id3v2(uint32_t bodySize, uint8_t major, uint8_t flags) {
    if (bodySize >= (1u << 28)) throw std::invalid_argument("an ID3v2 size has 28 bits");
    Id3v2Header({static_cast<uint8_t>(bodySize >> 21 & 0x7F), static_cast<uint8_t>(bodySize >> 14 & 0x7F),
                 static_cast<uint8_t>(bodySize >> 7 & 0x7F), static_cast<uint8_t>(bodySize & 0x7F)},
                major, flags);
    return Zeros(bodySize);
}

// Takes the size bytes as given and appends no body, so the declared size can be invalid or differ
// from what follows.
MpegFileBuilder& MpegFileBuilder::Id3v2Header(std::array<uint8_t, 4> sizeBytes, uint8_t major, uint8_t flags) {
    Text("ID3");
    bytes_.push_back(major);
    bytes_.push_back(0);
    bytes_.push_back(flags);
    bytes_.insert(bytes_.end(), sizeBytes.begin(), sizeBytes.end());
    return *this;
}

MpegFileBuilder& MpegFileBuilder::FixedId3v2() {
    // These bytes decode to 3 * 16384 + 127 * 128 + 117 = 65525, which is the body length below;
    // with the header the tag fills 65535 bytes.
    Id3v2Header({0x00, 0x03, 0x7F, 0x75});
    return Zeros(65535 - 10);
}

// The tag is always 128 bytes. The marker is written as passed, so the caller decides whether it
// begins with a valid signature.
MpegFileBuilder& MpegFileBuilder::Id3v1(std::string_view marker) {
    if (marker.size() > 128) throw std::invalid_argument("marker longer than the tag");
    Text(marker);
    return Zeros(128 - marker.size());
}

MpegFileBuilder& MpegFileBuilder::ApeV2(std::span<const uint8_t> value, bool withHeader) {
    Bytes item;
    PutLe32(item, static_cast<uint32_t>(value.size()));
    PutLe32(item, 2);  // binary
    const std::string_view key("Cover Art (Front)");
    item.insert(item.end(), key.begin(), key.end());
    item.push_back(0);
    item.insert(item.end(), value.begin(), value.end());
    // Header and footer alike: the size counts the items and the footer.
    auto frame = [&](bool isHeader) {
        const std::string_view id("APETAGEX");
        Bytes f(id.begin(), id.end());
        PutLe32(f, 2000);
        // The header's own 32 bytes are left out. A 100-byte value makes a 126-byte item (8 + 17 +
        // 1 + 100), so the size is 158 with or without a header.
        PutLe32(f, static_cast<uint32_t>(item.size() + 32));
        PutLe32(f, 1);
        // Bit 31 says that the tag has a header and appears in both blocks; bit 29 marks the block
        // that is the header itself.
        PutLe32(f, (withHeader ? 0x80000000u : 0u) | (isHeader ? 0x20000000u : 0u));
        f.resize(32, 0);
        return f;
    };
    if (withHeader) Append(frame(true));
    Append(item);
    return Append(frame(false));
}

MpegFileBuilder& MpegFileBuilder::Lyrics3v2(std::span<const uint8_t> text) {
    Bytes tag;
    const std::string_view begin("LYRICSBEGINLYR");
    tag.insert(tag.end(), begin.begin(), begin.end());
    // Adding 100000 and dropping the first digit pads the length to five digits, so 5 becomes
    // "00005". This holds for texts up to 99999 bytes.
    const std::string length = std::to_string(100000 + text.size()).substr(1);
    tag.insert(tag.end(), length.begin(), length.end());
    tag.insert(tag.end(), text.begin(), text.end());
    // The six-digit size covers everything from LYRICSBEGIN up to the size field, but neither that
    // field nor the end marker. Five bytes of text give 14 + 5 + 5 = 24, written "000024".
    const std::string size = std::to_string(1000000 + tag.size()).substr(1);
    Append(tag);
    Text(size);
    return Text("LYRICS200");
}

// This version stores no length, so the two markers alone delimit the text.
MpegFileBuilder& MpegFileBuilder::Lyrics3v1(std::span<const uint8_t> text) {
    Text("LYRICSBEGIN");
    Append(text);
    return Text("LYRICSEND");
}

Bytes Concat(Bytes a, std::span<const uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes CbrStream(const FrameSpec& spec, size_t count) {
    return MpegFileBuilder().Frames(spec, count).Build();
}

Bytes Chunk(std::string_view id, std::span<const uint8_t> body) {
    Bytes out;
    PutId(out, id);
    PutLe32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets, but the pad byte is not counted in the size: a 5-byte
    // body declares 5 and occupies 14 bytes with its header.
    if (body.size() % 2) out.push_back(0);
    return out;
}

Bytes Riff(std::string_view formType, std::span<const uint8_t> chunks) {
    Bytes out;
    PutId(out, "RIFF");
    // The size counts the form type and the chunks, not the eight bytes of "RIFF" and the size
    // itself.
    PutLe32(out, static_cast<uint32_t>(chunks.size() + 4));
    PutId(out, formType);
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

Bytes WrapRmp3(std::span<const uint8_t> mpeg) {
    return Riff("RMP3", Chunk("data", mpeg));
}

// Lays out an optional JUNK chunk, the fmt chunk unless omitted, then data. WaveFmtOffset relies
// on this order. The format fields are written as given and not checked against the data.
Bytes WrapWave(std::span<const uint8_t> data, const WaveFormat& format) {
    Bytes chunks;
    if (format.leadingJunkBytes) {
        Bytes junk = Chunk("JUNK", Bytes(format.leadingJunkBytes, 0));
        chunks.insert(chunks.end(), junk.begin(), junk.end());
    }
    if (!format.omitFmt) {
        Bytes fmt;
        PutLe16(fmt, format.formatTag);
        PutLe16(fmt, format.channels);
        PutLe32(fmt, format.sampleRate);
        PutLe32(fmt, format.avgBytesPerSec);
        PutLe16(fmt, format.blockAlign);
        PutLe16(fmt, format.bitsPerSample);
        if (format.formatTag == 0xFFFE) {
            // Each extension begins with the count of bytes after this field; here 2 + 4 + 16 =
            // 22. Adding or removing a field below means changing the count too.
            PutLe16(fmt, 22);
            PutLe16(fmt, format.bitsPerSample);     // valid bits
            PutLe32(fmt, format.channels == 1 ? 4u : 3u);  // channel mask
            // The base GUID {000000xx-0000-0010-8000-00AA00389B71}.
            const uint8_t guid[16] = {format.subFormat, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
            fmt.insert(fmt.end(), guid, guid + 16);
        } else if (format.formatTag == 0x0055) {
            PutLe16(fmt, 12);  // MPEGLAYER3WAVEFORMAT: id, flags, block size, frames per block, codec delay
            PutLe16(fmt, 1);
            PutLe32(fmt, 2);
            PutLe16(fmt, 417);
            PutLe16(fmt, 1);
            PutLe16(fmt, 1393);
        } else if (format.formatTag == 0x0050) {
            PutLe16(fmt, 22);  // MPEG1WAVEFORMAT: layer, bit rate, mode, mode extension, emphasis, flags, pts
            PutLe16(fmt, 2);
            // The bit rate is in bits per second, so 16000 bytes per second becomes 128000.
            PutLe32(fmt, format.avgBytesPerSec * 8);
            PutLe16(fmt, 1);
            PutLe16(fmt, 0);
            PutLe16(fmt, 1);
            PutLe16(fmt, 0x18);
            PutLe32(fmt, 0);
            PutLe32(fmt, 0);
        } else {
            PutLe16(fmt, 0);
        }
        Bytes fmtChunk = Chunk("fmt ", fmt);
        chunks.insert(chunks.end(), fmtChunk.begin(), fmtChunk.end());
    }
    Bytes dataChunk = Chunk("data", data);
    chunks.insert(chunks.end(), dataChunk.begin(), dataChunk.end());
    return Riff("WAVE", chunks);
}

// Gives the offset of the fmt chunk's id, not its body, in WrapWave output. It is 12 without junk;
// 5 junk bytes add an 8-byte chunk header and a pad byte, giving 26. Keep it in step with the
// chunk order there.
size_t WaveFmtOffset(const WaveFormat& format) {
    return 12 + (format.leadingJunkBytes ? 8 + format.leadingJunkBytes + format.leadingJunkBytes % 2 : 0);
}

}  // namespace kvo::test
