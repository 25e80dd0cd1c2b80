/*
 * Counts sign changes and averages squares over the middle of the first channel, turning sample
 * bytes into a frequency and an RMS level.
 */
#include "support/Audio.h"

#include <cmath>

namespace kvo::e2e {

ToneMeasure MeasureTone(const std::vector<uint8_t>& pcm, int sampleRate) {
    ToneMeasure m;
    const size_t frames = pcm.size() / 4;
    const size_t from = frames / 10, to = frames - frames / 10;
    if (to <= from + 2 || sampleRate <= 0) return m;
    auto left = [&](size_t i) { return static_cast<int16_t>(pcm[4 * i] << 8 | pcm[4 * i + 1]); };
    size_t crossings = 0;
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        const double v = left(i) / 32768.0;
        sum += v * v;
        if (i > from && (left(i - 1) < 0) != (left(i) < 0)) ++crossings;
    }
    const double seconds = static_cast<double>(to - from) / sampleRate;
    // A sine changes sign twice a cycle, so 882 crossings in one second come out as 441 Hz.
    m.frequencyHz = crossings / 2.0 / seconds;
    m.rms = std::sqrt(sum / static_cast<double>(to - from));
    return m;
}

}  // namespace kvo::e2e
