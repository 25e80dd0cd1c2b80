// The platform's own media-graph classes, created through COM by CLSID.
#pragma once

#include <win/dshow.h>

namespace kvo::graph {

HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateAsyncFileSource(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateMpegSplitter(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateAcmWrapper(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateAudioRenderer(IUnknown* outer, REFIID riid, void** ppv);

// Registers them as platform classes; runs once, when the library loads.
void RegisterGraphClasses();

}  // namespace kvo::graph
