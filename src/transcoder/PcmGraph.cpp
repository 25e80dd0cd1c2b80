/*
 * Builds a DirectShow playback graph step by step on one graph manager held in m_graph, then turns
 * it into a graph that ends in a readable sink. The constructor makes the manager,
 * AddSourceAndDecoder lays the chain up to a rendered audio output, and InsertWaveFitterAndSink
 * cuts that output open and leads it through the fitter into the sink. The insertion looks for the
 * renderer that the decoder step brought in, so it has to run after it. Finish comes last, because
 * it empties m_graph.
 */
#include "transcoder/PcmGraph.h"

#include <utility>
#include <win/winerror.h>

#include "transcoder/FilterModules.h"

using kvo::ComPtr;

namespace {

// Throws the bare HRESULT, while _com_issue_error raises a _com_error; a caller that catches by
// type has to handle both.
[[noreturn]] void Fail(HRESULT hr) { throw HRESULT(hr); }

// Success with an empty pointer counts as a failure too, so callers use the result without a null
// check. FindPin and Query below keep the same rule.
ComPtr<IBaseFilter> CreateFilter(REFCLSID clsid) {
    ComPtr<IBaseFilter> filter;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, filter.put_void());
    if (FAILED(hr)) _com_issue_error(hr);
    if (!filter) _com_issue_error(E_POINTER);
    return filter;
}

ComPtr<IPin> FindPin(IBaseFilter* filter, LPCWSTR name) {
    ComPtr<IPin> pin;
    ComCheck(filter->FindPin(name, pin.put()), filter);
    if (!pin) _com_issue_error(VFW_E_NOT_FOUND);
    return pin;
}

template <class Q, class I>
ComPtr<Q> Query(I* object) {
    ComPtr<Q> q;
    ComCheck(object->QueryInterface(uuidof<Q>(), q.put_void()), object);
    if (!q) _com_issue_error(E_NOINTERFACE);
    return q;
}

}  // namespace

CPcmGraphBuilder::CPcmGraphBuilder() {
    const HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, m_graph.graph.put_void());
    if (FAILED(hr)) _com_issue_error(hr);
    if (!m_graph.graph) _com_issue_error(E_POINTER);
    m_graph.control = Query<IMediaControl>(m_graph.graph.get());
    m_graph.events = Query<IMediaEventEx>(m_graph.graph.get());
    m_graph.seeking = Query<IMediaSeeking>(m_graph.graph.get());
}

void CPcmGraphBuilder::AddSourceAndDecoder(const std::u16string& path, bool useFileSource) {
    IGraphBuilder* graph = m_graph.graph.get();
    if (!useFileSource) {
        // Only a first attempt: whatever it raises is dropped, and the file
        // source filter is tried instead.
        try {
            ComPtr<IBaseFilter> source;
            ComCheck(graph->AddSourceFilter(path.c_str(), u"Source", source.put()), graph);
            if (!source) _com_issue_error(E_POINTER);
            ConnectDecoder(source.get());
            // Leaves before the fallback below; reached when the whole chain, not just the source,
            // was connected and rendered.
            return;
        } catch (...) {
        }
    }
    ComPtr<IBaseFilter> source = CreateFilter(CLSID_KvoFileSourceFilter);
    ComCheck(graph->AddFilter(source.get(), u"Source"), graph);
    ComPtr<IFileSourceFilter> fileSource = Query<IFileSourceFilter>(source.get());
    const kvo::Bstr fileName(std::u16string_view{path});
    if (!fileName.get()) _com_issue_error(E_OUTOFMEMORY);
    ComCheck(fileSource->Load(fileName.get(), nullptr), fileSource.get());
    // The returned pin is dropped: the call serves as a check that throws when the loaded source
    // has no such pin. ConnectDecoder looks the pin up again for itself.
    FindPin(source.get(), u"Output");
    ConnectDecoder(source.get());
}

// The answer comes in the seeking interface's current time format. No code here sets one, so the
// graph's default, reference time, applies.
LONGLONG CPcmGraphBuilder::Duration() {
    LONGLONG duration = 0;
    ComCheck(m_graph.seeking->GetDuration(&duration), m_graph.seeking.get());
    return duration;
}

// Works from the source towards the output. Each filter joins the graph before its pins are
// connected, as the graph manager connects only pins of filters it holds.
void CPcmGraphBuilder::ConnectDecoder(IBaseFilter* source) {
    if (!source) Fail(E_FAIL);
    IGraphBuilder* graph = m_graph.graph.get();

    ComPtr<IPin> sourceOut = FindPin(source, u"Output");

    ComPtr<IBaseFilter> splitter = CreateFilter(CLSID_MPEG1Splitter);
    ComCheck(graph->AddFilter(splitter.get(), u"MPEG-I Stream Splitter"), graph);
    ComPtr<IPin> splitterIn = FindPin(splitter.get(), u"Input");
    ComCheck(graph->Connect(sourceOut.get(), splitterIn.get()), graph);
    // Looked up only after the input is connected, because the splitter makes its output pins from
    // the stream it finds there.
    ComPtr<IPin> splitterAudio = FindPin(splitter.get(), u"Audio");

    ComPtr<IBaseFilter> decoder = CreateFilter(CLSID_ACMWrapper);
    ComCheck(graph->AddFilter(decoder.get(), nullptr), graph);
    ComPtr<IPin> decoderIn = FindPin(decoder.get(), u"In");
    ComCheck(graph->Connect(splitterAudio.get(), decoderIn.get()), graph);

    ComPtr<IPin> decoderOut = FindPin(decoder.get(), u"Out");
    // Render lets the graph manager choose and add whatever plays the decoder's output;
    // FindRenderedAudioPin later searches for the renderer added here.
    ComCheck(graph->Render(decoderOut.get()), graph);
}

// Returns the first pin found under the renderer's pin id. A failure gives null instead of an
// exception, and InsertWaveFitterAndSink turns that into E_FAIL.
ComPtr<IPin> CPcmGraphBuilder::FindRenderedAudioPin() {
    ComPtr<IEnumFilters> filters;
    if (FAILED(m_graph.graph->EnumFilters(filters.put())) || !filters) return nullptr;
    if (FAILED(filters->Reset())) return nullptr;
    for (;;) {
        ComPtr<IBaseFilter> filter;
        ULONG fetched = 0;
        // S_FALSE marks the end of the list, so a SUCCEEDED test would not stop the loop; an error
        // ends the search as well.
        if (filters->Next(1, filter.put(), &fetched) != S_OK) break;
        if (!filter) continue;
        ComPtr<IPin> pin;
        if (FAILED(filter->FindPin(u"Audio Input pin (rendered)", pin.put())) || !pin) continue;
        ComPtr<IPin> rendered;
        if (SUCCEEDED(pin->QueryInterface(IID_IPin, rendered.put_void())) && rendered) return rendered;
    }
    return nullptr;
}

// Finds a pin by direction, for a filter whose pin ids are not relied on. The first match wins,
// and having none throws E_FAIL.
ComPtr<IPin> CPcmGraphBuilder::GetFilterPin(IBaseFilter* filter, bool wantInput) {
    ComPtr<IEnumPins> pins;
    ComCheck(filter->EnumPins(pins.put()), filter);
    if (!pins) Fail(E_FAIL);
    const PIN_DIRECTION wanted = wantInput ? PINDIR_INPUT : PINDIR_OUTPUT;
    for (;;) {
        ComPtr<IPin> pin;
        ULONG fetched = 0;
        if (pins->Next(1, pin.put(), &fetched) != S_OK) break;
        if (!pin) continue;
        PIN_INFO info{};
        if (FAILED(pin->QueryPinInfo(&info))) continue;
        // QueryPinInfo adds a reference to the owning filter; without this release each visited
        // pin would keep the filter alive.
        if (info.pFilter) info.pFilter->Release();
        if (info.dir == wanted) return pin;
    }
    Fail(E_FAIL);
}

void CPcmGraphBuilder::InsertWaveFitterAndSink(LONG bitsPerSample, LONG sampleRate, LONG channels) {
    IGraphBuilder* graph = m_graph.graph.get();

    ComPtr<IPin> rendererPin = FindRenderedAudioPin();
    if (!rendererPin) Fail(E_FAIL);
    ComPtr<IPin> upstream;
    // Has to be asked before the disconnection: afterwards the renderer's pin can no longer be
    // relied on to lead to the pin that feeds it.
    ComCheck(rendererPin->ConnectedTo(upstream.put()), rendererPin.get());
    if (!upstream) _com_issue_error(VFW_E_NOT_CONNECTED);
    ComCheck(graph->Disconnect(upstream.get()), graph);

    ComPtr<IBaseFilter> fitter;
    const HRESULT hr = LoadFilterFromModuleDirectory(ThisServerModule(), kWaveFitterModule, CLSID_WaveFitterFilter, nullptr,
                                                     IID_IBaseFilter, fitter.put_void());
    if (FAILED(hr)) Fail(hr);
    if (!fitter) Fail(E_FAIL);
    ComCheck(graph->AddFilter(fitter.get(), nullptr), graph);

    ComPtr<IWaveFitterFormat> format = Query<IWaveFitterFormat>(fitter.get());
    // Format and mode are set before either pin is connected, so both are in place when Connect
    // negotiates the media types.
    ComCheck(format->SetFormat(bitsPerSample, sampleRate, channels), format.get());
    ComPtr<IWaveFitterMode> mode = Query<IWaveFitterMode>(fitter.get());
    ComCheck(mode->SetMode(2), mode.get());

    ComPtr<IPin> fitterIn = GetFilterPin(fitter.get(), true);
    ComCheck(graph->Connect(upstream.get(), fitterIn.get()), graph);
    ComPtr<IPin> fitterOut = GetFilterPin(fitter.get(), false);

    ComPtr<IBaseFilter> sink = CreateFilter(CLSID_DlnaSrc);
    m_graph.sink = Query<IDlnaSrcReader>(sink.get());
    ComPtr<IPin> sinkIn = FindPin(sink.get(), u"Input");
    ComCheck(graph->AddFilter(sink.get(), u"DlnaSrc"), graph);
    ComCheck(graph->Connect(fitterOut.get(), sinkIn.get()), graph);
}

// Duration and the build steps must not be called after this, since they go through the pointers
// emptied here.
CPcmGraph CPcmGraphBuilder::Finish() { return std::exchange(m_graph, CPcmGraph{}); }
