// Real encoded audio for tests: a generated tone encoded at run time with
// libmp3lame (Layer III) or libtwolame (Layer II). Failures of the encoders
// throw std::runtime_error.
#pragma once

#include <cstdint>
#include <vector>

#include "support/MpegBuilder.h"

namespace kvo::test {

struct ToneSpec {
    int sampleRate = 44100;  // 8,000 to 48,000 Hz
    int channels = 2;        // 1 or 2
    int durationMs = 1000;
    double frequencyHz = 440.0;
    // When not 0, the frequency sweeps linearly to this value: gives a
    // varying-rate encoder something to vary on.
    double sweepToHz = 0.0;
    double amplitude = 0.5;  // of full scale
    // Deterministic white noise mixed in, as a fraction of full scale.
    double noise = 0.0;
};

// Interleaved 16-bit samples, durationMs × sampleRate ÷ 1000 per channel.
std::vector<int16_t> ToneSamples(const ToneSpec& tone);

struct Mp3Encoding {
    int bitrateKbps = 128;  // CBR rate; for VBR the lower bound when vbrMinKbps is 0
    bool vbr = false;
    int vbrQuality = 4;  // 0 best .. 9
    int vbrMinKbps = 0;
    int vbrMaxKbps = 0;
    // The encoder's Xing/Info frame with its "LAME" text, as the first frame
    // (the encoder leaves it out when a frame is too small to hold it, as at
    // 8 kHz and 16 kbit/s).
    bool infoFrame = true;
    // Off for constant-size frames: no bit reservoir changes nothing about the
    // header, but makes every frame decodable on its own.
    bool bitReservoir = true;
};

// The MPEG stream as the encoder writes it (no ID3 tags), output sample rate
// equal to the tone's, mono when the tone has one channel, else joint stereo.
Bytes EncodeMp3(const ToneSpec& tone, const Mp3Encoding& encoding = {});
// The same for given interleaved samples (a piece of a longer tone, say), at
// the tone's rate and channel count; its duration plays no part.
Bytes EncodeMp3Samples(const std::vector<int16_t>& pcm, const ToneSpec& tone, const Mp3Encoding& encoding = {});

// MPEG-1 Layer II for 32, 44.1 and 48 kHz, MPEG-2 Layer II for 16, 22.05, 24 kHz.
Bytes EncodeMp2(const ToneSpec& tone, int bitrateKbps = 192);

}  // namespace kvo::test
