/*
 * Builds and drives the filter graph from which the tests read PCM. Both build methods start from
 * a new graph, let ConnectDecoder chain source, splitter and decoder and render the result, then
 * let InsertWaveFitterAndSink take the renderer's feed over to the sink. Graph, control, events
 * and seeking are interfaces of one graph object, while sink belongs to the last filter and is set
 * only near the end of a build. A caller therefore needs a successful build before Start, and a
 * running graph before ReadAll. Failures travel back as HRESULTs, or as null pointers from the pin
 * helpers.
 */
#include "GraphHarness.h"

#include <dirent.h>

#include <mutex>
#include <win/kernel.h>
#include "support/TestFiles.h"

namespace kvo::test {

constexpr DWORD kClassContext = 0x17;

std::filesystem::path BinDir() { return std::filesystem::path(KVO_BIN_DIR); }

// Must run before the file source or the sink is created by class ID. A module that does not load
// is skipped without a report, and call_once does not try again, so the failure shows up later in
// CoCreateInstance.
void RegisterFilterModules() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"KvoFileSource.ax", "DlnaSrc.ax"}) {
            const std::u16string path = WidePath(BinDir() / name);
            HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (!module) continue;
            if (auto reg = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(module, "DllRegisterServer"))) reg();
            // Registration leaves its entries in the registry, so the module need not stay loaded
            // afterwards.
            FreeLibrary(module);
        }
    });
}

// Bypasses the registry: the module's own DllGetClassObject supplies the factory. This is why the
// wave fitter is not in the list of RegisterFilterModules.
HRESULT CreateWaveFitter(kvo::ComPtr<IBaseFilter>& filter) {
    // Loaded once for the test process, as the loader's table keeps it.
    static HMODULE module = [] {
        const std::u16string path = WidePath(BinDir() / "DorskWaveFitterFilter.ax");
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }();
    // The static keeps a failed load too, so after one failure every later call ends here without
    // another attempt.
    if (!module) return E_FAIL;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!get) return E_FAIL;
    kvo::ComPtr<IClassFactory> factory;
    HRESULT hr = get(CLSID_WaveFitterFilter, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, filter.put_void());
}

// The result code is dropped. Callers see a null pointer for a missing pin and choose their own
// error.
kvo::ComPtr<IPin> FindPin(IBaseFilter* filter, const char16_t* name) {
    kvo::ComPtr<IPin> pin;
    filter->FindPin(name, pin.put());
    return pin;
}

// Returns a snapshot in which each entry holds its own reference, so callers may go on to change
// the graph. An empty result can also mean that the enumerator was not available.
std::vector<kvo::ComPtr<IBaseFilter>> GraphFilters(IGraphBuilder* graph) {
    std::vector<kvo::ComPtr<IBaseFilter>> out;
    kvo::ComPtr<IEnumFilters> e;
    if (FAILED(graph->EnumFilters(e.put()))) return out;
    e->Reset();
    for (;;) {
        kvo::ComPtr<IBaseFilter> f;
        // The end of the list is reported as S_FALSE, which is a success code, so a FAILED test
        // would never leave the loop.
        if (e->Next(1, f.put(), nullptr) != S_OK) break;
        out.push_back(std::move(f));
    }
    return out;
}

// Searches by pin name because the renderer is added by Render, which does not hand the filter
// back. Filters without such a pin are passed over, and null means that nothing was rendered to
// audio.
kvo::ComPtr<IPin> FindRenderedAudioPin(IGraphBuilder* graph) {
    for (auto& f : GraphFilters(graph)) {
        kvo::ComPtr<IPin> pin;
        if (FAILED(f->FindPin(u"Audio Input pin (rendered)", pin.put()))) continue;
        kvo::ComPtr<IPin> asPin;
        if (SUCCEEDED(pin.as(asPin))) return asPin;
    }
    return {};
}

// Returns the first pin of the wanted direction, whether or not it is connected. It suits the wave
// fitter, whose pins are taken by direction and not by name.
kvo::ComPtr<IPin> GetFilterPin(IBaseFilter* filter, bool wantInput) {
    kvo::ComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(e.put()))) return {};
    for (;;) {
        kvo::ComPtr<IPin> pin;
        if (e->Next(1, pin.put(), nullptr) != S_OK) break;
        PIN_INFO info{};
        if (FAILED(pin->QueryPinInfo(&info))) continue;
        // QueryPinInfo adds a reference to the owning filter. It is dropped before the direction
        // test so that pins that do not match leak nothing either.
        if (info.pFilter) info.pFilter->Release();
        if (info.dir == (wantInput ? PINDIR_INPUT : PINDIR_OUTPUT)) return pin;
    }
    return {};
}

// Only failures return. Success codes such as VFW_S_DUPLICATE_NAME pass and are dropped, which
// lets the fallback add a second "Source". The expression is evaluated once, and the do-while
// makes the macro a single statement.
#define RETURN_IF_FAILED(expr)           \
    do {                                 \
        const HRESULT hr_ = (expr);      \
        if (FAILED(hr_)) return hr_;     \
    } while (0)

HRESULT PcmGraph::ConnectDecoder(IBaseFilter* source) {
    kvo::ComPtr<IPin> out = FindPin(source, u"Output");
    if (!out) return VFW_E_NOT_FOUND;
    kvo::ComPtr<IBaseFilter> splitter;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_MPEG1Splitter, nullptr, kClassContext, IID_IBaseFilter, splitter.put_void()));
    RETURN_IF_FAILED(graph->AddFilter(splitter.get(), u"MPEG-I Stream Splitter"));
    kvo::ComPtr<IPin> in = FindPin(splitter.get(), u"Input");
    if (!in) return VFW_E_NOT_FOUND;
    // This is where a container such as WAVE is refused on the system source path. The splitter is
    // already in the graph by then and stays there.
    RETURN_IF_FAILED(graph->Connect(out.get(), in.get()));
    // Can only be looked up after the Connect above, because the splitter shows this pin once its
    // input has been accepted.
    kvo::ComPtr<IPin> audio = FindPin(splitter.get(), u"Audio");
    if (!audio) return VFW_E_NOT_FOUND;
    kvo::ComPtr<IBaseFilter> acm;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_ACMWrapper, nullptr, kClassContext, IID_IBaseFilter, acm.put_void()));
    RETURN_IF_FAILED(graph->AddFilter(acm.get(), nullptr));
    kvo::ComPtr<IPin> acmIn = FindPin(acm.get(), u"In");
    if (!acmIn) return VFW_E_NOT_FOUND;
    RETURN_IF_FAILED(graph->Connect(audio.get(), acmIn.get()));
    kvo::ComPtr<IPin> acmOut = FindPin(acm.get(), u"Out");
    if (!acmOut) return VFW_E_NOT_FOUND;
    return graph->Render(acmOut.get());
}

HRESULT PcmGraph::InsertWaveFitterAndSink(LONG outRate) {
    kvo::ComPtr<IPin> rendererPin = FindRenderedAudioPin(graph.get());
    if (!rendererPin) return E_FAIL;
    kvo::ComPtr<IPin> upstream;
    // The peer has to be fetched while the pins are still joined, since after Disconnect it could
    // no longer be asked for.
    RETURN_IF_FAILED(rendererPin->ConnectedTo(upstream.put()));
    RETURN_IF_FAILED(graph->Disconnect(upstream.get()));
    // Whichever pin ends up feeding the sink: the decoder's output when outRate is 0, otherwise
    // the wave fitter's output.
    kvo::ComPtr<IPin> sinkFeed = upstream;
    if (outRate != 0) {
        kvo::ComPtr<IBaseFilter> fitter;
        RETURN_IF_FAILED(CreateWaveFitter(fitter));
        RETURN_IF_FAILED(graph->AddFilter(fitter.get(), nullptr));
        kvo::ComPtr<IWaveFitterFormat> format;
        RETURN_IF_FAILED(fitter.as(format));
        // The tests read the stream as int16_t samples in two interleaved channels, so 16 and 2
        // must stay in step with ReadAll and with their calls to Channel. Format and mode are both
        // set before the fitter is connected.
        RETURN_IF_FAILED(format->SetFormat(16, outRate, 2));
        kvo::ComPtr<IWaveFitterMode> mode;
        RETURN_IF_FAILED(fitter.as(mode));
        RETURN_IF_FAILED(mode->SetMode(2));
        kvo::ComPtr<IPin> fitterIn = GetFilterPin(fitter.get(), true);
        if (!fitterIn) return E_FAIL;
        RETURN_IF_FAILED(graph->Connect(upstream.get(), fitterIn.get()));
        sinkFeed = GetFilterPin(fitter.get(), false);
        if (!sinkFeed) return E_FAIL;
    }
    kvo::ComPtr<IBaseFilter> sinkFilter;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_DlnaSrc, nullptr, kClassContext, IID_IBaseFilter, sinkFilter.put_void()));
    // The member keeps the reader interface for ReadAll after the local filter pointer is gone.
    RETURN_IF_FAILED(sinkFilter.as(sink));
    kvo::ComPtr<IPin> sinkIn = FindPin(sinkFilter.get(), u"Input");
    if (!sinkIn) return VFW_E_NOT_FOUND;
    RETURN_IF_FAILED(graph->AddFilter(sinkFilter.get(), u"DlnaSrc"));
    return graph->Connect(sinkFeed.get(), sinkIn.get());
}

// Uses exactly the source asked for, with no fallback, so a test can tell the two apart. After a
// failure the members keep whatever was built until the next Release.
HRESULT PcmGraph::Build(const std::filesystem::path& file, SourceKind source, LONG outRate) {
    Release();
    RegisterFilterModules();
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, kClassContext, IID_IGraphBuilder, graph.put_void()));
    RETURN_IF_FAILED(graph.as(control));
    RETURN_IF_FAILED(graph.as(events));
    RETURN_IF_FAILED(graph.as(seeking));
    const std::u16string path = WidePath(file);
    if (source == SourceKind::System) {
        kvo::ComPtr<IBaseFilter> src;
        RETURN_IF_FAILED(graph->AddSourceFilter(path.c_str(), u"Source", src.put()));
        RETURN_IF_FAILED(ConnectDecoder(src.get()));
    } else {
        kvo::ComPtr<IBaseFilter> src;
        RETURN_IF_FAILED(CoCreateInstance(CLSID_KvoFileSourceFilter, nullptr, kClassContext, IID_IBaseFilter, src.put_void()));
        RETURN_IF_FAILED(graph->AddFilter(src.get(), u"Source"));
        kvo::ComPtr<IFileSourceFilter> fs;
        RETURN_IF_FAILED(src.as(fs));
        kvo::Bstr name(path);
        RETURN_IF_FAILED(fs->Load(name.get(), nullptr));
        if (!FindPin(src.get(), u"Output")) return VFW_E_NOT_FOUND;
        RETURN_IF_FAILED(ConnectDecoder(src.get()));
    }
    return InsertWaveFitterAndSink(outRate);
}

HRESULT PcmGraph::BuildLikeTranscoder(const std::filesystem::path& file, bool preferFileSource, LONG outRate) {
    Release();
    RegisterFilterModules();
    RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, kClassContext, IID_IGraphBuilder, graph.put_void()));
    RETURN_IF_FAILED(graph.as(control));
    RETURN_IF_FAILED(graph.as(events));
    RETURN_IF_FAILED(graph.as(seeking));
    const std::u16string path = WidePath(file);
    bool connected = false;
    if (!preferFileSource) {
        kvo::ComPtr<IBaseFilter> src;
        // The && keeps ConnectDecoder from running with a null source. Either failure only leads
        // to the fallback and its code is lost, so the caller sees the result of the second
        // attempt.
        connected = SUCCEEDED(graph->AddSourceFilter(path.c_str(), u"Source", src.put())) && SUCCEEDED(ConnectDecoder(src.get()));
    }
    if (!connected) {
        // Filters of the failed attempt stay in the graph.
        kvo::ComPtr<IBaseFilter> src;
        RETURN_IF_FAILED(CoCreateInstance(CLSID_KvoFileSourceFilter, nullptr, kClassContext, IID_IBaseFilter, src.put_void()));
        RETURN_IF_FAILED(graph->AddFilter(src.get(), u"Source"));
        kvo::ComPtr<IFileSourceFilter> fs;
        RETURN_IF_FAILED(src.as(fs));
        kvo::Bstr name(path);
        RETURN_IF_FAILED(fs->Load(name.get(), nullptr));
        if (!FindPin(src.get(), u"Output")) return VFW_E_NOT_FOUND;
        RETURN_IF_FAILED(ConnectDecoder(src.get()));
    }
    return InsertWaveFitterAndSink(outRate);
}

// The position is set before Run so that streaming begins there. Times are in units of 100 ns:
// 5000000 starts half a second into the file.
HRESULT PcmGraph::Start(REFERENCE_TIME start) {
    if (!seeking || !control) return E_FAIL;
    RETURN_IF_FAILED(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning));
    return control->Run();
}

HRESULT PcmGraph::Stop() { return control ? control->Stop() : E_FAIL; }

// Appends to pcm without clearing it and returns S_OK only after the end flag. A read that
// delivers nothing without that flag is simply repeated. With the default chunk, one read gives at
// most 65536 / 2 = 32768 values, or 16384 per channel.
HRESULT PcmGraph::ReadAll(std::vector<int16_t>& pcm, ULONG chunk) {
    std::vector<BYTE> buffer(chunk);
    for (;;) {
        ULONG delivered = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        HRESULT hr = sink->ReadData(buffer.data(), chunk, &delivered, &end);
        if (FAILED(hr)) return hr;
        // An odd byte count would split a sample and shift all that follow.
        if (delivered % 2 != 0) return E_INVALIDARG;
        const auto* s = reinterpret_cast<const int16_t*>(buffer.data());
        pcm.insert(pcm.end(), s, s + delivered / 2);
        // Tested after the insert, so data that arrives together with the end flag is kept.
        if (end == VARIANT_TRUE) return S_OK;
    }
}

LONGLONG PcmGraph::Duration() {
    LONGLONG d = -1;
    // A failing call may already have written to d, so it is set back to -1. Callers can treat any
    // value of 0 or below as no duration.
    if (seeking && FAILED(seeking->GetDuration(&d))) d = -1;
    return d;
}

// The first four pointers hold references to the same graph object, so it can go away only once
// all of them are reset.
void PcmGraph::Release() {
    graph.reset();
    control.reset();
    events.reset();
    seeking.reset();
    sink.reset();
}

}  // namespace kvo::test
