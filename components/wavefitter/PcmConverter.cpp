#include "PcmConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvo::wavefitter {

namespace {

// Input frames gathered before they are resampled: about 0.75 s at 44.1 kHz,
// a hand-over to the channel thread per four or five decoded samples.
constexpr size_t kBlockFrames = 32768;

// Resamples frames of in onto out, and drains the filter with drain.
bool Resample(strm::CResampler& resampler, const float* in, size_t frames, bool drain, std::vector<float>& out) {
    bool ok = frames == 0 || resampler.Process(in, frames, out);
    if (drain) ok = ok && resampler.Drain(out);
    return ok;
}

}  // namespace

CPcmConverter::CChannelThread::~CChannelThread() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    posted_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool CPcmConverter::CChannelThread::Start() try {
    thread_ = std::thread(&CChannelThread::Run, this);
    return true;
} catch (...) {
    return false;
}

void CPcmConverter::CChannelThread::Post(strm::CResampler* resampler, const float* in, size_t frames, bool drain,
                                         std::vector<float>* out) {
    {
        std::lock_guard guard(lock_);
        resampler_ = resampler;
        in_ = in;
        frames_ = frames;
        drain_ = drain;
        out_ = out;
        finished_ = false;
    }
    posted_.notify_one();
}

bool CPcmConverter::CChannelThread::Wait() {
    std::unique_lock guard(lock_);
    done_.wait(guard, [&] { return finished_; });
    finished_ = false;
    return result_;
}

void CPcmConverter::CChannelThread::Run() {
    std::unique_lock guard(lock_);
    for (;;) {
        posted_.wait(guard, [&] { return resampler_ != nullptr || stop_; });
        if (stop_) return;
        strm::CResampler* resampler = std::exchange(resampler_, nullptr);
        const float* in = in_;
        const size_t frames = frames_;
        const bool drain = drain_;
        std::vector<float>* out = out_;
        guard.unlock();
        bool ok = false;
        try {
            ok = Resample(*resampler, in, frames, drain, *out);
        } catch (...) {
        }
        guard.lock();
        result_ = ok;
        finished_ = true;
        guard.unlock();
        done_.notify_one();
        guard.lock();
    }
}

CPcmConverter::~CPcmConverter() = default;

bool CPcmConverter::Configure(const strm::PcmFormat& in, const strm::PcmFormat& out, int quality) {
    in_ = in;
    out_ = out;
    sameChannels_ = in.channels == 1;
    for (auto& r : resampler_) r.reset();
    Forget();
    if (in.sampleRate != out.sampleRate) {
        for (unsigned c = 0; c < (sameChannels_ ? 1u : 2u); ++c) {
            resampler_[c] = std::make_unique<strm::CResampler>(in.sampleRate, out.sampleRate, 1, quality);
            if (!resampler_[c]->Ok()) {
                for (auto& r : resampler_) r.reset();
                return false;
            }
        }
    }
    return true;
}

void CPcmConverter::Forget() {
    for (auto& v : resampled_) v.clear();
    gathered_ = 0;
    output_[0] = output_[1] = nullptr;
    outputFrames_ = 0;
}

void CPcmConverter::Reset() {
    for (auto& r : resampler_)
        if (r) r->Clear();
    Forget();
}

void CPcmConverter::ToPlanarFloat(const uint8_t* data, size_t frames) {
    const unsigned channels = in_.channels;
    const unsigned bytes = in_.bitsPerSample / 8u;
    // After what was gathered before.
    mapped_[0].resize(gathered_ + frames);
    if (!sameChannels_) mapped_[1].resize(gathered_ + frames);
    float* left = mapped_[0].data() + gathered_;
    float* right = sameChannels_ ? left : mapped_[1].data() + gathered_;
    // The decoder's 16-bit mono and stereo go the short way.
    if (in_.bitsPerSample == 16 && !in_.isFloat && channels <= 2) {
        const auto* s = reinterpret_cast<const int16_t*>(data);
        if (channels == 2) {
            for (size_t i = 0; i < frames; ++i) {
                left[i] = static_cast<float>(s[2 * i]) * (1.0f / 32768.0f);
                right[i] = static_cast<float>(s[2 * i + 1]) * (1.0f / 32768.0f);
            }
        } else {
            for (size_t i = 0; i < frames; ++i) left[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
        }
        return;
    }
    auto sample = [&](const uint8_t* p) -> float {
        switch (in_.bitsPerSample) {
        case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 24: {
            const int32_t v = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default:
            if (in_.isFloat) {
                float f;
                std::memcpy(&f, p, 4);
                return std::isfinite(f) ? f : 0.0f;
            }
            int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v) / 2147483648.0f;
        }
    };
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* f = data + i * channels * bytes;
        if (channels == 1) {
            left[i] = sample(f);
        } else if (channels == 2) {
            left[i] = sample(f);
            right[i] = sample(f + bytes);
        } else {
            float sums[2] = {0, 0};
            unsigned counts[2] = {0, 0};
            for (unsigned c = 0; c < channels; ++c) {
                sums[c & 1] += sample(f + c * bytes);
                ++counts[c & 1];
            }
            left[i] = sums[0] / static_cast<float>(counts[0]);
            right[i] = sums[1] / static_cast<float>(counts[1]);
        }
    }
}

void CPcmConverter::ToInt16(const float* left, const float* right, size_t frames, int16_t* o) {
    size_t i = 0;
#if defined(__SSE2__)
    // Four frames at a time: interleaved, limited (NaN goes to the top),
    // rounded to nearest, and packed with saturation to 16 bits.
    const __m128 scale = _mm_set1_ps(32768.0f), hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
    for (; i + 4 <= frames; i += 4) {
        const __m128 l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
        const __m128 a = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_unpacklo_ps(l, r), scale), hi), lo);
        const __m128 b = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_unpackhi_ps(l, r), scale), hi), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
    }
#endif
    auto one = [](float v) {
        float s = v * 32768.0f;
        s = s < -32768.0f ? -32768.0f : s;
        s = s > 32767.0f ? 32767.0f : (s != s ? 32767.0f : s);
        return static_cast<int16_t>(std::lrint(s));
    };
    for (; i < frames; ++i) {
        o[2 * i] = one(left[i]);
        o[2 * i + 1] = one(right[i]);
    }
}

// What the previous call handed out is gone.
void CPcmConverter::HandOut() {
    for (auto& v : resampled_) v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min(outputFrames_, v.size())));
    output_[0] = output_[1] = nullptr;
    outputFrames_ = 0;
}

bool CPcmConverter::ResampleGathered(bool drain) {
    HandOut();
    if (!resampler_[0]) return true;
    const size_t frames = gathered_;
    gathered_ = 0;
    bool ok = false;
    if (!sameChannels_ && !channelThread_ && !channelThreadFailed_) {
        channelThread_ = std::make_unique<CChannelThread>();
        if (!channelThread_->Start()) {
            channelThread_.reset();
            channelThreadFailed_ = true;
        }
    }
    if (!sameChannels_ && channelThread_) {
        channelThread_->Post(resampler_[1].get(), mapped_[1].data(), frames, drain, &resampled_[1]);
        bool left = false;
        try {
            left = Resample(*resampler_[0], mapped_[0].data(), frames, drain, resampled_[0]);
        } catch (...) {
            channelThread_->Wait();
            throw;
        }
        ok = channelThread_->Wait() && left;
    } else {
        ok = Resample(*resampler_[0], mapped_[0].data(), frames, drain, resampled_[0]);
        if (!sameChannels_) ok = ok && Resample(*resampler_[1], mapped_[1].data(), frames, drain, resampled_[1]);
    }
    if (!ok) return false;
    // The channels always come out alike; what one has beyond the other waits for the next call.
    output_[0] = resampled_[0].data();
    output_[1] = sameChannels_ ? output_[0] : resampled_[1].data();
    outputFrames_ = sameChannels_ ? resampled_[0].size() : std::min(resampled_[0].size(), resampled_[1].size());
    return true;
}

bool CPcmConverter::Process(const uint8_t* data, size_t frames) {
    HandOut();
    if (!resampler_[0]) {
        gathered_ = 0;
        ToPlanarFloat(data, frames);
        output_[0] = mapped_[0].data();
        output_[1] = sameChannels_ ? output_[0] : mapped_[1].data();
        outputFrames_ = frames;
        return true;
    }
    ToPlanarFloat(data, frames);
    gathered_ += frames;
    return gathered_ < kBlockFrames || ResampleGathered(false);
}

bool CPcmConverter::Drain() { return ResampleGathered(true); }

}  // namespace kvo::wavefitter
