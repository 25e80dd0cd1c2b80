/*
 * Turns blocks of PCM into separate left and right float channels, resampled where the rates
 * differ, and packs such channels into interleaved 16-bit samples. Configure comes first, since it
 * fixes the input layout and decides whether resamplers exist. Process then maps the input to
 * float and publishes a pointer pair and a frame count, aimed at the mapped samples or at the
 * resampled ones; Drain publishes the resamplers' tail the same way. Those pointers lead into the
 * object's own vectors, so they must be used before the next call that changes it. ToInt16 needs
 * no state and is applied by the caller.
 */
#include "PcmConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvo::wavefitter {

bool CPcmConverter::Configure(const strm::PcmFormat& in, const strm::PcmFormat& out, int quality) {
    in_ = in;
    out_ = out;
    sameChannels_ = in.channels == 1;
    for (auto& r : resampler_) r.reset();
    for (auto& v : resampled_) v.clear();
    output_[0] = output_[1] = nullptr;
    outputFrames_ = 0;
    // With equal rates both resamplers stay null, which Process and Drain take as the sign to
    // bypass them.
    if (in.sampleRate != out.sampleRate) {
        for (unsigned c = 0; c < (sameChannels_ ? 1u : 2u); ++c) {
            resampler_[c] = std::make_unique<strm::CResampler>(in.sampleRate, out.sampleRate, 1, quality);
            if (!resampler_[c]->Ok()) {
                // A stereo setup may fail at its second channel; dropping both keeps Process from
                // finding the first and calling through a null second.
                for (auto& r : resampler_) r.reset();
                return false;
            }
        }
    }
    return true;
}

// The published pointers and count are left as they were, so Output() must not be read again
// before the next Process or Drain.
void CPcmConverter::Reset() {
    for (auto& r : resampler_)
        if (r) r->Clear();
    for (auto& v : resampled_) v.clear();
}

void CPcmConverter::ToPlanarFloat(const uint8_t* data, size_t frames) {
    const unsigned channels = in_.channels;
    const unsigned bytes = in_.bitsPerSample / 8u;
    mapped_[0].resize(frames);
    if (!sameChannels_) mapped_[1].resize(frames);
    float* left = mapped_[0].data();
    float* right = sameChannels_ ? left : mapped_[1].data();
    // The decoder's 16-bit mono and stereo go the short way.
    if (in_.bitsPerSample == 16 && !in_.isFloat && channels <= 2) {
        const auto* s = reinterpret_cast<const int16_t*>(data);
        if (channels == 2) {
            for (size_t i = 0; i < frames; ++i) {
                // Dividing by a power of two is exact here: 16384 becomes 0.5, and ToInt16 gives
                // back 16384.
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
        // 8-bit PCM is unsigned with silence at 128: 0 becomes -1.0, 255 becomes 0.9921875.
        case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 24: {
            // The three bytes go to the top of the word so that the shift back extends the sign:
            // FF FF FF becomes 0xFFFFFF00, then -1.
            const int32_t v = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default:
            if (in_.isFloat) {
                float f;
                std::memcpy(&f, p, 4);
                // A NaN or infinity becomes silence, before a resampler's filter could spread it
                // over neighbouring samples.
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
            // Each side is averaged, not just summed, to stay within full scale. Five channels
            // give counts of 3 and 2; with at least three channels neither count is zero.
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
        // Operand order matters: _mm_min_ps returns its second operand when the first is NaN,
        // hence the upper limit.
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
    // Takes the frames left after the groups of four, 2 of 10 for example, or the whole block
    // without SSE2.
    for (; i < frames; ++i) {
        o[2 * i] = one(left[i]);
        o[2 * i + 1] = one(right[i]);
    }
}

// The channels' outputs, as long as both have them (they always come out
// alike; what one has beyond the other waits for the next call).
bool CPcmConverter::Resampled(bool ok) {
    // The callers have already cleared the output, so a failure leaves null pointers and zero
    // frames.
    if (!ok) return false;
    const size_t frames = sameChannels_ ? resampled_[0].size() : std::min(resampled_[0].size(), resampled_[1].size());
    output_[0] = resampled_[0].data();
    output_[1] = sameChannels_ ? output_[0] : resampled_[1].data();
    outputFrames_ = frames;
    return true;
}

bool CPcmConverter::Process(const uint8_t* data, size_t frames) {
    // What the previous call handed out is gone.
    for (auto& v : resampled_) v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min(outputFrames_, v.size())));
    output_[0] = output_[1] = nullptr;
    outputFrames_ = 0;
    ToPlanarFloat(data, frames);
    if (!resampler_[0]) {
        for (auto& v : resampled_) v.clear();
        output_[0] = mapped_[0].data();
        output_[1] = sameChannels_ ? output_[0] : mapped_[1].data();
        outputFrames_ = frames;
        return true;
    }
    bool ok = resampler_[0]->Process(mapped_[0].data(), frames, resampled_[0]);
    if (!sameChannels_) ok = ok && resampler_[1]->Process(mapped_[1].data(), frames, resampled_[1]);
    return Resampled(ok);
}

bool CPcmConverter::Drain() {
    // Removes what the last call handed out, or it would be delivered twice. The count is capped
    // by the vector's size because it may refer to mapped_, or Reset may have emptied the vector.
    for (auto& v : resampled_) v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min(outputFrames_, v.size())));
    output_[0] = output_[1] = nullptr;
    outputFrames_ = 0;
    if (!resampler_[0]) return true;
    bool ok = resampler_[0]->Drain(resampled_[0]);
    if (!sameChannels_) ok = ok && resampler_[1]->Drain(resampled_[1]);
    return Resampled(ok);
}

}  // namespace kvo::wavefitter
