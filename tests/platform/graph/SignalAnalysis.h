// Measurements on decoded PCM: the strongest frequency, the fit of a pure
// tone, and the lag between two streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvo::test {

// One channel of interleaved samples, as doubles.
std::vector<double> Channel(const std::vector<int16_t>& interleaved, int channels, int channel);

// The frequency of the strongest spectral peak (Hann window, power-of-two
// FFT over the middle of x, interpolated between bins).
double PeakFrequency(const std::vector<double>& x, double rate);

// Signal-to-noise ratio in dB of x[begin, end) against the best-fitting tone
// of frequency f (amplitude and phase fitted, so no alignment is needed).
double ToneSnrDb(const std::vector<double>& x, size_t begin, size_t end, double f, double rate);

// The lag L (fractional) at which b[i] best matches a[i + L], searched in
// [expected - radius, expected + radius] by normalised cross-correlation over
// `length` samples of b from bStart, refined by a parabola through the peak.
double BestLag(const std::vector<double>& a, const std::vector<double>& b, size_t bStart, size_t length, double expected,
               int radius);

}  // namespace kvo::test
