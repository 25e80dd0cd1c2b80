// The tag frame an encoder writes in place of the first Layer III frame
// ("Xing", "Info" or "VBRI"): it carries no audio, and a LAME extension in
// it says how many samples the encoder put before and after the music.
#pragma once

#include <cstddef>
#include <cstdint>
#include <strmbase/mpegheader.h>

namespace kvo::strm {

// Samples an ISO Layer III decoder's output lags its input by (the
// synthesis filter bank and the IMDCT overlap): what gapless trimming adds
// to the encoder's delay, as every decoder that trims does.
constexpr uint32_t kLayer3DecoderDelay = 529;

struct MpegInfoTag {
    uint32_t frames = 0;  // audio frames after the tag frame; 0 when the tag does not say
    uint32_t bytes = 0;   // the stream's bytes as written, tag frame included; 0 when not said
    bool gapless = false;  // encoderDelay and encoderPadding come from a LAME extension
    uint32_t encoderDelay = 0;
    uint32_t encoderPadding = 0;
};

// True when the frame (length bytes of it at hand, header first) is such a
// tag frame; its fields then go to tag.
bool ParseMpegInfoTag(const uint8_t* frame, size_t length, const MpegHeader& header, MpegInfoTag& tag);

}  // namespace kvo::strm
