// The encoder's tag frame in place of the first Layer III frame ("Xing",
// "Info" or "VBRI"): no audio, and with a LAME extension the count of
// samples the encoder put before and after the music.
#pragma once

#include <cstddef>
#include <win/types.h>

#include "media/Mp3FrameHeader.h"

struct Mp3InfoTag {
    bool read = false;     // the first frame could be read to look for it
    bool present = false;  // the first frame is a tag frame
    DWORD frames = 0;      // audio frames after it; 0 when the tag does not say
    bool gapless = false;  // the delay and padding below come from a LAME extension
    DWORD encoderDelay = 0;
    DWORD encoderPadding = 0;
};

// Samples a Layer III decoder's output lags its input by; gapless trimming
// counts it once beside the encoder's delay.
inline constexpr DWORD kLayer3DecoderDelay = 529;

// The tag in the first frame, whose header is given and of whose bytes
// `length` are at hand (header first); `present` false when it holds none.
Mp3InfoTag ParseMp3InfoTag(const BYTE* frame, size_t length, const CMp3FrameHeader& header);
