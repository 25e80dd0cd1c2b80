/*
 * Decodes MPEG audio frame headers and uses them to find where the audio in a file begins and
 * where the tags behind it start. FindFirstFrame tries DecodeMpegHeader at successive offsets and
 * checks each hit against what follows the frame. TrailingTagsStart works from the other end,
 * moving its end mark back over one tag after another through the caller's read function. Apart
 * from that function the code keeps no state and works on the bytes it is given.
 */
#include <strmbase/mpegheader.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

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
// Indexed by the header's two rate bits; the value 3 is refused before any lookup.
constexpr uint32_t kRatesMpeg1[3] = {44100, 48000, 32000};
constexpr uint32_t kRatesMpeg2[3] = {22050, 24000, 16000};
constexpr uint32_t kRatesMpeg25[3] = {11025, 12000, 8000};

}  // namespace

// A stereo MPEG-1 Layer III frame of 417 bytes without CRC has 4 + 32 bytes of overhead and yields
// 381. A frame shorter than its overhead gives 0 instead of wrapping around.
uint32_t MpegHeader::PayloadBytes() const {
    uint32_t overhead = 4 + (crc ? 2 : 0);
    if (layer == 3) {
        if (version == 1) overhead += channels == 1 ? 17 : 32;
        else overhead += channels == 1 ? 9 : 17;
    }
    return frameBytes > overhead ? frameBytes - overhead : 0;
}

// Reads exactly four bytes, which the caller must have at hand. out is written only on success.
bool DecodeMpegHeader(const uint8_t* b, MpegHeader& out) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const unsigned versionBit = (b[1] >> 3) & 1;
    const unsigned layerBits = (b[1] >> 1) & 3;
    const unsigned bitrateIndex = b[2] >> 4;
    const unsigned rateIndex = (b[2] >> 2) & 3;
    if (layerBits == 0 || rateIndex == 3) return false;
    // MPEG-2 and MPEG-2.5 both have a version bit of 0 and share the first rows. Bytes FF FB 90
    // give row 1 * 4 + 1 = 5 and index 9, hence 128 kbit/s. Index 0 (free format) and index 15
    // hold zero and are refused, since no frame length could be computed from them.
    const uint32_t bitrate = kBitrates[versionBit * 4 + layerBits][bitrateIndex] * 1000u;
    if (bitrate == 0) return false;

    MpegHeader h;
    const bool mpeg25 = (b[1] & 0xF0) == 0xE0;
    if (mpeg25 && versionBit) return false;  // 0xE8..0xEF: reserved version
    h.version = mpeg25 ? 3 : (versionBit ? 1 : 2);
    h.sampleRate = mpeg25 ? kRatesMpeg25[rateIndex] : (versionBit ? kRatesMpeg1[rateIndex] : kRatesMpeg2[rateIndex]);
    h.layer = static_cast<uint8_t>(4 - layerBits);
    h.bitrate = bitrate;
    // The header bit is inverted: 0 means that a CRC follows.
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
        // The remainder is dropped and the padding bit makes up for it: 128 kbit/s at 44100 Hz
        // gives 417 bytes, or 418 padded. MPEG-2 and 2.5 frames carry half the samples, hence 72
        // in place of 144.
        h.frameBytes = (h.version == 1 ? 144 : 72) * bitrate / h.sampleRate + pad;
        break;
    }
    out = h;
    return true;
}

namespace {

// Compares in exact case, unlike the ID3v1 test in TrailingTagsStart.
bool TagBeginsAt(const uint8_t* p, size_t n) {
    auto starts = [&](std::string_view id) { return n >= id.size() && std::memcmp(p, id.data(), id.size()) == 0; };
    return starts("TAG") || starts("ID3") || starts("APETAGEX") || starts("LYRICSBEGIN");
}

// Version, layer and sample rate: what a stream keeps from frame to frame.
bool SameStream(const uint8_t* a, const uint8_t* b) { return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C); }

uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

}  // namespace

ptrdiff_t FindFirstFrame(const uint8_t* probe, size_t n, MpegHeader* header) {
    // Also keeps n - 4 below from wrapping around.
    if (n < 4) return -1;
    ptrdiff_t fallback = -1;
    MpegHeader fallbackHeader;
    for (size_t i = 0; i + 4 < n; ++i) {
        MpegHeader h;
        // The bound leaves four readable bytes at the frame's end for the next header. With n =
        // 4096, a 417-byte frame at 3700 would end at 4117 and is passed over.
        if (!DecodeMpegHeader(probe + i, h) || i + h.frameBytes >= n - 4) continue;
        const size_t next = i + h.frameBytes;
        MpegHeader following;
        // SameStream masks out the CRC bit and ignores bit rate, padding and channel mode, which
        // may change between frames.
        if ((DecodeMpegHeader(probe + next, following) && SameStream(probe + i, probe + next)) ||
            TagBeginsAt(probe + next, n - next)) {
            if (header) *header = h;
            return static_cast<ptrdiff_t>(i);
        }
        // Only the earliest unconfirmed candidate is kept, because sync bits can turn up by chance
        // and a later confirmed frame takes precedence.
        if (fallback < 0) {
            fallback = static_cast<ptrdiff_t>(i);
            fallbackHeader = h;
        }
    }
    if (fallback >= 0 && header) *header = fallbackHeader;
    return fallback;
}

HRESULT TrailingTagsStart(int64_t size, int64_t first, ReadBytesAt read, void* context, int64_t& tagsStart) {
    int64_t end = size;
    // True when all len bytes at pos were read; a failure ends the search.
    HRESULT failure = 0;
    // A short read merely means no tag here; only a negative result is kept in failure and stops
    // the loop.
    auto readAll = [&](int64_t pos, uint8_t* buffer, uint32_t len) {
        const HRESULT hr = read(context, pos, buffer, len);
        if (hr < 0) failure = hr;
        return hr == 0;
    };
    if (size >= 128) {
        uint8_t tag[3];
        auto lower = [](uint8_t c) { return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
        if (readAll(size - 128, tag, 3) && lower(tag[0]) == 't' && lower(tag[1]) == 'a' && lower(tag[2]) == 'g')
            end = size - 128;
    }
    // Tags may be stacked in either order, so each one removed starts a new pass; a pass that
    // removes nothing ends the loop.
    while (failure == 0) {
        uint8_t footer[32];
        if (end - first >= 32 && readAll(end - 32, footer, 32) && std::memcmp(footer, "APETAGEX", 8) == 0) {
            // The size counts the items and the footer; a header, when flagged, comes before them.
            const int64_t length = int64_t{Le32(footer + 12)} + ((Le32(footer + 20) & 0x80000000u) ? 32 : 0);
            // The lower bound guarantees that end moves back on each pass, the upper one that a
            // bad size cannot carry it past first.
            if (length >= 32 && length <= end - first) {
                end -= length;
                continue;
            }
        }
        uint8_t lyrics[15];
        if (failure == 0 && end - first >= 15 && readAll(end - 15, lyrics, 15)) {
            // Six decimal digits precede this marker and count the bytes from LYRICSBEGIN up to
            // the digits. "000140" puts the beginning 140 + 15 = 155 bytes before end, and it
            // counts only if LYRICSBEGIN really stands there.
            if (std::memcmp(lyrics + 6, "LYRICS200", 9) == 0) {
                int64_t length = 0;
                bool digits = true;
                for (int i = 0; i < 6; ++i) {
                    digits = digits && lyrics[i] >= '0' && lyrics[i] <= '9';
                    length = length * 10 + (lyrics[i] - '0');
                }
                uint8_t begin[11];
                if (digits && length + 15 <= end - first && readAll(end - 15 - length, begin, 11) &&
                    std::memcmp(begin, "LYRICSBEGIN", 11) == 0) {
                    end -= length + 15;
                    continue;
                }
            } else if (std::memcmp(lyrics + 6, "LYRICSEND", 9) == 0) {
                // The first version gives no size: its text is at most 5,100 bytes.
                const int64_t span = std::min<int64_t>(5100 + 11 + 9, end - first);
                std::vector<uint8_t> text(static_cast<size_t>(span));
                if (readAll(end - span, text.data(), static_cast<uint32_t>(span))) {
                    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
                    // Searching backwards picks the beginning nearest to the end marker. With a
                    // span of 5120 and a match at 4000, end moves back by 1120.
                    const size_t at = view.rfind("LYRICSBEGIN");
                    if (at != std::string_view::npos) {
                        end -= span - static_cast<int64_t>(at);
                        continue;
                    }
                }
            }
        }
        break;
    }
    if (failure != 0) return failure;
    tagsStart = end;
    return 0;
}

uint32_t Id3v2Size(const uint8_t* b, size_t n) {
    if (n < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    // Each size byte contributes seven bits: 00 00 02 01 means 2 * 128 + 1 = 257, and the header
    // makes it 267.
    return ((((uint32_t{b[6]} * 128) + b[7]) * 128 + b[8]) * 128 + b[9]) + 10;
}

}  // namespace kvo::strm
