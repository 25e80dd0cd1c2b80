// The PCM media graph of one Start: source → MPEG-I Stream Splitter → ACM
// wrapper → wave fitter → DlnaSrc sink. It is built into the builder's own
// locals and handed over only when complete, so that a session publishes a
// whole graph or none.
#pragma once

#include <string>
#include <filters/Filters.h>
#include <win/comutil.h>
#include <win/dshow.h>

// A finished graph and the interfaces the session holds on it.
struct CPcmGraph {
    kvo::ComPtr<IGraphBuilder> graph;
    kvo::ComPtr<IMediaControl> control;
    kvo::ComPtr<IMediaEventEx> events;
    kvo::ComPtr<IMediaSeeking> seeking;
    kvo::ComPtr<IDlnaSrcReader> sink;
};

class CPcmGraphBuilder {
public:
    // Module that holds the wave-fitter filter, beside this server's own file.
    static constexpr const char16_t* kWaveFitterModule = u"DorskWaveFitterFilter.ax";

    // The graph manager and its control, event and seeking interfaces; every
    // failure raises its HRESULT.
    CPcmGraphBuilder();

    // The source for the file and the decoder behind it, rendered. The
    // system's own source is tried first unless useFileSource; whatever that
    // attempt raises sends the build to the file source filter, on the same
    // graph (the filters the attempt added stay in it).
    void AddSourceAndDecoder(const std::u16string& path, bool useFileSource);
    // The graph's duration in 100 ns units.
    LONGLONG Duration();
    // The audio renderer's input disconnected, the wave fitter set to the
    // output format and the sink connected behind it.
    void InsertWaveFitterAndSink(LONG bitsPerSample, LONG sampleRate, LONG channels);
    // The complete graph; the builder holds nothing afterwards.
    CPcmGraph Finish();

private:
    void ConnectDecoder(IBaseFilter* source);
    kvo::ComPtr<IPin> FindRenderedAudioPin();
    static kvo::ComPtr<IPin> GetFilterPin(IBaseFilter* filter, bool wantInput);

    CPcmGraph m_graph;
};
