// One MPEG audio frame header (MPEG-1, -2 and -2.5, Layers I to III), decoded
// with exactly the rules of the system's file analysis, so that every filter
// counts the frames the analysis counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <win/types.h>

namespace kvo::strm {

struct MpegHeader {
    uint32_t frameBytes = 0;  // header included
    uint32_t samples = 0;     // per channel
    uint32_t sampleRate = 0;
    uint32_t bitrate = 0;     // bit/s
    uint16_t channels = 0;
    uint8_t layer = 0;        // 1, 2 or 3
    uint8_t version = 0;      // 1 = MPEG-1, 2 = MPEG-2, 3 = MPEG-2.5
    uint8_t channelMode = 0;  // header bits: 0 stereo, 1 joint, 2 dual, 3 mono
    uint8_t modeExtension = 0;
    uint8_t emphasis = 0;
    bool crc = false;
    bool padding = false;
    bool privateBit = false;
    bool copyright = false;
    bool original = false;

    // Bytes of the frame after header, CRC and Layer III side information
    // (the main data a Layer III frame contributes to the bit reservoir).
    uint32_t PayloadBytes() const;
};

// False when the four bytes are not a header the analysis accepts.
bool DecodeMpegHeader(const uint8_t* b, MpegHeader& out);

// The first frame as the analysis finds it in a probe of n bytes: the first
// i with a valid header at i and i + frame length < n - 4 that the next frame
// of the same stream (version, layer, sample rate) or a tag confirms where
// its length ends; without any confirmed one the first candidate; -1 when none.
ptrdiff_t FindFirstFrame(const uint8_t* probe, size_t n, MpegHeader* header = nullptr);

// Reads len bytes at pos: S_OK, S_FALSE when fewer are there, or the failure.
using ReadBytesAt = HRESULT (*)(void* context, int64_t pos, uint8_t* buffer, uint32_t len);

// Where the tags after the audio begin, as the analysis finds them: ID3v1
// (the three bytes "tag" in any case 128 bytes before the end), and before
// it any APEv2 and Lyrics3 tags. Nothing before first is taken for a tag.
// A failing read is returned and end is then not set.
HRESULT TrailingTagsStart(int64_t size, int64_t first, ReadBytesAt read, void* context, int64_t& end);

// ID3v2 tag size including its 10-byte header when b starts with "ID3", else 0.
uint32_t Id3v2Size(const uint8_t* b, size_t n);

}  // namespace kvo::strm
