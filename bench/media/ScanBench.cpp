// The whole-file scan behind "duration" on 9.9 MiB files, constant and
// varying rate, against a seek and 4-byte read per frame.
#include <benchmark/benchmark.h>

#include <random>
#include <win/kernel.h>

#include "media/Mp3FileInfo.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

using namespace kvo::test;

namespace {

// Compares two ways of finding an MP3 file's duration on two generated files of equal size.
// TheFiles writes both files once, when a benchmark first asks for a path, which happens before
// its timed loop. ScanWithParser leaves the work to CMp3FileInfo, while ScanFrameByFrame walks the
// headers itself; both report the frames found, so the counts can be compared beside the times.
constexpr size_t kFileBytes = 10380902;  // 9.9 MiB

Bytes ConstantRateFile() {
    MpegFileBuilder b;
    FrameSpec spec{MpegVersion::Mpeg1, 3, 128, 44100};
    // Padding as an encoder sets it to hold 128 kbit/s exactly.
    for (size_t i = 0; b.size() < kFileBytes; ++i) {
        // Eight frames in nine are padded: 417 bytes plus 8/9 average 417.89, close to the 144 x
        // 128000 / 44100 = 417.96 of the nominal rate.
        spec.padding = (i * 7) % 9 != 0;
        b.Frames(spec);
    }
    Bytes bytes = b.Build();
    // Cuts the last frame where needed, so that both files have the same size.
    bytes.resize(kFileBytes);
    return bytes;
}

Bytes VaryingRateFile() {
    static const int kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    // The fixed seed gives the same sequence of rates and padding in each run.
    std::mt19937 rng(7);
    MpegFileBuilder b;
    while (b.size() < kFileBytes) b.Frames({MpegVersion::Mpeg1, 3, kRates[rng() % 14], 44100, rng() % 2 == 0});
    Bytes bytes = b.Build();
    bytes.resize(kFileBytes);
    return bytes;
}

struct Files {
    TempDir dir;
    std::u16string cbr = WidePath(dir.Write("cbr.mp3", ConstantRateFile()));
    std::u16string vbr = WidePath(dir.Write("vbr.mp3", VaryingRateFile()));
};

Files& TheFiles() {
    static Files files;
    return files;
}

void ScanWithParser(benchmark::State& state, const std::u16string& path) {
    DWORD frames = 0;
    for (auto _ : state) {
        // A new object in each iteration, so no result of an earlier scan can be reused.
        CMp3FileInfo info;
        info.Open(path);
        benchmark::DoNotOptimize(info.GetDurationMs());
        frames = info.GetFrameCount();
    }
    state.counters["frames"] = frames;
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The plain rule read literally: one seek and one 4-byte read per position.
void ScanFrameByFrame(benchmark::State& state, const std::u16string& path) {
    DWORD frames = 0;
    for (auto _ : state) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER size{};
        GetFileSizeEx(h, &size);
        double total = 0;
        frames = 0;
        // At pos equal to the size the read returns 0 bytes, and the check for fewer than 4 ends
        // the loop.
        for (LONGLONG pos = 0; pos <= size.QuadPart;) {
            LARGE_INTEGER at{};
            at.QuadPart = pos;
            BYTE b[4];
            DWORD got = 0;
            if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !ReadFile(h, b, 4, &got, nullptr) || got < 4) break;
            CMp3FrameHeader hdr;
            if (hdr.Parse(b, 4) != S_OK) {
                // No header here, so the search moves on by a single byte; after a valid header it
                // jumps over the whole frame.
                ++pos;
                continue;
            }
            total += hdr.GetFrameDuration();
            pos += hdr.GetFrameLength();
            ++frames;
        }
        CloseHandle(h);
        benchmark::DoNotOptimize(total);
    }
    state.counters["frames"] = frames;
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetDurationMs_Cbr(benchmark::State& state) { ScanWithParser(state, TheFiles().cbr); }
void BM_GetDurationMs_Vbr(benchmark::State& state) { ScanWithParser(state, TheFiles().vbr); }
void BM_FrameByFrame_Cbr(benchmark::State& state) { ScanFrameByFrame(state, TheFiles().cbr); }
void BM_FrameByFrame_Vbr(benchmark::State& state) { ScanFrameByFrame(state, TheFiles().vbr); }

BENCHMARK(BM_GetDurationMs_Cbr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDurationMs_Vbr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameByFrame_Cbr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameByFrame_Vbr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
