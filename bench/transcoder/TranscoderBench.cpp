// Pass-through throughput of Read beside a plain read loop over the same
// file (page-cache reads: the physical limit here), and the cost of a time
// seek into the middle of a varying-rate file, which walks its frames.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/transcoder/TranscoderTestSupport.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

namespace {

using namespace kvo::test;

constexpr size_t kStreamBytes = 100u << 20;
constexpr ULONG kChunk = 64u << 10;

// Written once per run into a temp directory that goes with the process.
struct Files {
    Files() {
        // 100 MiB of 128 kbit/s frames: too large to scan, as a long stream is.
        MpegFileBuilder big;
        FrameSpec cbr;
        big.Id3v2(4000).Frames(cbr, (kStreamBytes - 4010) / FrameBytes(cbr));
        big.Zeros(kStreamBytes - big.size());
        stream = dir.Write("stream.mp3", big.bytes());

        // A 9.9 MiB file whose rate changes from frame to frame.
        static constexpr int kRates[] = {128, 192, 256, 160, 320, 96};
        MpegFileBuilder vbr;
        vbr.Id3v2(1000);
        for (size_t i = 0; vbr.size() < 9.9 * 1024 * 1024; ++i) {
            FrameSpec f;
            f.bitrateKbps = kRates[i % std::size(kRates)];
            vbr.Frames(f);
        }
        varying = dir.Write("varying.mp3", vbr.bytes());
    }
    TempDir dir;
    std::filesystem::path stream;
    std::filesystem::path varying;
};

Files& TheFiles() {
    static Files files;
    return files;
}

void BM_PlainReadLoop(benchmark::State& state) {
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        const int fd = ::open(TheFiles().stream.c_str(), O_RDONLY);
        size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PassThroughRead(benchmark::State& state) {
    const std::u16string path = WidePath(TheFiles().stream);
    for (auto _ : state) {
        kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(kProfileMp3);
        if (OpenFile(t.get(), path, &profile) != S_OK || t->Start() != S_OK) {
            state.SkipWithError("open failed");
            break;
        }
        size_t total = 0;
        for (VARIANT_BOOL end = VARIANT_FALSE; end != VARIANT_TRUE;) {
            SAFEARRAY* data = nullptr;
            if (t->Read(kChunk, &data, &end) != S_OK) {
                state.SkipWithError("read failed");
                return;
            }
            total += data->rgsabound[0].cElements;
            benchmark::DoNotOptimize(data->pvData);
            SafeArrayDestroy(data);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_PassThroughRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Open outside the timing: each iteration is one time seek to the middle.
void BM_SeekTimeMiddleOfVaryingRate(benchmark::State& state) {
    kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    LONG duration = 0;
    if (OpenFile(t.get(), WidePath(TheFiles().varying), &profile) != S_OK || t->GetDuration(&duration) != S_OK || duration <= 0) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        LONG timeOut = 0;
        LONGLONG byte = 0;
        if (t->SeekTime(duration / 2, &timeOut, &byte) != S_OK) {
            state.SkipWithError("seek failed");
            break;
        }
        benchmark::DoNotOptimize(byte);
    }
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(TheFiles().varying)) / (1 << 20);
}
BENCHMARK(BM_SeekTimeMiddleOfVaryingRate)->Unit(benchmark::kMicrosecond);

// Keeps the throughput of each run, so that the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred) throughput[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheFiles();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double plain = reporter.throughput["BM_PlainReadLoop/min_time:2.000"];
    const double pass = reporter.throughput["BM_PassThroughRead/min_time:2.000"];
    if (plain > 0 && pass > 0) {
        std::printf("\npass-through Read: %.0f MiB/s, plain read loop: %.0f MiB/s, ratio %.2f (target at least 0.90: %s)\n",
                    pass / (1 << 20), plain / (1 << 20), pass / plain, pass >= 0.90 * plain ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
