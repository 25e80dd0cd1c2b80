// Turns PCM of any layout the wave formats describe into 16-bit stereo at the
// configured rate: samples to float, channels mapped (mono to both channels;
// more than two: the even-numbered channels mixed left, the odd-numbered
// right), the rate converted, then rounded and clipped to 16 bits.
//
// Converting the rate costs more than decoding, so the two channels are
// resampled at once, the right one on a thread of the converter's own, in
// blocks of several input samples: a hand-over per block, not per sample.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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

    // Converts `frames` input frames; what they make is Output() until the
    // next call. Input to be resampled is gathered into blocks first, so a
    // call may make nothing yet.
    bool Process(const uint8_t* data, size_t frames);
    // Resamples what was gathered, as Output(): before a Reset that must not lose it.
    bool Flush() { return ResampleGathered(false); }
    // What the resampler still holds at the end of the stream, as Output().
    bool Drain();
    void Reset();
    // Ends the channel thread (the next block starts it again): the stream stops.
    void EndThread() {
        channelThread_.reset();
        channelThreadFailed_ = false;
    }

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

    CPcmConverter() = default;
    ~CPcmConverter();
    CPcmConverter(const CPcmConverter&) = delete;
    CPcmConverter& operator=(const CPcmConverter&) = delete;

private:
    // Runs the right channel's resampling beside the caller's thread.
    class CChannelThread {
    public:
        ~CChannelThread();
        // False when the thread cannot be had: the caller does the work itself.
        bool Start();
        // Resamples frames of in (and drains with drain) onto out.
        void Post(strm::CResampler* resampler, const float* in, size_t frames, bool drain, std::vector<float>* out);
        bool Wait();

    private:
        void Run();
        std::mutex lock_;
        std::condition_variable posted_, done_;
        strm::CResampler* resampler_ = nullptr;  // with in_ and frames_, the job; null when none is posted
        const float* in_ = nullptr;
        size_t frames_ = 0;
        bool drain_ = false;
        std::vector<float>* out_ = nullptr;
        bool finished_ = false, result_ = false, stop_ = false;
        std::thread thread_;
    };

    void ToPlanarFloat(const uint8_t* data, size_t frames);
    // Resamples the input gathered so far (draining the filters too at the end).
    bool ResampleGathered(bool drain);
    void HandOut();
    void Forget();

    strm::PcmFormat in_;
    strm::PcmFormat out_;
    bool sameChannels_ = false;  // a mono source: the right channel is the left
    std::unique_ptr<strm::CResampler> resampler_[2];
    std::unique_ptr<CChannelThread> channelThread_;
    bool channelThreadFailed_ = false;
    std::vector<float> mapped_[2];
    size_t gathered_ = 0;  // input frames in mapped_ not yet resampled
    std::vector<float> resampled_[2];
    const float* output_[2] = {nullptr, nullptr};
    size_t outputFrames_ = 0;
};

}  // namespace kvo::wavefitter
