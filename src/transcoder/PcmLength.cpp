/*
 * Works out a stream's length in two steps: PcmMusicSamples gives the count at the file's own
 * rate, and PcmOutputSamples carries that count over to the output rate, with 0 as the answer
 * where no length can be derived.
 */
#include "transcoder/PcmLength.h"

#include <algorithm>

LONGLONG PcmMusicSamples(ULONGLONG durationUnits, ULONGLONG unitsPerSecond, DWORD firstFrameSamples, DWORD sampleRate,
                         const Mp3InfoTag& tag, ULONGLONG frameCount) {
    if (sampleRate == 0 || unitsPerSecond % sampleRate != 0) return 0;
    const ULONGLONG unit = unitsPerSecond / sampleRate;
    ULONGLONG units = durationUnits;
    // The min keeps the unsigned subtraction from wrapping when the duration is shorter than one
    // frame.
    if (tag.present) units -= std::min<ULONGLONG>(units, ULONGLONG{firstFrameSamples} * unit);
    // Frames at another rate (a damaged or spliced file) join the time line at its own rate.
    const auto decoded = static_cast<LONGLONG>((units + unit / 2) / unit);
    if (!tag.gapless) return decoded;
    const LONGLONG start = LONGLONG{tag.encoderDelay} + kLayer3DecoderDelay;
    LONGLONG end = decoded;
    if (tag.frames == 0 || frameCount <= ULONGLONG{tag.frames} + 1) {
        end = tag.frames != 0 ? LONGLONG{tag.frames} * firstFrameSamples : decoded;
        // The decoder delay shifts start and end alike and cancels out unless decoded caps the
        // end: 100 frames of 1152 samples, padding 1000 and encoder delay 576 leave 115200 - 1000
        // - 576 = 113624.
        end = std::min(end - LONGLONG{tag.encoderPadding} + kLayer3DecoderDelay, decoded);
    }
    return std::max<LONGLONG>(end - start, 0);
}

LONGLONG PcmMusicSamples(const CMp3FileInfo& info) {
    const CMp3FrameHeader& first = info.GetFirstFrame();
    return PcmMusicSamples(info.GetDurationUnits(), CMp3FileInfo::kDurationUnitsPerSecond, first.GetSamplesPerFrame(),
                           first.GetSampleRate(), info.GetInfoTag(), info.GetFrameCount());
}

LONGLONG PcmOutputSamples(LONGLONG musicSamples, DWORD inRate, DWORD outRate) {
    if (musicSamples <= 0 || inRate == 0) return 0;
    if (inRate == outRate) return musicSamples;
    const __int128 n = static_cast<__int128>(musicSamples) * outRate;
    // Rounds up, as the grid point at 0 counts too: 1000 samples from 44100 to 48000 Hz make
    // 1088.4, so 1089. The 128-bit product cannot overflow.
    return static_cast<LONGLONG>((n + inRate - 1) / inRate);
}
