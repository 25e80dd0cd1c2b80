// "kvohost serve" over a generated library of 2,000 tagged 2-4 s MP3 files
// in 20 album folders, as a control point meets it through SOAP: how soon a
// cold start is browsable and fully indexed, how soon a warm restart is
// back, Browse of a 100-item container (median of 20), Browse of all 2,000
// in one call, Search over the 2,000 (a page of 100, as control points ask,
// and all of them in one answer), and the server's resident memory; each
// printed beside its target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "LibraryFiles.h"
#include "UpnpClient.h"
#include "support/Host.h"
#include "support/ToneEncoder.h"

namespace {

namespace fs = std::filesystem;
using namespace kvo::upnptest;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits up to 60 s for the line the server prints once it is up, takes the device document's URL
// from it, fetches that document and returns the control URL of its ContentDirectory. Empty if the
// line does not come or the fetch fails.
std::optional<Url> Directory(kvo::e2e::ServedFolder& server) {
    const auto m = server.process().WaitForOutput(std::regex(R"re(UPnP media server "[^"]*" \(uuid:[0-9a-f-]+\) at (http://\S+))re"),
                                                  std::chrono::seconds(60));
    if (!m) return std::nullopt;
    DeviceDocument device;
    std::string text;
    if (!FetchDevice((*m)[1], device, text)) return std::nullopt;
    return device.Control(kContentDirectory);
}

// Polls "all" until it holds at least count tracks; the time it took from start.
std::optional<double> WaitForTracks(const Url& cds, uint32_t count, Clock::time_point start) {
    // The 300 s run from start, not from this call, so the two waits after a cold start share one
    // limit.
    while (Seconds(Clock::now() - start) < 300) {
        // One item is enough to ask for: TotalMatches gives the size of the whole container,
        // however short the page.
        const BrowsePage p = Browse(cds, "all", "BrowseDirectChildren", 0, 1, "dc:title");
        // The leading "0" turns a missing or empty value into 0, where std::stoul would throw, and
        // leaves a number as it is: "02000" is read as 2000.
        if (p.answer.status == 200 && std::stoul("0" + p.answer.Value("TotalMatches")) >= count) return Seconds(Clock::now() - start);
        // The pause limits how finely a time can be told: a result may be late by about 5 ms and
        // one Browse.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// Times each call on its own and returns the middle of the sorted times, so that a few slow runs
// do not shift the result. With 5 runs that is index 2, the exact middle; with 20 it is index 10,
// the upper of the two middle ones. runs must be at least 1.
template <class F>
double MedianMs(int runs, F call) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        call();
        ms.push_back(Seconds(Clock::now() - t) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Resident memory in kB from Linux's /proc, or -1 if the file or its line is not there. After the
// six characters of "VmRSS:", std::stol skips the blanks and stops before the unit: "VmRSS:
// 20480 kB" gives 20480.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Both servers get the same host and music folder, one after the other: the first start is the
// cold one, the second the warm one. The library is written before the loop and so stays out of
// every figure.
void MusicServe(benchmark::State& state) {
    kvo::e2e::HostEnvironment host;
    const fs::path music = host.dir() / "music";
    std::vector<kvo::test::Bytes> tones;
    for (int seconds : {2, 3, 4}) {
        kvo::test::ToneSpec t;
        t.durationMs = seconds * 1000;
        tones.push_back(kvo::test::EncodeMp3(t));
    }
    size_t n = 0;
    for (kvo::test::TrackSpec& spec : kvo::test::AlbumLibrary(2000, 100, true)) {
        // The tones take turns: tracks 0, 1 and 2 get 2, 3 and 4 s, track 3 gets 2 s again. The
        // spec only points at the audio, so tones must be filled before this loop and not grow
        // during it.
        spec.audio = &tones[n++ % tones.size()];
        kvo::test::WriteTrack(music, spec);
    }
    // Must equal the count given to AlbumLibrary: with a higher one the waits for all tracks would
    // run to their limit.
    constexpr uint32_t kTracks = 2000;
    for (auto _ : state) {
        double browsable = 0, indexed = 0, warm = 0, browse100 = 0, browseAll = 0, search = 0, searchAllReturned = 0;
        long rss = 0;
        {
            const Clock::time_point start = Clock::now();
            kvo::e2e::ServedFolder server(host, music);
            const std::optional<Url> cds = Directory(server);
            if (!cds) return state.SkipWithError("no device");
            // A wait that ran out is reported as -1.
            browsable = WaitForTracks(*cds, 1, start).value_or(-1);
            indexed = WaitForTracks(*cds, kTracks, start).value_or(-1);
            // Stopped before the restart clock is read, so that the shutdown does not count as
            // part of the warm start.
            server.process().Stop();
        }
        // From the start of the process, as the cold start.
        const Clock::time_point restart = Clock::now();
        // Lives to the end of the iteration, as every later figure is taken from this server.
        kvo::e2e::ServedFolder server(host, music);
        {
            const std::optional<Url> cds = Directory(server);
            if (!cds) return state.SkipWithError("no device");
            warm = WaitForTracks(*cds, kTracks, restart).value_or(-1);
        }
        const Url cds = *Directory(server);
        const BrowsePage albums = Browse(cds, "albums", "BrowseDirectChildren", 0, 1);
        const std::string album = albums.objects.empty() ? "albums" : albums.objects[0].attribute("id").value();
        browse100 = MedianMs(20, [&] { benchmark::DoNotOptimize(Browse(cds, album, "BrowseDirectChildren", 0, 100)); });
        // A requested count of 0 asks for all items.
        browseAll = MedianMs(5, [&] { benchmark::DoNotOptimize(Browse(cds, "all", "BrowseDirectChildren", 0, 0)); });
        // Every track matches, so that the criteria and the sort see all 2,000.
        auto searchAll = [&](const char* count) {
            return Call(cds, kContentDirectory, "Search",
                        {{"ContainerID", "0"},
                         {"SearchCriteria", "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"Song\""},
                         {"Filter", "*"},
                         {"StartingIndex", "0"},
                         {"RequestedCount", count},
                         {"SortCriteria", "+dc:title"}});
        };
        // TotalMatches counts all matches, though the page holds 100. Checked before the timing,
        // so that a search that finds fewer tracks cannot pass for a fast one.
        if (searchAll("100").Value("TotalMatches") != std::to_string(kTracks)) return state.SkipWithError("Search does not match all");
        search = MedianMs(20, [&] { benchmark::DoNotOptimize(searchAll("100")); });
        searchAllReturned = MedianMs(5, [&] { benchmark::DoNotOptimize(searchAll("0")); });
        // Read after the Browses and Searches, while the server still runs, so it includes what
        // they left resident.
        rss = ResidentKb(server.pid());
        state.counters["cold_browsable_s"] = browsable;
        state.counters["cold_indexed_s"] = indexed;
        state.counters["warm_s"] = warm;
        state.counters["browse100_ms"] = browse100;
        state.counters["browse2000_ms"] = browseAll;
        state.counters["search2000_page_ms"] = search;
        state.counters["search2000_all_ms"] = searchAllReturned;
        state.counters["resident_MB"] = rss / 1024.0;
        std::printf("\n%-40s %10s %10s\n", "2,000 tagged MP3s in 20 albums", "measured", "target");
        std::printf("%-40s %9.3fs %10s\n", "browsable after a cold start", browsable, "< 0.9 s");
        std::printf("%-40s %9.3fs %10s\n", "all 2,000 indexed after a cold start", indexed, "");
        std::printf("%-40s %9.3fs %10s\n", "back after a warm restart", warm, "< 0.15 s");
        std::printf("%-40s %8.3fms %10s\n", "Browse of 100 items (median of 20)", browse100, "< 0.9 ms");
        std::printf("%-40s %8.3fms %10s\n", "Browse of all 2,000 in one call", browseAll, "< 12 ms");
        std::printf("%-40s %8.3fms %10s\n", "Search over 2,000 (all match), 100", search, "< 5 ms");
        std::printf("%-40s %8.3fms %10s\n", "the same, all 2,000 in one answer", searchAllReturned, "");
        std::printf("%-40s %8.1fMB %10s\n", "resident", rss / 1024.0, "< 29 MB");
        std::fflush(stdout);
    }
}

// One iteration, as the host is made outside the loop: a second would start its "cold" server on a
// host that has already served this library.
BENCHMARK(MusicServe)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
