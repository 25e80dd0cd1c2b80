// Sample positions and times on one time line. A sample S at rate r lies at
// time floor(S * UNITS / r); a time t falls on sample round(t * r / UNITS).
// The rounding directions make the two exact inverses for every audio rate
// (below UNITS / 2), so a sample position survives the trip through a stamp.
#pragma once

#include <cstdint>
#include <win/dshow.h>

namespace kvo::strm {

inline REFERENCE_TIME TimeOfSample(int64_t sample, uint32_t rate) {
    const __int128 n = static_cast<__int128>(sample) * UNITS;
    __int128 q = n / rate;
    if (n % rate != 0 && n < 0) --q;
    return static_cast<REFERENCE_TIME>(q);
}

inline int64_t SampleAtTime(REFERENCE_TIME t, uint32_t rate) {
    const __int128 n = static_cast<__int128>(t) * rate;
    const __int128 half = UNITS / 2;
    return static_cast<int64_t>(n >= 0 ? (n + half) / UNITS : -((-n + half) / UNITS));
}

// The first sample whose time is at or after t.
inline int64_t FirstSampleAtOrAfter(REFERENCE_TIME t, uint32_t rate) {
    const __int128 n = static_cast<__int128>(t) * rate;
    __int128 q = n / UNITS;
    if (n % UNITS != 0 && n > 0) ++q;
    return static_cast<int64_t>(q);
}

// A block of `count` samples at `rate` whose stamp is relStart within a
// segment that starts at segmentStart: how many of its leading samples lie
// before the segment start and are pre-roll. A block stamped at or after the
// start is kept whole (its stamp already rounds up onto the segment).
inline int64_t PrerollSamples(REFERENCE_TIME relStart, REFERENCE_TIME segmentStart, uint32_t rate, int64_t count) {
    if (relStart >= 0 || rate == 0) return 0;
    const int64_t first = SampleAtTime(relStart + segmentStart, rate);
    const int64_t keep = FirstSampleAtOrAfter(segmentStart, rate);
    const int64_t drop = keep - first;
    return drop <= 0 ? 0 : (drop > count ? count : drop);
}

}  // namespace kvo::strm
