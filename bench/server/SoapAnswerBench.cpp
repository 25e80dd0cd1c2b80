// What music_serve_bench's SOAP calls cost inside serve, without the HTTP
// around them: the call read, the ContentDirectory's answer from a warm
// index of 2,000 tagged files in 20 albums, and the answer's envelope
// written. Browse of a 100-track album, of all 2,000, and Search over them;
// the two Browses also as the first of their tracks, nothing kept.
#include <benchmark/benchmark.h>

#include <optional>

#include "LibraryFiles.h"
#include "MusicDirectory.h"
#include "MusicLibrary.h"
#include "Soap.h"
#include "support/ToneEncoder.h"

namespace {

namespace fs = std::filesystem;
using namespace kvo::host::upnp;
using kvo::test::TempDir;

struct Warm {
    TempDir dir;
    std::unique_ptr<kvo::library::MusicLibrary> library;
    std::string album;
    Warm() {
        kvo::test::ToneSpec tone;
        tone.durationMs = 2000;
        const kvo::test::Bytes audio = kvo::test::EncodeMp3(tone);
        for (kvo::test::TrackSpec& spec : kvo::test::AlbumLibrary(2000, 100, true)) {
            spec.audio = &audio;
            kvo::test::WriteTrack(dir.path() / "music", spec);
        }
        library = std::make_unique<kvo::library::MusicLibrary>(dir.path() / "music", dir.path() / "state",
                                                               kvo::test::LibraryServer::Get().client());
        library->Refresh();
        const auto albums = library->index().Albums({0, 1});
        album = MusicDirectory::ObjectId({kvo::library::ContainerKind::Album, albums.items.at(0).id});
    }
};

Warm& Library() {
    static Warm warm;
    return warm;
}

std::string Envelope(const std::string& action, const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
                       " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
    return body + "</u:" + action + "></s:Body></s:Envelope>";
}

// first: each call to a directory that has written none of the tracks before
// (as the first call after a change of the index); otherwise, to one that
// keeps the res it wrote, as serve's does.
void Answer(benchmark::State& state, const std::string& action, const std::string& body, bool first = false) {
    Warm& warm = Library();
    std::optional<MusicDirectory> directory;
    size_t bytes = 0;
    for (auto _ : state) {
        if (first || !directory) directory.emplace(warm.library->index(), "music");
        const SoapCall call = ReadSoapCall(body, ContentDirectoryTable(), action);
        const std::string answer = directory->AnswerText(call, "http://127.0.0.1:8200");
        bytes = answer.size();
        benchmark::DoNotOptimize(answer.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

std::string BrowseBody(const std::string& id, const std::string& count) {
    return Envelope("Browse", {{"ObjectID", id},
                               {"BrowseFlag", "BrowseDirectChildren"},
                               {"Filter", "*"},
                               {"StartingIndex", "0"},
                               {"RequestedCount", count},
                               {"SortCriteria", ""}});
}

void BrowseAlbum(benchmark::State& state) { Answer(state, "Browse", BrowseBody(Library().album, "100")); }
void BrowseAll(benchmark::State& state) { Answer(state, "Browse", BrowseBody("all", "0")); }
void BrowseAlbumFirst(benchmark::State& state) { Answer(state, "Browse", BrowseBody(Library().album, "100"), true); }
void BrowseAllFirst(benchmark::State& state) { Answer(state, "Browse", BrowseBody("all", "0"), true); }
void SearchAll(benchmark::State& state) {
    Answer(state, "Search",
           Envelope("Search", {{"ContainerID", "0"},
                               {"SearchCriteria", "upnp:class derivedfrom &quot;object.item.audioItem&quot; and dc:title contains &quot;Song&quot;"},
                               {"Filter", "*"},
                               {"StartingIndex", "0"},
                               {"RequestedCount", "0"},
                               {"SortCriteria", "+dc:title"}}));
}

BENCHMARK(BrowseAlbum)->Unit(benchmark::kMillisecond);
BENCHMARK(BrowseAll)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BrowseAlbumFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BrowseAllFirst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
