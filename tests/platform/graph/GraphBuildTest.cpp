// Building the PCM graph as the transcoder does: the names it finds pins and
// filters by, the streams the splitter takes, the fallback to the file
// source, and the graph manager's own building calls.
#include <gtest/gtest.h>

#include "GraphHarness.h"
#include "SignalAnalysis.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

// The class context argument of both creation helpers below. GraphHarness.cpp holds the same value
// in kClassContext for the graphs that PcmGraph builds.
constexpr DWORD kContext = 0x17;

// The 1000 Hz set here is what the fallback test later looks for as the spectral peak, so the two
// must change together.
Bytes Tone(int ms = 800) {
    ToneSpec tone;
    tone.durationMs = ms;
    tone.frequencyHz = 1000;
    return EncodeMp3(tone);
}

// EXPECT is used because gtest's ASSERT macros only compile in functions returning void. A failed
// creation is therefore recorded, but the test carries on with the pointer it gets.
kvo::ComPtr<IGraphBuilder> NewGraph() {
    kvo::ComPtr<IGraphBuilder> g;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, kContext, IID_IGraphBuilder, g.put_void()), S_OK);
    return g;
}

kvo::ComPtr<IBaseFilter> Create(const CLSID& clsid) {
    kvo::ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, kContext, IID_IBaseFilter, f.put_void()), S_OK);
    return f;
}

// QueryFilterInfo hands out the graph pointer with a reference added, so it is released here,
// otherwise each call would keep the graph alive. The result code is not looked at: with info
// zeroed beforehand, a call that fills in nothing gives an empty name.
std::u16string NameOf(IBaseFilter* f) {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    return info.achName;
}

TEST(GraphBuild, FiltersAndPinsCarryTheNamesTheTranscoderUses) {
    TempDir dir;
    const auto file = dir.Write("tone.mp3", Tone());
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    kvo::ComPtr<IBaseFilter> source, splitter, sink;
    ASSERT_EQ(g.graph->FindFilterByName(u"Source", source.put()), S_OK);
    ASSERT_EQ(g.graph->FindFilterByName(u"MPEG-I Stream Splitter", splitter.put()), S_OK);
    ASSERT_EQ(g.graph->FindFilterByName(u"DlnaSrc", sink.put()), S_OK);
    EXPECT_TRUE(FindPin(source.get(), u"Output"));
    EXPECT_TRUE(FindPin(splitter.get(), u"Input"));
    EXPECT_TRUE(FindPin(splitter.get(), u"Audio"));
    EXPECT_TRUE(FindPin(sink.get(), u"Input"));
    kvo::ComPtr<IPin> missing;
    // Asking for a pin the splitter lacks must give the not-found code and leave the caller's
    // pointer null, because the harness's FindPin drops the code and its callers test only the
    // pointer.
    EXPECT_EQ(splitter->FindPin(u"Video", missing.put()), VFW_E_NOT_FOUND);
    EXPECT_FALSE(missing);

    // Six filters: the renderer stays in the graph, its pin now fed by nothing.
    const auto filters = GraphFilters(g.graph.get());
    // The six are source, splitter, ACM wrapper and renderer from ConnectDecoder, then wave fitter
    // and sink from InsertWaveFitterAndSink.
    EXPECT_EQ(filters.size(), 6u);
    kvo::ComPtr<IPin> rendered = FindRenderedAudioPin(g.graph.get());
    ASSERT_TRUE(rendered);
    kvo::ComPtr<IBaseFilter> acm;
    // The wrapper is added to the graph with a null name, so it is recognised by its class ID
    // instead of by FindFilterByName.
    for (auto& f : filters) {
        CLSID clsid{};
        f->GetClassID(&clsid);
        if (clsid == CLSID_ACMWrapper) acm = f;
    }
    ASSERT_TRUE(acm);
    kvo::ComPtr<IPin> acmOut = FindPin(acm.get(), u"Out"), fed;
    // Render first joined this pin to the renderer. Finding the wave fitter at its other end
    // proves that the harness really moved the connection.
    ASSERT_EQ(acmOut->ConnectedTo(fed.put()), S_OK);
    PIN_INFO info{};
    ASSERT_EQ(fed->QueryPinInfo(&info), S_OK);
    // QueryPinInfo returns pFilter with a reference added. Attach takes that reference over
    // without adding another, so the smart pointer's release balances it.
    kvo::ComPtr<IBaseFilter> fitter = kvo::ComPtr<IBaseFilter>::Attach(info.pFilter);
    CLSID clsid{};
    fitter->GetClassID(&clsid);
    EXPECT_EQ(clsid, CLSID_WaveFitterFilter);
    EXPECT_EQ(info.dir, PINDIR_INPUT);
}

struct AcceptCase {
    const char* name;
    Bytes bytes;
    bool accepted;
};

// Connects a source and a splitter by hand for each input. The refused containers, RMP3 and WAVE,
// are the ones the fallback test below relies on to make its first attempt fail, while a leading
// ID3v2 tag must not count as junk.
TEST(GraphBuild, SplitterTakesOnlyAStreamThatStartsWithAFrame) {
    const Bytes mpeg = Tone();
    Bytes junkFirst = MpegFileBuilder().Junk(300).Build();
    junkFirst.insert(junkFirst.end(), mpeg.begin(), mpeg.end());
    Bytes tagged = MpegFileBuilder().Id3v2(900).Build();
    tagged.insert(tagged.end(), mpeg.begin(), mpeg.end());
    const AcceptCase cases[] = {
        {"frames", mpeg, true},
        {"id3v2 then frames", tagged, true},
        {"rmp3", WrapRmp3(mpeg), false},
        {"wave", WrapWave(mpeg), false},
        {"junk then frames", junkFirst, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.Write("in.mp3", c.bytes);
        auto graph = NewGraph();
        kvo::ComPtr<IBaseFilter> source;
        ASSERT_EQ(graph->AddSourceFilter(WidePath(file).c_str(), u"Source", source.put()), S_OK);
        auto splitter = Create(CLSID_MPEG1Splitter);
        ASSERT_EQ(graph->AddFilter(splitter.get(), u"MPEG-I Stream Splitter"), S_OK);
        // The pins returned by FindPin are temporaries that live until the end of this full
        // statement, so the raw pointers stay valid during Connect.
        const HRESULT hr = graph->Connect(FindPin(source.get(), u"Output").get(), FindPin(splitter.get(), u"Input").get());
        EXPECT_EQ(SUCCEEDED(hr), c.accepted) << std::hex << hr;
        // The output pin has to appear exactly when the input was accepted. ConnectDecoder depends
        // on this, since it looks for "Audio" only after its Connect has succeeded.
        EXPECT_EQ(static_cast<bool>(FindPin(splitter.get(), u"Audio")), c.accepted);
    }
}

// The system source attempt adds "Source" and a splitter, then fails to connect them. The second
// attempt asks for the same names, and the graph adds " 0001" to each, so both sets of names being
// present shows that the fallback was taken and nothing was removed.
TEST(GraphBuild, ContainersFallBackToTheFileSourceAndKeepTheFailedAttempt) {
    TempDir dir;
    const Bytes mpeg = Tone();
    for (const Bytes& bytes : {WrapRmp3(mpeg), WrapWave(mpeg)}) {
        const auto file = dir.Write("in.wav", bytes);
        PcmGraph g;
        ASSERT_EQ(g.BuildLikeTranscoder(file, false, 48000), S_OK);
        std::vector<std::u16string> names;
        for (auto& f : GraphFilters(g.graph.get())) names.push_back(NameOf(f.get()));
        EXPECT_NE(std::find(names.begin(), names.end(), u"Source"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), u"Source 0001"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), u"MPEG-I Stream Splitter 0001"), names.end());
        ASSERT_EQ(g.Start(0), S_OK);
        std::vector<int16_t> pcm;
        ASSERT_EQ(g.ReadAll(pcm), S_OK);
        // The names show only how the graph was built. The peak, within 3 Hz of the generated 1000
        // Hz, shows that the audio inside the container was decoded.
        EXPECT_NEAR(PeakFrequency(Channel(pcm, 2, 0), 48000), 1000, 3);
    }
}

TEST(GraphBuild, BothSourcesGiveTheSameStreamForAPlainFile) {
    TempDir dir;
    const Bytes mpeg = Tone();
    Bytes tagged = MpegFileBuilder().Id3v2(600).Build();
    tagged.insert(tagged.end(), mpeg.begin(), mpeg.end());
    // Wraps the already tagged bytes once more, so the second input has an ID3v2 tag in front and
    // an ID3v1 tag behind the frames.
    tagged = MpegFileBuilder().Append(tagged).Id3v1().Build();
    for (const Bytes& bytes : {mpeg, tagged}) {
        const auto file = dir.Write("in.mp3", bytes);
        std::vector<int16_t> viaSystem, viaFileSource;
        PcmGraph g;
        ASSERT_EQ(g.Build(file, SourceKind::System, 44100), S_OK);
        ASSERT_EQ(g.Start(0), S_OK);
        ASSERT_EQ(g.ReadAll(viaSystem), S_OK);
        // The same PcmGraph is built again. Build begins with Release, so nothing of the first
        // graph is carried over.
        ASSERT_EQ(g.Build(file, SourceKind::FileSource, 44100), S_OK);
        ASSERT_EQ(g.Start(0), S_OK);
        ASSERT_EQ(g.ReadAll(viaFileSource), S_OK);
        // Two empty streams would also compare equal, so one of them is checked for content first.
        EXPECT_FALSE(viaSystem.empty());
        EXPECT_EQ(viaSystem, viaFileSource);
    }
}

TEST(GraphBuild, AddFilterNamesAndRefusals) {
    auto graph = NewGraph();
    auto a = Create(CLSID_ACMWrapper), b = Create(CLSID_ACMWrapper), c = Create(CLSID_ACMWrapper);
    EXPECT_EQ(graph->AddFilter(a.get(), u"Decoder"), S_OK);
    // A name already taken is a success with a changed name, whereas adding a filter that is
    // already in the graph is an error even under a new name. The two codes differ only in S and
    // E.
    EXPECT_EQ(graph->AddFilter(b.get(), u"Decoder"), VFW_S_DUPLICATE_NAME);
    EXPECT_EQ(NameOf(b.get()), u"Decoder 0001");
    EXPECT_EQ(graph->AddFilter(c.get(), nullptr), S_OK);
    EXPECT_EQ(graph->AddFilter(a.get(), u"Again"), VFW_E_DUPLICATE_NAME);
    EXPECT_EQ(graph->AddFilter(nullptr, u"x"), E_POINTER);
    // Only a, b and c count: the repeated and the null filter must have added nothing.
    EXPECT_EQ(GraphFilters(graph.get()).size(), 3u);
    EXPECT_EQ(graph->RemoveFilter(b.get()), S_OK);
    EXPECT_EQ(graph->RemoveFilter(b.get()), VFW_E_NOT_FOUND);
    FILTER_INFO info{};
    ASSERT_EQ(b->QueryFilterInfo(&info), S_OK);
    // A removed filter must no longer point to its graph. As the pointer is null, there is no
    // reference to release here.
    EXPECT_EQ(info.pGraph, nullptr);
}

// The directory exists and only the file is missing, which gives the file-not-found code.
// RenderFileBuildsAPlayingGraph uses a missing directory and expects path-not-found instead.
TEST(GraphBuild, AddSourceFilterOnAMissingFileAddsNothing) {
    TempDir dir;
    auto graph = NewGraph();
    kvo::ComPtr<IBaseFilter> source;
    EXPECT_EQ(graph->AddSourceFilter(WidePath(dir.path() / "none.mp3").c_str(), u"Source", source.put()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(source);
    EXPECT_TRUE(GraphFilters(graph.get()).empty());
}

TEST(GraphBuild, ConnectInsertsTheSplitterAndDecoderWhereNeeded) {
    TempDir dir;
    const auto file = dir.Write("in.mp3", Tone());
    auto graph = NewGraph();
    kvo::ComPtr<IBaseFilter> source;
    ASSERT_EQ(graph->AddSourceFilter(WidePath(file).c_str(), u"Source", source.put()), S_OK);
    auto acm = Create(CLSID_ACMWrapper);
    ASSERT_EQ(graph->AddFilter(acm.get(), nullptr), S_OK);
    ASSERT_EQ(graph->Connect(FindPin(source.get(), u"Output").get(), FindPin(acm.get(), u"In").get()), S_OK);
    // Only the source and the ACM wrapper were added by hand, so the third filter is the splitter
    // that Connect inserted between them.
    EXPECT_EQ(GraphFilters(graph.get()).size(), 3u);
    // Render completes the chain with the default audio renderer.
    ASSERT_EQ(graph->Render(FindPin(acm.get(), u"Out").get()), S_OK);
    EXPECT_TRUE(FindRenderedAudioPin(graph.get()));
    EXPECT_EQ(graph->Render(FindPin(acm.get(), u"Out").get()), VFW_E_ALREADY_CONNECTED);
    // Directions are checked.
    EXPECT_EQ(graph->Connect(FindPin(acm.get(), u"In").get(), FindPin(acm.get(), u"Out").get()), VFW_E_INVALID_DIRECTION);
}

TEST(GraphBuild, RenderFileBuildsAPlayingGraph) {
    TempDir dir;
    const auto file = dir.Write("in.mp3", Tone());
    auto graph = NewGraph();
    ASSERT_EQ(graph->RenderFile(WidePath(file).c_str(), nullptr), S_OK);
    // Source, splitter, ACM wrapper and renderer, all added by the graph manager from the path
    // alone.
    EXPECT_EQ(GraphFilters(graph.get()).size(), 4u);
    kvo::ComPtr<IMediaControl> control;
    kvo::ComPtr<IMediaEventEx> events;
    ASSERT_EQ(graph.as(control), S_OK);
    ASSERT_EQ(graph.as(events), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    // The timeout is in milliseconds. Twenty seconds is far above the 800 ms tone, so it only
    // stops a stuck graph from hanging the test run.
    ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(control->Stop(), S_OK);
    EXPECT_EQ(graph->RenderFile(u"/nonexistent/file.mp3", nullptr), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST(GraphBuild, StructureCannotChangeWhileRunning) {
    TempDir dir;
    const auto file = dir.Write("in.mp3", Tone(3000));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);
    ASSERT_EQ(g.Start(0), S_OK);
    auto extra = Create(CLSID_ACMWrapper);
    // The same filter is offered again after Stop and accepted there, so the refusal here comes
    // from the running state and not from the filter.
    EXPECT_EQ(g.graph->AddFilter(extra.get(), nullptr), VFW_E_NOT_STOPPED);
    kvo::ComPtr<IBaseFilter> splitter;
    ASSERT_EQ(g.graph->FindFilterByName(u"MPEG-I Stream Splitter", splitter.put()), S_OK);
    EXPECT_EQ(g.graph->Disconnect(FindPin(splitter.get(), u"Audio").get()), VFW_E_NOT_STOPPED);
    // Starts at a value that is none of the filter states, so a GetState that succeeded without
    // writing would be noticed.
    OAFilterState state = -1;
    EXPECT_EQ(g.control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    ASSERT_EQ(g.Stop(), S_OK);
    EXPECT_EQ(g.graph->AddFilter(extra.get(), nullptr), S_OK);
}

}  // namespace
}  // namespace kvo::test
