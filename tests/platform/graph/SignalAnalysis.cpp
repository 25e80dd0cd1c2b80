/*
 * Turns decoded samples into figures a test can compare with expected values. Channel picks one
 * channel out of interleaved PCM as doubles, the form the other measurements take. PeakFrequency
 * windows a block and runs it through the in-place Fft, while ToneSnrDb and BestLag stay in the
 * time domain and work from sums of products. The functions share no state, so they can be called
 * in any order. Input too short to measure gives a fixed poor result, 0 Hz or -1000 dB, which a
 * threshold check then rejects.
 */
#include "SignalAnalysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace kvo::test {

// The integer division drops an incomplete last frame: 7 samples in 2 channels give 3 values.
// channels must not be zero and channel must be below it, as neither is checked.
std::vector<double> Channel(const std::vector<int16_t>& interleaved, int channels, int channel) {
    std::vector<double> out(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    return out;
}

namespace {
// The length must be a power of two, since each pass doubles the block length until it reaches n.
// The result is not scaled by 1/n.
void Fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    // Puts the input in bit-reversed order, which the in-place passes below need. j counts with
    // the carry running down from the top bit: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6. The test
    // i < j swaps each pair once instead of swapping it back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}
}  // namespace

double PeakFrequency(const std::vector<double>& x, double rate) {
    size_t n = 1;
    while (n * 2 <= x.size() && n < 65536) n *= 2;
    if (n < 16) return 0;
    const size_t start = (x.size() - n) / 2;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
        a[i] = x[start + i] * w;
    }
    Fft(a);
    // Bin 0 holds the constant offset and must not win; starting at 1 also keeps best - 1 a valid
    // index.
    size_t best = 1;
    for (size_t k = 1; k < n / 2; ++k)
        if (std::abs(a[k]) > std::abs(a[best])) best = k;
    const double l = std::abs(a[best - 1]), c = std::abs(a[best]), r = std::abs(a[std::min(best + 1, n / 2)]);
    // Vertex of the parabola through the three magnitudes, as an offset in bins. With l = 1, c =
    // 4, r = 3, den is -4 and delta is 0.25, towards the larger neighbour.
    const double den = l - 2 * c + r;
    const double delta = den != 0 ? 0.5 * (l - r) / den : 0;
    return (static_cast<double>(best) + delta) * rate / static_cast<double>(n);
}

double ToneSnrDb(const std::vector<double>& x, size_t begin, size_t end, double f, double rate) {
    end = std::min(end, x.size());
    if (end <= begin + 3) return -1000;
    // Least squares on [sin, cos, 1].
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
    for (size_t i = begin; i < end; ++i) {
        const double ph = 2 * std::numbers::pi * f * static_cast<double>(i) / rate;
        const double s = std::sin(ph), c = std::cos(ph);
        ss += s * s; sc += s * c; cc += c * c; s1 += s; c1 += c; n += 1;
        xs += x[i] * s; xc += x[i] * c; x1 += x[i];
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
    const double v[3] = {xs, xc, x1};
    auto det3 = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    double coef[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i][j] = j == k ? v[i] : m[i][j];
        coef[k] = det3(t) / d;
    }
    // The fitted constant counts as signal along with the tone. The floor under noise keeps a
    // perfect fit from dividing by zero.
    double signal = 0, noise = 0;
    for (size_t i = begin; i < end; ++i) {
        const double ph = 2 * std::numbers::pi * f * static_cast<double>(i) / rate;
        const double fit = coef[0] * std::sin(ph) + coef[1] * std::cos(ph) + coef[2];
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-12));
}

double BestLag(const std::vector<double>& a, const std::vector<double>& b, size_t bStart, size_t length, double expected,
               int radius) {
    const int center = static_cast<int>(std::lround(expected));
    std::vector<double> score;
    for (int lag = center - radius; lag <= center + radius; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = bStart; i < bStart + length && i < b.size(); ++i) {
            const long j = static_cast<long>(i) + lag;
            // Pairs that fall outside a are left out of all three sums, so each lag is normalised
            // by its own overlap.
            if (j < 0 || static_cast<size_t>(j) >= a.size()) continue;
            ab += a[static_cast<size_t>(j)] * b[i];
            aa += a[static_cast<size_t>(j)] * a[static_cast<size_t>(j)];
            bb += b[i] * b[i];
        }
        // Without energy on both sides there is nothing to correlate; -1 is the lowest a
        // normalised score can be.
        score.push_back(aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1);
    }
    const size_t best = static_cast<size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    double delta = 0;
    // A peak at the edge of the search has just one neighbour, so the whole lag is returned
    // unrefined.
    if (best > 0 && best + 1 < score.size()) {
        const double l = score[best - 1], c = score[best], r = score[best + 1];
        const double den = l - 2 * c + r;
        if (den != 0) delta = 0.5 * (l - r) / den;
    }
    return center - radius + static_cast<double>(best) + delta;
}

}  // namespace kvo::test
