// 16-bit samples between least and most significant byte first: the graph's
// PCM is the machine's order, the stream's is network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kvo {

// Copies count bytes of 16-bit samples from src to dst, each sample's two
// bytes exchanged; dst may be src (swapped in place), and otherwise the two
// do not overlap. One pass, so that the bytes are read and written once.
// SSE2 is part of every x86-64, so it needs no check at run time.
inline void CopySwappingBytes(uint8_t* dst, const uint8_t* src, size_t count) noexcept {
    size_t i = 0;
#ifdef __SSE2__
    // A cache line a turn: four loads, then four stores.
    for (; i + 64 <= count; i += 64) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16 * k));
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16 * k), _mm_or_si128(_mm_slli_epi16(v[k], 8), _mm_srli_epi16(v[k], 8)));
    }
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
#endif
    for (; i + 1 < count; i += 2) {
        uint16_t sample;
        std::memcpy(&sample, src + i, 2);
        sample = __builtin_bswap16(sample);
        std::memcpy(dst + i, &sample, 2);
    }
}

}  // namespace kvo
