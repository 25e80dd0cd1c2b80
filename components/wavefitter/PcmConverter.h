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

    // The left and right channel, each on its own and still in float:
    // rounded to 16 bits and interleaved straight into the buffer that goes
    // downstream, with no copy between. Each channel has a resampler of its
    // own (one for a mono source, whose channels are the same): libsoxr
    // converts a channel alone for less than it spends on interleaved
    // stereo, with the same result.
    const float* Output(unsigned channel) const { return output_[channel]; }
    size_t OutputFrames() const { return outputFrames_; }
    // Rounded to nearest and clipped (NaN goes to the top), left and right
    // interleaved: frames stereo frames.
    static void ToInt16(const float* left, const float* right, size_t frames, int16_t* out);

private:
    void ToPlanarFloat(const uint8_t* data, size_t frames);
    bool Resampled(bool ok);

    strm::PcmFormat in_;
    strm::PcmFormat out_;
    bool sameChannels_ = false;  // a mono source: the right channel is the left
    std::unique_ptr<strm::CResampler> resampler_[2];
    std::vector<float> mapped_[2];
    std::vector<float> resampled_[2];
    const float* output_[2] = {nullptr, nullptr};
    size_t outputFrames_ = 0;
};

}  // namespace kvo::wavefitter
