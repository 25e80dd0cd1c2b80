// libsoxr behind the filters' vocabulary: interleaved float frames in, the
// same at another rate out, aligned so that output frame 0 is input frame 0.
#pragma once

#include <memory>
#include <vector>

struct soxr;

namespace kvo::strm {

class CResampler {
public:
    // quality: 0 quick, 1 medium, 2 high, 3 very high.
    CResampler(double inRate, double outRate, unsigned channels, int quality);
    ~CResampler();
    CResampler(const CResampler&) = delete;
    CResampler& operator=(const CResampler&) = delete;

    bool Ok() const { return handle_ != nullptr; }
    // Appends the output that the input makes available so far.
    bool Process(const float* in, size_t frames, std::vector<float>& out);
    // At the end of the stream: appends what the filter still holds.
    bool Drain(std::vector<float>& out);
    // Forgets the signal; the next input starts a new one.
    void Clear();

private:
    struct Deleter {
        void operator()(soxr* s) const;
    };
    std::unique_ptr<soxr, Deleter> handle_;
    double ratio_;
    unsigned channels_;
};

}  // namespace kvo::strm
