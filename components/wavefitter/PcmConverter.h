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

    // Converts `frames` input frames; what they make is Output() until the next call.
    bool Process(const uint8_t* data, size_t frames);
    // What the resampler still holds at the end of the stream, as Output().
    bool Drain();
    void Reset();

    // Interleaved stereo, still in float: rounded to 16 bits straight into
    // the buffer that goes downstream, with no copy between.
    const float* Output() const { return output_; }
    size_t OutputFrames() const { return outputFrames_; }
    // Rounded to nearest and clipped; NaN goes to the top.
    static void ToInt16(const float* v, size_t samples, int16_t* out);

private:
    void ToStereoFloat(const uint8_t* data, size_t frames);

    strm::PcmFormat in_;
    strm::PcmFormat out_;
    std::unique_ptr<strm::CResampler> resampler_;
    std::vector<float> mapped_;
    std::vector<float> resampled_;
    const float* output_ = nullptr;
    size_t outputFrames_ = 0;
};

}  // namespace kvo::wavefitter
