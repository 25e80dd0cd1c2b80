// The MPEG audio tables (ISO/IEC 11172-3, 13818-3) behind the one frame
// header decoder, CMp3FrameHeader.
#pragma once

#include <cstdint>

namespace Mp3Tables {

// kbit/s by [version bit × 4 + layer bits][bit-rate index]; index 0 (free
// format) and 15 hold 0, as do the rows of layer bits 00.
inline constexpr uint16_t kBitrateKbps[8][16] = {
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // MPEG-2/2.5 Layer III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // MPEG-2/2.5 Layer II
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}, // MPEG-2/2.5 Layer I
    {},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},  // MPEG-1 Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}, // MPEG-1 Layer II
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 Layer I
};

// Hz by sample-rate index; index 3 holds 0.
inline constexpr uint32_t kSampleRateMpeg1[4] = {44100, 48000, 32000, 0};
inline constexpr uint32_t kSampleRateMpeg2[4] = {22050, 24000, 16000, 0};
inline constexpr uint32_t kSampleRateMpeg25[4] = {11025, 12000, 8000, 0};

// True for the second header byte of a frame sync: 0xFF then 0xE0 or more.
constexpr bool IsSyncByte(uint8_t b1) { return (b1 & 0xE0) == 0xE0; }

// Frame layout chosen by the whole second header byte.
struct Geometry {
    uint32_t streamType;
    uint32_t samplesPerFrame;
    uint32_t slotFactor;  // 72 or 144 bytes per (bit/s ÷ Hz); 12 four-byte slots for Layer I
    bool layerOne;
};

// False for reserved versions and layers (b1 0xE8..0xF1, 0xF8, 0xF9, layer 00).
constexpr bool GeometryOf(uint8_t b1, Geometry& g) {
    switch (b1 & 0xFE) {
    case 0xE2: g = {6, 576, 72, false}; return true;
    case 0xE4: g = {5, 1152, 144, false}; return true;
    case 0xE6: g = {5, 384, 12, true}; return true;
    case 0xF2: g = {4, 576, 72, false}; return true;
    case 0xF4: g = {3, 1152, 144, false}; return true;
    case 0xF6: g = {3, 384, 12, true}; return true;
    case 0xFA: g = {2, 1152, 144, false}; return true;
    case 0xFC: g = {1, 1152, 144, false}; return true;
    case 0xFE: g = {1, 384, 12, true}; return true;
    default: return false;
    }
}

// Bytes of one frame, header included; sampleRate is never 0 here.
constexpr uint32_t FrameLength(const Geometry& g, uint32_t bitrate, uint32_t sampleRate, uint32_t padding) {
    return g.layerOne ? (g.slotFactor * bitrate / sampleRate + padding) * 4 : g.slotFactor * bitrate / sampleRate + padding;
}

}  // namespace Mp3Tables
