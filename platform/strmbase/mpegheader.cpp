#include <strmbase/mpegheader.h>

namespace kvo::strm {
namespace {

// kbit/s by (version bit * 4 + layer bits, bit-rate index).
constexpr uint16_t kBitrates[8][16] = {
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
};
constexpr uint32_t kRatesMpeg1[3] = {44100, 48000, 32000};
constexpr uint32_t kRatesMpeg2[3] = {22050, 24000, 16000};
constexpr uint32_t kRatesMpeg25[3] = {11025, 12000, 8000};

}  // namespace

uint32_t MpegHeader::PayloadBytes() const {
    uint32_t overhead = 4 + (crc ? 2 : 0);
    if (layer == 3) {
        if (version == 1) overhead += channels == 1 ? 17 : 32;
        else overhead += channels == 1 ? 9 : 17;
    }
    return frameBytes > overhead ? frameBytes - overhead : 0;
}

bool DecodeMpegHeader(const uint8_t* b, MpegHeader& out) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const unsigned versionBit = (b[1] >> 3) & 1;
    const unsigned layerBits = (b[1] >> 1) & 3;
    const unsigned bitrateIndex = b[2] >> 4;
    const unsigned rateIndex = (b[2] >> 2) & 3;
    if (layerBits == 0 || rateIndex == 3) return false;
    const uint32_t bitrate = kBitrates[versionBit * 4 + layerBits][bitrateIndex] * 1000u;
    if (bitrate == 0) return false;

    MpegHeader h;
    const bool mpeg25 = (b[1] & 0xF0) == 0xE0;
    if (mpeg25 && versionBit) return false;  // 0xE8..0xEF: reserved version
    h.version = mpeg25 ? 3 : (versionBit ? 1 : 2);
    h.sampleRate = mpeg25 ? kRatesMpeg25[rateIndex] : (versionBit ? kRatesMpeg1[rateIndex] : kRatesMpeg2[rateIndex]);
    h.layer = static_cast<uint8_t>(4 - layerBits);
    h.bitrate = bitrate;
    h.crc = (b[1] & 1) == 0;
    h.padding = (b[2] >> 1) & 1;
    h.privateBit = b[2] & 1;
    h.channelMode = b[3] >> 6;
    h.modeExtension = (b[3] >> 4) & 3;
    h.copyright = (b[3] >> 3) & 1;
    h.original = (b[3] >> 2) & 1;
    h.emphasis = b[3] & 3;
    h.channels = h.channelMode == 3 ? 1 : 2;
    const uint32_t pad = h.padding ? 1 : 0;
    switch (h.layer) {
    case 1:
        h.samples = 384;
        h.frameBytes = (12 * bitrate / h.sampleRate + pad) * 4;
        break;
    case 2:
        h.samples = 1152;
        h.frameBytes = 144 * bitrate / h.sampleRate + pad;
        break;
    default:
        h.samples = h.version == 1 ? 1152 : 576;
        h.frameBytes = (h.version == 1 ? 144 : 72) * bitrate / h.sampleRate + pad;
        break;
    }
    out = h;
    return true;
}

ptrdiff_t FindFirstFrame(const uint8_t* probe, size_t n, MpegHeader* header) {
    if (n < 4) return -1;
    for (size_t i = 0; i + 4 < n; ++i) {
        MpegHeader h;
        if (DecodeMpegHeader(probe + i, h) && i + h.frameBytes < n - 4) {
            if (header) *header = h;
            return static_cast<ptrdiff_t>(i);
        }
    }
    return -1;
}

uint32_t Id3v2Size(const uint8_t* b, size_t n) {
    if (n < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    return ((((uint32_t{b[6]} * 128) + b[7]) * 128 + b[8]) * 128 + b[9]) + 10;
}

}  // namespace kvo::strm
