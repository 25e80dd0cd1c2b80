// What a host does when it scans a library: the profiles of each file and
// the media properties in each of them, from 1, 2, 4, 8 and 15 threads
// sharing one info object. Two corpora: 1,000 generated files of mixed kinds
// and sizes under 10 MiB (1.5 GiB, far beyond any cache, so that the whole
// scan of each file is a stream from memory), and 1,000 small ones of 16 to
// 256 KiB (a library of short tracks; the object's own work dominates). Each
// run at more threads prints its rate over the one-thread run's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <thread>
#include <vector>

#include "InfoFiles.h"
#include "InfoTestSupport.h"

using namespace kvo::test;

namespace {

constexpr size_t kFiles = 1000;
constexpr size_t kMinBytes = 16 * 1024;
constexpr size_t kMaxBytes = 10485760 - 1;
constexpr size_t kSmallMaxBytes = 256 * 1024;

struct Corpus {
    explicit Corpus(size_t maxBytes) : paths(WriteMixedFiles(dir, kFiles, kMinBytes, maxBytes)), mebibytes(Mebibytes(dir)) {}
    TempDir dir;
    std::vector<std::u16string> paths;
    double mebibytes;

    static double Mebibytes(const TempDir& d) {
        uintmax_t bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(d.path())) bytes += entry.file_size();
        return static_cast<double>(bytes) / (1024 * 1024);
    }
};

Corpus& TheCorpus(bool small) {
    if (small) {
        static Corpus corpus(kSmallMaxBytes);
        return corpus;
    }
    static Corpus corpus(kMaxBytes);
    return corpus;
}

// The properties of the file in every profile it is offered in; the number
// of properties received.
size_t DescribeFile(IKvoMediaTranscoderInfo* info, const std::u16string& path) {
    const PathArg arg(path);
    OutArray profiles;
    if (FAILED(info->GetProfilesForFile(arg.get(), profiles.put()))) return 0;
    size_t received = 0;
    LONG upper = -1;
    SafeArrayGetUBound(profiles.get(), 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
        VARIANT element;
        VariantInit(&element);
        SafeArrayGetElement(profiles.get(), &i, &element);
        kvo::ComPtr<ITranscodeProfile> profile;
        if (element.vt == VT_UNKNOWN && element.punkVal) element.punkVal->QueryInterface(ITranscodeProfile::iid, profile.put_void());
        VariantClear(&element);
        OutArray properties;
        if (profile && SUCCEEDED(info->GetMediaInfo(arg.get(), profile.get(), properties.put())))
            received += properties.get()->rgsabound[0].cElements;
    }
    return received;
}

// Files per second at one thread, by corpus: what the runs at more threads
// are compared with (the one-thread run of a corpus comes first).
std::map<bool, double>& OneThreadRate() {
    static std::map<bool, double> rates;
    return rates;
}

void ProfilesAndMediaInfo(benchmark::State& state) {
    const bool small = state.range(1) != 0;
    const Corpus& corpus = TheCorpus(small);
    const std::vector<std::u16string>& paths = corpus.paths;
    HostModule::Get();
    kvo::ComPtr<IKvoMediaTranscoderInfo> info = NewInfo();
    const int threads = static_cast<int>(state.range(0));
    size_t properties = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::atomic<size_t> next{0};
        std::atomic<size_t> received{0};
        auto work = [&] {
            size_t mine = 0;
            for (size_t i; (i = next.fetch_add(1)) < paths.size();) mine += DescribeFile(info.get(), paths[i]);
            received += mine;
        };
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t) workers.emplace_back(work);
        work();
        for (std::thread& w : workers) w.join();
        properties = received.load();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(paths.size() * state.iterations()), benchmark::Counter::kIsRate);
    // The rate itself is only known once the run is over: measured here again.
    const double rate = static_cast<double>(paths.size() * state.iterations()) / seconds;
    if (threads == 1) {
        OneThreadRate()[small] = rate;
    } else if (auto one = OneThreadRate().find(small); one != OneThreadRate().end()) {
        state.counters["x 1 thread"] = rate / one->second;
    }
    state.counters["properties"] = static_cast<double>(properties);
    state.counters["corpus MiB"] = corpus.mebibytes;
}

}  // namespace

BENCHMARK(ProfilesAndMediaInfo)
    ->ArgsProduct({{1, 2, 4, 8, 15}, {0, 1}})
    ->ArgNames({"threads", "small"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
