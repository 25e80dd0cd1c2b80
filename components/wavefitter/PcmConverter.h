// Turns PCM of any layout the wave formats describe into 16-bit stereo at the
// configured rate: samples to float, channels mapped (mono to both channels;
// more than two: the even-numbered channels mixed left, the odd-numbered
// right), the rate converted, then rounded and clipped to 16 bits.
#pragma once

#include <memory>
#include <vector>
#include <strmbase/mediatype.h>
#include <strmbase/resampler.h>

namespace kvo::wavefitter {

class CPcmConverter {
public:
    // False when the resampler cannot be made.
    bool Configure(const strm::PcmFormat& in, const strm::PcmFormat& out, int quality);
    // The input already has the output format: nothing to do at all.
    bool IsPassThrough() const { return in_ == out_; }
    const strm::PcmFormat& Input() const { return in_; }

    // Appends the output of `frames` input frames (interleaved 16-bit).
    bool Process(const uint8_t* data, size_t frames, std::vector<int16_t>& out);
    // Appends what the resampler still holds at the end of the stream.
    bool Drain(std::vector<int16_t>& out);
    void Reset();

private:
    void ToStereoFloat(const uint8_t* data, size_t frames);
    void AppendInt16(const float* v, size_t samples, std::vector<int16_t>& out);

    strm::PcmFormat in_;
    strm::PcmFormat out_;
    std::unique_ptr<strm::CResampler> resampler_;
    std::vector<float> mapped_;
    std::vector<float> resampled_;
};

}  // namespace kvo::wavefitter
