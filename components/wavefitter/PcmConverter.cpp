/*
 * Turns blocks of PCM into stereo float for a caller that rounds them at the very end. Process
 * first spreads the input into mapped_, then points output_ either there or, when Configure found
 * two different rates, at what the resampler put into resampled_. Configure has to come first,
 * since the sample layout is read from in_. Output is borrowed from these vectors, so the next
 * Process or Drain invalidates it. ToInt16 keeps no state and works on any float buffer.
 */
#include "PcmConverter.h"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvo::wavefitter {

bool CPcmConverter::Configure(const strm::PcmFormat& in, const strm::PcmFormat& out, int quality) {
    in_ = in;
    out_ = out;
    // A null resampler_ is how Process and Drain know that the rates match. Audio the old one
    // still holds is lost here, so a caller that wants it drains first.
    resampler_.reset();
    if (in.sampleRate != out.sampleRate) {
        resampler_ = std::make_unique<strm::CResampler>(in.sampleRate, out.sampleRate, 2, quality);
        if (!resampler_->Ok()) {
            resampler_.reset();
            return false;
        }
    }
    return true;
}

void CPcmConverter::Reset() {
    if (resampler_) resampler_->Clear();
}

void CPcmConverter::ToStereoFloat(const uint8_t* data, size_t frames) {
    const unsigned channels = in_.channels;
    const unsigned bytes = in_.bitsPerSample / 8u;
    mapped_.resize(frames * 2);
    // The decoder's 16-bit mono and stereo go the short way.
    if (in_.bitsPerSample == 16 && !in_.isFloat && channels <= 2) {
        const auto* s = reinterpret_cast<const int16_t*>(data);
        float* out = mapped_.data();
        if (channels == 2) {
            for (size_t i = 0; i < frames * 2; ++i) out[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
        } else {
            for (size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
        }
        return;
    }
    auto sample = [&](const uint8_t* p) -> float {
        switch (in_.bitsPerSample) {
        // Eight-bit PCM is unsigned with silence at 128: 0 becomes -1.0 and 255 about 0.992.
        case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 24: {
            // The three bytes go to the top of the word so that the shift back down extends the
            // sign: FF FF FF becomes 0xFFFFFF00, then -1.
            const int32_t v = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default:
            if (in_.isFloat) {
                float f;
                std::memcpy(&f, p, 4);
                // One NaN or infinity would spread through the resampler's filter into
                // neighbouring output, so it becomes silence.
                return std::isfinite(f) ? f : 0.0f;
            }
            int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v) / 2147483648.0f;
        }
    };
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* f = data + i * channels * bytes;
        float left, right;
        if (channels == 1) {
            left = right = sample(f);
        } else if (channels == 2) {
            left = sample(f);
            right = sample(f + bytes);
        } else {
            // Averaging keeps the mix in range. With three channels, left is the mean of channels
            // 0 and 2, and right is channel 1 alone.
            float sums[2] = {0, 0};
            unsigned counts[2] = {0, 0};
            for (unsigned c = 0; c < channels; ++c) {
                sums[c & 1] += sample(f + c * bytes);
                ++counts[c & 1];
            }
            left = sums[0] / static_cast<float>(counts[0]);
            right = sums[1] / static_cast<float>(counts[1]);
        }
        mapped_[2 * i] = left;
        mapped_[2 * i + 1] = right;
    }
}

void CPcmConverter::ToInt16(const float* v, size_t samples, int16_t* o) {
    size_t i = 0;
#if defined(__SSE2__)
    // Eight at a time: limited (NaN goes to the top), rounded to nearest,
    // and packed with saturation to 16 bits.
    const __m128 scale = _mm_set1_ps(32768.0f), hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
    // Limiting must precede the conversion: a float too large for 32 bits converts to the most
    // negative integer, which would turn a loud peak into -32768.
    for (; i + 8 <= samples; i += 8) {
        const __m128 a = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(v + i), scale), hi), lo);
        const __m128 b = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(v + i + 4), scale), hi), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
    }
#endif
    // Takes what is left after the blocks of eight, or everything without SSE2, with the same
    // results. NaN fails both range comparisons, hence the s != s test.
    for (; i < samples; ++i) {
        float s = v[i] * 32768.0f;
        s = s < -32768.0f ? -32768.0f : s;
        s = s > 32767.0f ? 32767.0f : (s != s ? 32767.0f : s);
        o[i] = static_cast<int16_t>(std::lrint(s));
    }
}

bool CPcmConverter::Process(const uint8_t* data, size_t frames) {
    // Cleared first, so a failed call leaves zero frames, not the previous block.
    output_ = nullptr;
    outputFrames_ = 0;
    ToStereoFloat(data, frames);
    if (!resampler_) {
        output_ = mapped_.data();
        outputFrames_ = frames;
        return true;
    }
    resampled_.clear();
    if (!resampler_->Process(mapped_.data(), frames, resampled_)) return false;
    output_ = resampled_.data();
    outputFrames_ = resampled_.size() / 2;
    return true;
}

bool CPcmConverter::Drain() {
    output_ = nullptr;
    outputFrames_ = 0;
    // Without a resampler nothing is held back, so this succeeds with no frames.
    if (!resampler_) return true;
    resampled_.clear();
    if (!resampler_->Drain(resampled_)) return false;
    output_ = resampled_.data();
    outputFrames_ = resampled_.size() / 2;
    return true;
}

}  // namespace kvo::wavefitter
