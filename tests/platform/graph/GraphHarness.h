// The PCM graph for tests, built with exactly the calls the transcoder makes:
// a source, the "MPEG-I Stream Splitter", the ACM wrapper, rendering, then
// the rendered audio pin's upstream disconnected and the wave fitter and the
// "DlnaSrc" sink put in its place.
#pragma once

#include <filesystem>
#include <vector>
#include <filters/Filters.h>
#include <win/comutil.h>
#include <win/dshow.h>

#include "support/TestFiles.h"

namespace kvo::test {

// Registers the build's filter modules (file source, sink) in this test
// executable's registry, once.
void RegisterFilterModules();

// Creates the wave fitter from its module beside the tests, as the loader does.
HRESULT CreateWaveFitter(kvo::ComPtr<IBaseFilter>& filter);

std::filesystem::path BinDir();

enum class SourceKind { System, FileSource };

class PcmGraph {
public:
    // outRate 0: no wave fitter, the sink takes the decoder's own PCM.
    HRESULT Build(const std::filesystem::path& file, SourceKind source, LONG outRate = 48000);
    // The transcoder's Start: build with the system source, falling back to the file source.
    HRESULT BuildLikeTranscoder(const std::filesystem::path& file, bool preferFileSource, LONG outRate);
    HRESULT Start(REFERENCE_TIME start = 0);
    HRESULT Stop();
    // Reads until the end flag; the HRESULT of the first failing read.
    HRESULT ReadAll(std::vector<int16_t>& pcm, ULONG chunk = 64 * 1024);
    LONGLONG Duration();
    void Release();

    kvo::ComPtr<IGraphBuilder> graph;
    kvo::ComPtr<IMediaControl> control;
    kvo::ComPtr<IMediaEventEx> events;
    kvo::ComPtr<IMediaSeeking> seeking;
    kvo::ComPtr<IDlnaSrcReader> sink;

private:
    HRESULT ConnectDecoder(IBaseFilter* source);
    HRESULT InsertWaveFitterAndSink(LONG outRate);
};

// The rendered audio pin, found as the transcoder finds it.
kvo::ComPtr<IPin> FindRenderedAudioPin(IGraphBuilder* graph);
kvo::ComPtr<IPin> GetFilterPin(IBaseFilter* filter, bool wantInput);
kvo::ComPtr<IPin> FindPin(IBaseFilter* filter, const char16_t* name);
std::vector<kvo::ComPtr<IBaseFilter>> GraphFilters(IGraphBuilder* graph);

// Threads of this process (entries of /proc/self/task).

}  // namespace kvo::test
