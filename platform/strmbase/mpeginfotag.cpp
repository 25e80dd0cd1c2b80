/*
 * Searches the first part of one Layer III frame for a Xing, Info or VBRI tag and takes the frame
 * count, byte count and gapless trim values it finds. The caller's tag is assigned only on
 * success, so a false return leaves its contents alone.
 */
#include <strmbase/mpeginfotag.h>

#include <algorithm>
#include <cstring>

namespace kvo::strm {
namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

bool ParseMpegInfoTag(const uint8_t* frame, size_t length, const MpegHeader& header, MpegInfoTag& tag) {
    if (header.layer != 3) return false;
    // Capping at the frame's own size keeps a match from being found in the frame that follows.
    length = std::min<size_t>(length, header.frameBytes);
    // Encoders write the tag where the main data would begin.
    const size_t sideInfo = header.version == 1 ? (header.channels == 1 ? 17 : 32) : (header.channels == 1 ? 9 : 17);
    // The 4 skips the frame header: MPEG-1 stereo puts the tag at 4 + 32 = 36, mono at 4 + 17 =
    // 21.
    const size_t xing = 4 + sideInfo;
    if (xing + 8 <= length && (std::memcmp(frame + xing, "Xing", 4) == 0 || std::memcmp(frame + xing, "Info", 4) == 0)) {
        MpegInfoTag t;
        const uint32_t flags = Be32(frame + xing + 4);
        size_t pos = xing + 8;
        if (flags & 1) {
            if (pos + 4 > length) return false;
            t.frames = Be32(frame + pos);
            pos += 4;
        }
        if (flags & 2) {
            if (pos + 4 > length) return false;
            t.bytes = Be32(frame + pos);
            pos += 4;
        }
        if (flags & 4) pos += 100;  // seek table
        if (flags & 8) pos += 4;    // quality
        // The LAME extension: the encoder's name, then 12 bits of delay and 12 of padding at offset 21.
        if (pos + 24 <= length && (std::memcmp(frame + pos, "LAME", 4) == 0 || std::memcmp(frame + pos, "Lavf", 4) == 0 ||
                                   std::memcmp(frame + pos, "Lavc", 4) == 0)) {
            const uint8_t* d = frame + pos + 21;
            t.gapless = true;
            // Bytes 24 04 50 (hex) give a delay of 0x240 = 576 and a padding of 0x450 = 1104.
            t.encoderDelay = uint32_t{d[0]} << 4 | d[1] >> 4;
            t.encoderPadding = (uint32_t{d[1]} & 0x0F) << 8 | d[2];
        }
        tag = t;
        return true;
    }
    constexpr size_t kVbri = 4 + 32;
    if (kVbri + 18 <= length && std::memcmp(frame + kVbri, "VBRI", 4) == 0) {
        MpegInfoTag t;
        t.frames = Be32(frame + kVbri + 14);
        tag = t;
        return true;
    }
    return false;
}

}  // namespace kvo::strm
