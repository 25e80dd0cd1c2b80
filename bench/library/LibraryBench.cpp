// The music library on generated libraries of tagged 3 s MP3 files, 100 to an
// album folder with one cover per album, analysed through the server's real
// classes: cold analysis (files per second and its scale with threads), a
// warm start, Browse in pages and in one call, Search, and the memory a
// process holds with 100,000 indexed tracks (measured in a process of its
// own, so that nothing of the benchmark's own counts).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "LibraryFiles.h"
#include "MusicLibrary.h"
#include "support/ToneEncoder.h"

// Measures the music library from first analysis to queries. Library writes the tracks of a given
// size once, Warm builds an index over them once, and the benchmarks share both through static
// maps, so the setup stays outside the timed loops. The memory benchmark prepares its own index,
// starts this same program again with a special argument and reads three numbers from its standard
// output. main looks for that argument first and then acts as the child instead of running
// benchmarks.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kvo::library;
using kvo::test::TempDir;

const kvo::test::Bytes& ThreeSeconds() {
    static const kvo::test::Bytes audio = [] {
        kvo::test::ToneSpec t;
        t.durationMs = 3000;
        return kvo::test::EncodeMp3(t);
    }();
    return audio;
}

// A generated library of count files, made once per size.
struct Generated {
    TempDir dir;
    fs::path music;
    explicit Generated(size_t count) : music(dir.path() / "music") {
        for (kvo::test::TrackSpec& spec : kvo::test::AlbumLibrary(count, 100, true)) {
            // Each spec points at the one shared encoding, whose static lifetime keeps the pointer
            // valid while the track is written.
            spec.audio = &ThreeSeconds();
            kvo::test::WriteTrack(music, spec);
        }
    }
};

Generated& Library(size_t count) {
    // The map owns each library through a pointer, so a returned reference stays valid when other
    // sizes are added. A slot is filled only once its constructor has finished.
    static std::map<size_t, std::unique_ptr<Generated>> made;
    auto& slot = made[count];
    if (!slot) slot = std::make_unique<Generated>(count);
    return *slot;
}

// A warm index beside a generated library, made once per size.
struct Indexed {
    // Declared before the library so that it is destroyed after it: the library closes before its
    // state folder object goes.
    TempDir state;
    std::unique_ptr<MusicLibrary> library;
    explicit Indexed(size_t count) {
        library = std::make_unique<MusicLibrary>(Library(count).music, state.path(), kvo::test::LibraryServer::Get().client());
        library->Refresh();
    }
};

Indexed& Warm(size_t count) {
    static std::map<size_t, std::unique_ptr<Indexed>> made;
    auto& slot = made[count];
    if (!slot) slot = std::make_unique<Indexed>(count);
    return *slot;
}

double CpuSeconds() {
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Files per second at one thread, by library size: what the runs at more
// threads are compared with (the one-thread run of a size comes first).
std::map<size_t, double>& OneThreadRate() {
    static std::map<size_t, double> rates;
    return rates;
}

// Files per second, the process's CPU time per file and the cores it kept
// busy; at more than one thread, the rate over one thread's beside the
// target of 0.8 x threads x one thread's rate.
void ColdAnalysis(benchmark::State& state) {
    const size_t files = static_cast<size_t>(state.range(0));
    Generated& generated = Library(files);
    // Registered and loaded before the clock runs.
    const kvo::host::ServerClient& server = kvo::test::LibraryServer::Get().client();
    LibraryOptions options;
    options.threads = static_cast<unsigned>(state.range(1));
    size_t analysed = 0;
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        TempDir fresh;
        const double cpuBefore = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        MusicLibrary library(generated.music, fresh.path(), server, options);
        analysed = library.Refresh().analysed.size();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += CpuSeconds() - cpuBefore;
    }
    if (analysed != files) state.SkipWithError("not every file was analysed");
    const double analyses = static_cast<double>(files * state.iterations());
    const double rate = analyses / wall;
    state.counters["files/s"] = rate;
    state.counters["CPU us/file"] = cpu / analyses * 1e6;
    state.counters["cores"] = cpu / wall;
    if (options.threads == 1) {
        OneThreadRate()[files] = rate;
    } else if (auto one = OneThreadRate().find(files); one != OneThreadRate().end()) {
        const double ratio = rate / one->second;
        const double target = 0.8 * options.threads;
        state.counters["x 1 thread"] = ratio;
        char label[64];
        std::snprintf(label, sizeof label, "target %.1fx: %s", target, ratio >= target ? "met" : "MISSED");
        state.SetLabel(label);
    }
}

// The writer alone: the analyses of a generated library, made once, written
// into a new index in batches of 512 as a cold refresh writes them. Beside
// the workers the writer is what the end of a cold refresh waits for.
void IndexWrite(benchmark::State& state) {
    const size_t files = static_cast<size_t>(state.range(0));
    static std::map<size_t, std::vector<FileAnalysis>> made;
    std::vector<FileAnalysis>& analyses = made[files];
    if (analyses.empty()) {
        const fs::path music = Library(files).music;
        ThumbnailCache thumbnails;
        for (const auto& entry : fs::recursive_directory_iterator(music)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), music).string();
            analyses.push_back(AnalyseFile(kvo::test::LibraryServer::Get().client(), music, relative, FileStamp{1, 1}, &thumbnails));
        }
    }
    constexpr size_t kBatch = 512;
    for (auto _ : state) {
        state.PauseTiming();
        {
            TempDir fresh;
            LibraryIndex index(fresh.path());
            std::vector<FileAnalysis> batch;
            state.ResumeTiming();
            for (size_t at = 0; at < analyses.size(); at += kBatch) {
                batch.assign(analyses.begin() + static_cast<ptrdiff_t>(at), analyses.begin() + static_cast<ptrdiff_t>(std::min(analyses.size(), at + kBatch)));
                index.Apply(batch, {});
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["per file"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void WarmStart(benchmark::State& state) {
    const size_t files = static_cast<size_t>(state.range(0));
    Indexed& indexed = Warm(files);
    const fs::path stateDir = indexed.state.path();
    const fs::path music = Library(files).music;
    size_t analysed = 0;
    for (auto _ : state) {
        // From nothing open to an index that matches the folder.
        MusicLibrary library(music, stateDir, kvo::test::LibraryServer::Get().client());
        analysed = library.Refresh().analysed.size();
        benchmark::DoNotOptimize(library.index().TrackCount());
    }
    // An analysed file means that the index did not match the folder, and the time would then
    // include analysis work.
    if (analysed != 0) state.SkipWithError("a warm start analysed files");
}

// Every page of 100 of the whole-library container, then of one folder, one call each.
void BrowsePages(benchmark::State& state) {
    LibraryIndex& index = Warm(static_cast<size_t>(state.range(0))).library->index();
    // A page of one item is enough to learn total, the size of the whole container.
    const int64_t total = index.Tracks({ContainerKind::AllTracks, 0}, {0, 1}).total;
    int64_t offset = 0;
    for (auto _ : state) {
        const Paged<TrackRecord> page = index.Tracks({ContainerKind::AllTracks, 0}, {offset, 100});
        benchmark::DoNotOptimize(page.items.data());
        // Returns to the start after the last page: with 10,000 tracks, 9,900 + 100 gives 0. This
        // needs a container that is not empty.
        offset = (offset + 100) % total;
    }
    state.counters["container"] = static_cast<double>(total);
}

void BrowseAlbum(benchmark::State& state) {
    LibraryIndex& index = Warm(static_cast<size_t>(state.range(0))).library->index();
    // Looked up before the loop, so that only the track query is timed; at throws if there is no
    // album.
    const int64_t album = index.Albums({0, 1}).items.at(0).id;
    for (auto _ : state) {
        const Paged<TrackRecord> page = index.Tracks({ContainerKind::Album, album}, {0, 100});
        benchmark::DoNotOptimize(page.items.data());
    }
}

void BrowseFolder(benchmark::State& state) {
    LibraryIndex& index = Warm(static_cast<size_t>(state.range(0))).library->index();
    // Goes from the root to an artist to an album by first children. Both must be folders, since
    // their folder member is dereferenced.
    const int64_t artist = index.FolderChildren(index.RootFolderId(), {0, 1}).items.at(0).folder->id;
    const int64_t album = index.FolderChildren(artist, {0, 1}).items.at(0).folder->id;
    for (auto _ : state) {
        const Paged<FolderChild> page = index.FolderChildren(album, {0, 100});
        benchmark::DoNotOptimize(page.items.data());
    }
}

void BrowseAllInOneCall(benchmark::State& state) {
    LibraryIndex& index = Warm(static_cast<size_t>(state.range(0))).library->index();
    size_t items = 0;
    for (auto _ : state) {
        const Paged<TrackRecord> all = index.Tracks({ContainerKind::AllTracks, 0}, {});
        items = all.items.size();
    }
    state.counters["items"] = static_cast<double>(items);
}

void SearchCriteria(benchmark::State& state, const char* criteria, const char* sort) {
    LibraryIndex& index = Warm(static_cast<size_t>(state.range(0))).library->index();
    int64_t found = 0;
    for (auto _ : state) {
        const Paged<TrackRecord> page = index.Search({ContainerKind::Root, 0}, criteria, sort, {0, 100});
        // total counts the matches in the container, not just the up to 100 records on this page.
        found = page.total;
    }
    state.counters["found"] = static_cast<double>(found);
}

void SearchTitle(benchmark::State& state) { SearchCriteria(state, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"song 1\"", "+dc:title"); }

void SearchArtist(benchmark::State& state) {
    // The parentheses matter because "and" binds tighter than "or" in UPnP search criteria;
    // without them the class test would apply to the artist alone.
    SearchCriteria(state, "upnp:class derivedfrom \"object.item.audioItem\" and (upnp:artist = \"Artist 3\" or upnp:album = \"Album 17\")", "");
}

// 100,000 indexed tracks: empty files whose stamps the index holds, so that
// the child process's warm start finds them all unchanged.
void ResidentFor100000Tracks(benchmark::State& state) {
    constexpr size_t kTracks = 100000;
    TempDir dir;
    const fs::path music = dir.path() / "music";
    const fs::path stateDir = dir.path() / "state";
    {
        // The enclosing block closes this index before the child process opens the same state
        // folder.
        LibraryIndex index(stateDir);
        std::vector<FileAnalysis> batch;
        for (size_t i = 0; i < kTracks; ++i) {
            // 100 tracks to an album and 10 albums to an artist: i = 12345 gives album 123, the
            // path "Artist 12/Album 123/12345.mp3", genre 3 and track 46.
            const size_t album = i / 100;
            const std::string relative = "Artist " + std::to_string(album / 10) + "/Album " + std::to_string(album) + "/" + std::to_string(i) + ".mp3";
            fs::create_directories((music / relative).parent_path());
            // The temporary stream closes at the end of this statement, so stat below sees the
            // final size of 1 byte and the final modification time.
            std::ofstream(music / relative).put('x');
            FileAnalysis a;
            a.relative = relative;
            struct stat st {};
            stat((music / relative).c_str(), &st);
            // Size, then modification time in nanoseconds. It has to equal what the child finds
            // for the file, or the child would analyse it and give up.
            a.stamp = {1, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
            ProfileRecord p;
            p.facts = {"MP3", "audio/mpeg", false, true, true};
            p.info = {{"duration", "00:00:03.000"}, {"size", "48000"}, {"nrAudioChannels", "2"}, {"bitrate", "16000"}, {"sampleFrequency", "44100"}};
            a.profiles = {p};
            a.tags.title = "Song " + std::to_string(i);
            a.tags.artist = "Artist " + std::to_string(album / 10);
            a.tags.album = "Album " + std::to_string(album);
            a.tags.genre = "Genre " + std::to_string(album % 20);
            a.tags.track = static_cast<int>(i % 100 + 1);
            batch.push_back(std::move(a));
            // Limits how many records are held here at once. 100,000 tracks make exactly 20
            // batches, so the Apply after the loop gets an empty one; it is needed when kTracks is
            // not a multiple of 5,000.
            if (batch.size() == 5000) {
                index.Apply(batch, {});
                batch.clear();
            }
        }
        index.Apply(batch, {});
    }
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // ResidentChild splits this at the first colon, so the music path must not contain one.
        const std::string arg = "--resident-child=" + music.string() + ":" + stateDir.string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Makes the pipe's write end the child's standard output, so that its printf line arrives
        // here.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
        pid_t child = 0;
        const int rc = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's own write end must be closed before reading, or read would never report the
        // end of the data.
        close(out[1]);
        std::string reply;
        char buffer[256];
        // Reading to the end before waitpid keeps the child from blocking on a full pipe.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        if (rc == 0) waitpid(child, &status, 0);
        double rss = 0, peak = 0, seconds = 0;
        // The exit status is not examined: a child that gives up prints no figures, and the three
        // missing numbers mark the failure.
        if (rc != 0 || std::sscanf(reply.c_str(), "%lf %lf %lf", &rss, &peak, &seconds) != 3) {
            state.SkipWithError(("the child failed: " + reply).c_str());
            return;
        }
        state.counters["resident MiB"] = rss / 1024;
        state.counters["peak MiB"] = peak / 1024;
        state.counters["warm start s"] = seconds;
    }
}

// Finds the line that starts with field. atol skips the blanks after it and stops at the unit, so
// "VmRSS: 1234 kB" gives 1234. Gives -1 when no line matches.
long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The child: a server process's warm start over the index, a Browse and a
// Search; prints resident and peak KiB and the warm start's seconds.
int ResidentChild(const std::string& folders) {
    const size_t colon = folders.find(':');
    // Obtained before the clock starts, so it is not part of the warm start's seconds.
    const kvo::host::ServerClient& server = kvo::test::LibraryServer::Get().client();
    const auto start = std::chrono::steady_clock::now();
    MusicLibrary library(folders.substr(0, colon), folders.substr(colon + 1), server);
    const RefreshReport report = library.Refresh();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Leaves without printing, which the parent reports as a failed child: the memory of an
    // analysing process is not the figure wanted.
    if (!report.analysed.empty()) return 1;
    library.index().Tracks({ContainerKind::AllTracks, 0}, {5000, 100});
    library.index().Search({ContainerKind::Root, 0}, "dc:title contains \"song 99\"", "-dc:title", {0, 100});
    // Sampled after both queries and with the library still open, so what they left in memory
    // counts too.
    std::printf("%ld %ld %.3f\n", StatusKib("VmRSS:"), StatusKib("VmHWM:"), seconds);
    return 0;
}

}  // namespace

BENCHMARK(ColdAnalysis)->ArgsProduct({{2000}, {1, 2, 4, 8, 15}})->ArgNames({"files", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
// Three refreshes each: at 15 threads one lasts a quarter of a second, and
// one hiccup of the machine was a tenth of a single run's rate.
BENCHMARK(ColdAnalysis)->ArgsProduct({{10000}, {1, 2, 4, 8, 15}})->ArgNames({"files", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(IndexWrite)->Arg(10000)->ArgName("files")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(WarmStart)->Arg(2000)->Arg(10000)->ArgName("files")->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BrowsePages)->Arg(10000)->ArgName("files")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BrowseAlbum)->Arg(2000)->ArgName("files")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BrowseFolder)->Arg(2000)->ArgName("files")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BrowseAllInOneCall)->Arg(2000)->ArgName("files")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SearchTitle)->Arg(2000)->Arg(10000)->ArgName("files")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SearchArtist)->Arg(2000)->Arg(10000)->ArgName("files")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ResidentFor100000Tracks)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    const char* kChild = "--resident-child=";
    // Checked before the benchmark library sees the arguments, since it would reject this one as
    // unrecognised. The parent passes exactly one argument, and the child's standard output must
    // begin with the three numbers.
    if (argc == 2 && std::strncmp(argv[1], kChild, std::strlen(kChild)) == 0) return ResidentChild(argv[1] + std::strlen(kChild));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
