// What the end-to-end tests check in a PCM stream: that it is the tone that
// was encoded (its frequency and level), not merely bytes of the right count.
#pragma once

#include <cstdint>
#include <vector>

namespace kvo::e2e {

struct ToneMeasure {
    double frequencyHz = 0;  // from the zero crossings of the first channel
    double rms = 0;          // of the first channel, as a fraction of full scale
};

// Interleaved 16-bit stereo samples in network byte order; the first and
// last tenth are left out (encoder delay, fades).
ToneMeasure MeasureTone(const std::vector<uint8_t>& bigEndianStereo, int sampleRate);

}  // namespace kvo::e2e
