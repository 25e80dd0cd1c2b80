// The wave-fitter filter: one input pin taking any PCM, one output pin
// giving the configured format (16-bit stereo at 44,100 or 48,000 Hz;
// 16-bit stereo 44,100 Hz until SetFormat says otherwise).
//
// Input already in the output format passes through untouched, on the
// upstream thread. Anything else is converted on the filter's own thread
// behind a short queue, so that decoding upstream and conversion here run
// at the same time.
//
// IWaveFitterMode::SetMode chooses the sample-rate converter's quality:
// 0 quick, 1 medium, 2 high (the default: 20-bit precision, its pass band
// flat to 91 % of the lower Nyquist frequency), 3 very high.
//
// Samples stamped before the segment start (a splitter's pre-roll after a
// seek) are converted, so the converter's filter is filled with the audio
// before the start, and then dropped: the first output sample is the first
// one at or after the start, on the output's own sample grid.
#pragma once

#include <win/dshow.h>

namespace kvo::wavefitter {

HRESULT CreateWaveFitterFilter(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace kvo::wavefitter
