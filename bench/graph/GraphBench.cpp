// Decoding a 300 s, 128 kbit/s, 44.1 kHz stereo file through the PCM graph
// (read in 64 KiB chunks, as the transcoder reads) beside libmpg123 and
// libsoxr called directly on one thread for the same work. Prints wall and
// CPU seconds of each and the ratios graph / direct, and the memory one
// stream holds while it runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <mpg123.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <strmbase/resampler.h>
#include "GraphHarness.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace {

using kvo::test::PcmGraph;

// Times two ways of decoding one generated MP3 and prints how they compare. Each benchmark reads
// the wall clock and the process-wide CPU clock around a whole decode and hands the differences to
// Record, which keeps them in g_figures under a name made of the path and the rate. main measures
// resident memory first, runs the benchmarks, then finds the figures by those same names, so a
// name changed in one place only loses its comparison.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The number after VmRSS: is in KiB. The rest of a line with another key is skipped, so that the
// next token read is a key again. Gives 0 when the key is not found.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

const std::filesystem::path& File() {
    // Held by a pointer that is never deleted, so the folder object is not destroyed at exit while
    // the path may still be in use.
    static kvo::test::TempDir* dir = new kvo::test::TempDir();
    static const std::filesystem::path path = [] {
        kvo::test::ToneSpec tone;
        tone.durationMs = 300000;
        tone.frequencyHz = 200;
        tone.sweepToHz = 8000;
        tone.noise = 0.05;
        kvo::test::Mp3Encoding enc;
        enc.bitrateKbps = 128;
        return dir->Write("300s.mp3", kvo::test::EncodeMp3(tone, enc));
    }();
    return path;
}

struct Figures {
    double wall = 0, cpu = 0;
    size_t bytes = 0;
};
// Not locked: Record runs on the benchmark's own thread, after the streams have been joined.
std::map<std::string, Figures> g_figures;

// The best of the iterations for each figure: on a shared machine the
// others' load only ever adds.
void Record(const std::string& name, double wall, double cpu, size_t bytes) {
    Figures& f = g_figures[name];
    // Zero marks a figure not yet taken. Wall and CPU are minimised apart, so runs of (0.50, 0.90)
    // and (0.55, 0.80) leave 0.50 and 0.80.
    if (f.wall == 0 || wall < f.wall) f.wall = wall;
    if (f.cpu == 0 || cpu < f.cpu) f.cpu = cpu;
    f.bytes = bytes;
}

// Returns the bytes read, or 0 when the graph cannot be built or started; a failed read ends the
// loop and keeps the count so far. The graph is local, so each thread of BM_GraphStreams has its
// own.
size_t StreamThroughGraph(LONG outRate, long* rssDelta = nullptr) {
    const long before = RssKiB();
    PcmGraph g;
    if (FAILED(g.BuildLikeTranscoder(File(), false, outRate)) || FAILED(g.Start(0))) return 0;
    std::vector<BYTE> chunk(64 * 1024);
    size_t total = 0;
    for (int reads = 0;; ++reads) {
        ULONG got = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        if (FAILED(g.sink->ReadData(chunk.data(), static_cast<ULONG>(chunk.size()), &got, &end))) break;
        total += got;
        // Taken at the 201st read, after at most 201 x 65,536 = 13,172,736 bytes, while the graph
        // still runs. A stream that ends sooner leaves the caller's value as it was.
        if (reads == 200 && rssDelta) *rssDelta = RssKiB() - before;
        if (end == VARIANT_TRUE) break;
    }
    g.Stop();
    return total;
}

// libmpg123 fed in 64 KiB pieces of the file, and libsoxr when the rate changes.
size_t DirectLoop(LONG outRate) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
    // Clearing the accepted formats and then allowing one fixes the output to 16-bit stereo, which
    // emit relies on when it is given int16_t pairs.
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    mpg123_open_feed(h);
    std::ifstream in(File(), std::ios::binary);
    std::vector<char> piece(64 * 1024);
    std::unique_ptr<kvo::strm::CResampler> resampler;
    if (outRate != 44100) resampler = std::make_unique<kvo::strm::CResampler>(44100, outRate, 2, 2);
    std::vector<float> f, out;
    std::vector<int16_t> pcm;
    size_t total = 0;
    // samples counts single values of both channels: an MPEG-1 Layer III stereo frame gives 2 x
    // 1152 = 2304 of them, which are 4608 bytes and 1152 frames for the resampler.
    auto emit = [&](const int16_t* s, size_t samples) {
        if (!resampler) {
            pcm.assign(s, s + samples);
            total += samples * 2;
            return;
        }
        f.resize(samples);
        for (size_t i = 0; i < samples; ++i) f[i] = s[i] / 32768.0f;
        out.clear();
        resampler->Process(f.data(), samples / 2, out);
        pcm.resize(out.size());
        // 0.5 becomes 16384, but 1.0 becomes 32768, one more than int16_t holds, so the clamp must
        // come before the cast.
        for (size_t i = 0; i < out.size(); ++i) pcm[i] = static_cast<int16_t>(std::clamp(std::nearbyint(out[i] * 32768.0f), -32768.0f, 32767.0f));
        total += pcm.size() * 2;
    };
    // A short last piece makes read fail but leaves gcount above 0, so it is still fed; the next
    // read gets nothing and ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        mpg123_feed(h, reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(in.gcount()));
        for (;;) {
            off_t num;
            unsigned char* audio;
            size_t bytes;
            const int r = mpg123_decode_frame(h, &num, &audio, &bytes);
            // This code announces the format and brings no audio, so the frame is asked for again.
            // Any other code but OK, such as the request for more input, leads back to the file.
            if (r == MPG123_NEW_FORMAT) continue;
            if (r != MPG123_OK) break;
            emit(reinterpret_cast<const int16_t*>(audio), bytes / 2);
        }
    }
    // Samples the resampler still holds after the last Process call would otherwise be missing
    // from the total.
    if (resampler) {
        out.clear();
        resampler->Drain(out);
        total += out.size() * 2;
    }
    mpg123_delete(h);
    benchmark::DoNotOptimize(pcm.data());
    return total;
}

void BM_Graph(benchmark::State& state) {
    const auto rate = static_cast<LONG>(state.range(0));
    // Makes the input before the timed loop, so that no iteration pays for the encoding.
    File();
    for (auto _ : state) {
        const double w = WallSeconds(), c = CpuSeconds();
        const size_t bytes = StreamThroughGraph(rate);
        Record("graph " + std::to_string(rate), WallSeconds() - w, CpuSeconds() - c, bytes);
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
    }
}

void BM_Direct(benchmark::State& state) {
    const auto rate = static_cast<LONG>(state.range(0));
    File();
    for (auto _ : state) {
        const double w = WallSeconds(), c = CpuSeconds();
        const size_t bytes = DirectLoop(rate);
        Record("direct " + std::to_string(rate), WallSeconds() - w, CpuSeconds() - c, bytes);
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
    }
}

// Several streams at once, each on its own reading thread.
void BM_GraphStreams(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    File();
    for (auto _ : state) {
        const double w = WallSeconds(), c = CpuSeconds();
        std::atomic<size_t> bytes{0};
        std::vector<std::thread> threads;
        // Each thread adds its total once, when its stream has ended, hence the atomic. The joins
        // come before Record, so the wall time reaches to the slowest stream.
        for (int i = 0; i < streams; ++i) threads.emplace_back([&] { bytes += StreamThroughGraph(48000); });
        for (auto& t : threads) t.join();
        Record("graph 48000 x" + std::to_string(streams), WallSeconds() - w, CpuSeconds() - c, bytes);
        state.SetBytesProcessed(static_cast<int64_t>(bytes.load()));
    }
}

// A 9.9 MiB file of frames alternating between two bit rates, opened as the
// transcoder opens it: build (with the duration), start in the middle, and
// the first 64 KiB read.
const std::filesystem::path& VbrFile() {
    static kvo::test::TempDir* dir = new kvo::test::TempDir();
    static const std::filesystem::path path = [] {
        kvo::test::MpegFileBuilder b;
        const kvo::test::FrameSpec low{kvo::test::MpegVersion::Mpeg1, 3, 128, 44100};
        const kvo::test::FrameSpec high{kvo::test::MpegVersion::Mpeg1, 3, 192, 44100};
        while (b.size() < 9900 * 1024) b.Frames(low, 3).Frames(high, 2);
        return dir->Write("vbr.mp3", b.Build());
    }();
    return path;
}

std::vector<double> g_firstByte;

void BM_TimeToFirstByte(benchmark::State& state) {
    VbrFile();
    std::vector<BYTE> chunk(64 * 1024);
    for (auto _ : state) {
        const double w = WallSeconds();
        PcmGraph g;
        if (FAILED(g.BuildLikeTranscoder(VbrFile(), false, 48000))) state.SkipWithError("build failed");
        const LONGLONG d = g.Duration();
        if (FAILED(g.Start(d / 2))) state.SkipWithError("start failed");
        ULONG got = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        g.sink->ReadData(chunk.data(), static_cast<ULONG>(chunk.size()), &got, &end);
        benchmark::DoNotOptimize(got);
        g_firstByte.push_back(WallSeconds() - w);
        // The sample is already stored; pausing keeps the teardown out of the library's own timing
        // as well.
        state.PauseTiming();
        g.Release();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_TimeToFirstByte)->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Graph)->Arg(48000)->Arg(44100)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Direct)->Arg(48000)->Arg(44100)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GraphStreams)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Memory first, in a heap that has not yet held a stream.
    File();
    // Returns the heap freed by the encoding to the system. The stream would otherwise reuse pages
    // already counted as resident, and its growth would look too small.
    malloc_trim(0);
    long rss = 0;
    StreamThroughGraph(48000, &rss);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-22s %10s %10s %12s\n", "300 s, 64 KiB reads", "wall s", "cpu s", "MB out");
    for (const auto& [name, f] : g_figures)
        std::printf("%-22s %10.3f %10.3f %12.1f\n", name.c_str(), f.wall, f.cpu, f.bytes / 1e6);
    for (const char* rate : {"48000", "44100"}) {
        const auto g = g_figures.find(std::string("graph ") + rate), d = g_figures.find(std::string("direct ") + rate);
        // A filter on the command line can leave either side unmeasured.
        if (g == g_figures.end() || d == g_figures.end()) continue;
        std::printf("ratio graph/direct at %s Hz: wall %.2f, cpu %.2f\n", rate, g->second.wall / d->second.wall,
                    g->second.cpu / d->second.cpu);
    }
    const auto one = g_figures.find("graph 48000"), many = g_figures.find("graph 48000 x16");
    if (one != g_figures.end() && many != g_figures.end()) {
        // If one stream takes 0.5 s and sixteen take 1 s for 16 times the bytes, aggregate /
        // single is 16 x 0.5 / 1 = 8.
        const double single = one->second.bytes / one->second.wall, aggregate = many->second.bytes / many->second.wall;
        std::printf("16 streams: aggregate %.1f MB/s = %.2f x one stream, on %u cores\n", aggregate / 1e6, aggregate / single,
                    std::thread::hardware_concurrency());
    }
    if (!g_firstByte.empty()) {
        // The median needs sorted values: of 25 samples, index 25 / 2 = 12 is the middle one.
        std::sort(g_firstByte.begin(), g_firstByte.end());
        std::printf("first 64 KiB from the middle of a 9.9 MiB varying-rate file: median %.2f ms\n",
                    g_firstByte[g_firstByte.size() / 2] * 1e3);
    }
    std::printf("memory of one running stream (resident, first stream of the process): %ld KiB\n", rss);
    return 0;
}
