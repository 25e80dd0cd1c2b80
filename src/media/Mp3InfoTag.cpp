/*
 * Looks in the first Layer III frame for the encoder's tag and reads the frame count, delay and
 * padding from it. The caller's parsed header places the Xing or Info tag; VBRI is tried at one
 * fixed offset when neither is found. Every read is first checked against the bytes at hand, so a
 * tag that is cut short still returns the values before the cut.
 */
#include "media/Mp3InfoTag.h"

#include <algorithm>
#include <cstring>

namespace {

DWORD BigEndian32(const BYTE* p) { return DWORD{p[0]} << 24 | DWORD{p[1]} << 16 | DWORD{p[2]} << 8 | p[3]; }

bool Holds(const BYTE* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

}  // namespace

Mp3InfoTag ParseMp3InfoTag(const BYTE* frame, size_t length, const CMp3FrameHeader& header) {
    Mp3InfoTag tag;
    tag.read = frame != nullptr;
    if (!frame || !header.IsValid() || header.GetFields().layer != 1) return tag;
    // Clipped to this frame so that bytes of the next one are never taken for a tag.
    length = std::min<size_t>(length, header.GetFrameLength());
    // The tag stands where the main data would begin, after the side information.
    const bool mpeg1 = header.GetFields().version == 1;
    const bool mono = header.GetChannels() == 1;
    // MPEG-1 stereo gives 4 + 32 = 36, MPEG-2 mono 4 + 9 = 13.
    const size_t xing = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (xing + 8 <= length && (Holds(frame + xing, "Xing") || Holds(frame + xing, "Info"))) {
        tag.present = true;
        const DWORD flags = BigEndian32(frame + xing + 4);
        size_t pos = xing + 8;
        if (flags & 1) {
            if (pos + 4 > length) return tag;
            tag.frames = BigEndian32(frame + pos);
            pos += 4;
        }
        // With all four flags set, the name starts at xing + 8 + 4 + 4 + 100 + 4 = xing + 120.
        pos += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        // The encoder's name, then at offset 21 twelve bits of delay and twelve of padding.
        if (pos + 24 <= length && (Holds(frame + pos, "LAME") || Holds(frame + pos, "Lavf") || Holds(frame + pos, "Lavc"))) {
            const BYTE* d = frame + pos + 21;
            tag.gapless = true;
            // Bytes 24 04 B0 give a delay of 0x240 = 576 and a padding of 0x4B0 = 1200.
            tag.encoderDelay = DWORD{d[0]} << 4 | d[1] >> 4;
            tag.encoderPadding = (DWORD{d[1]} & 0x0F) << 8 | d[2];
        }
        return tag;
    }
    constexpr size_t kVbri = 4 + 32;
    if (kVbri + 18 <= length && Holds(frame + kVbri, "VBRI")) {
        tag.present = true;
        tag.frames = BigEndian32(frame + kVbri + 14);
    }
    return tag;
}
