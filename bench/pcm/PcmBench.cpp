// The PCM pipeline as a host drives it: Open with an LPCM profile, Start,
// Read in 64 KiB chunks to the end.
//  - Throughput of a 300 s, 128 kbit/s, 44.1 kHz stereo file to 48,000 Hz
//    beside `ffmpeg -i FILE -f s16be -ar 48000 -ac 2 -y /dev/null` and beside
//    libmpg123 and libsoxr called directly on one thread for the same work;
//    to 44,100 Hz beside `mpg123 -s FILE > /dev/null`. Each round runs every
//    contender once, one after the other, so that a change in the machine's
//    load reaches all of them alike; each round's own ratio is taken, and the
//    median of those is judged (on a shared machine the load drifts more
//    between rounds than within one). The ratios of the medians and of the
//    best runs are printed beside it.
//  - Time to first byte: Open, SeekTime to the middle, Start and the first
//    64 KiB Read of a 9.9 MiB varying-rate file; and the same with the exact
//    length asked for first (IKvoExactStream::GetExactSize), on that file
//    (counted by Open's scan) and on a 14 MiB one, which the session scans
//    when asked.
//  - Start on a 100 MB constant-rate file, at 0 and at the middle, with the
//    file dropped from the page cache first (cold) and not (warm): the bytes
//    read from Open to the first 64 KiB Read, and the time that takes.
//  - Scale: 16 streams at once, one thread each: aggregate throughput beside
//    the single stream's, and the resident memory each stream adds; and 16
//    loops of the libraries alone beside one, for the machine's own limit.
// CPU time is the process's own (every thread) from getrusage, a tool's is
// its child rusage. The encoded files are cached beside the build, as they
// take seconds to make; KVO_BENCH_CACHE names another folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <mpg123.h>
#include <soxr.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <kvo/output.h>
#include <win/faults.h>
#include <win/kernel.h>

#include "../../tests/transcoder/TranscoderTestSupport.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

extern char** environ;

namespace {

using namespace kvo::test;
namespace fs = std::filesystem;

constexpr ULONG kChunk = 64u << 10;
// KVO_BENCH_ROUNDS changes the number of throughput rounds (under a profiler, say).
int RoundsFromEnvironment() {
    const char* rounds = getenv("KVO_BENCH_ROUNDS");
    return rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 11;
}
const int kRounds = RoundsFromEnvironment();
constexpr int kFirstByteRuns = 101;
constexpr int kStreams = 16;
constexpr int kScaleRounds = 3;
// Frames the direct loop hands libsoxr at once (from 1,152 to 65,536 frames
// the cost differs by a few per cent at most).
constexpr size_t kDirectBlockFrames = 16384;

// --- clocks

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double CpuSecondsOfProcess() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}


size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct Run {
    double wall = 0, cpu = 0;
    size_t bytes = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The runs of every contender, by name; the summary takes medians.
std::map<std::string, std::vector<Run>> g_runs;

Run MedianRun(const std::string& name) {
    const auto it = g_runs.find(name);
    if (it == g_runs.end() || it->second.empty()) return {};
    std::vector<double> wall, cpu;
    for (const Run& r : it->second) {
        wall.push_back(r.wall);
        cpu.push_back(r.cpu);
    }
    return Run{Median(wall), Median(cpu), it->second.front().bytes};
}

// The least wall and the least CPU time of a contender's runs: the machine's
// noise only ever adds to them.
Run BestRun(const std::string& name) {
    const auto it = g_runs.find(name);
    if (it == g_runs.end() || it->second.empty()) return {};
    Run best = it->second.front();
    for (const Run& r : it->second) {
        best.wall = std::min(best.wall, r.wall);
        best.cpu = std::min(best.cpu, r.cpu);
    }
    return best;
}

// --- files

fs::path CacheDir() {
    if (const char* dir = getenv("KVO_BENCH_CACHE"); dir && *dir) return dir;
    return fs::path(KVO_BIN_DIR).parent_path() / "bench-cache";
}

fs::path Cached(const std::string& name, const std::function<Bytes()>& make) {
    const fs::path path = CacheDir() / name;
    if (fs::exists(path) && fs::file_size(path) > 0) return path;
    fs::create_directories(CacheDir());
    std::fprintf(stderr, "encoding %s ...\n", name.c_str());
    const Bytes bytes = make();
    // A cached file behind a symbolic link is replaced where the link points.
    const kvo::OutputTarget target = kvo::ResolveOutputTarget(path.string());
    if (!target.replace) throw std::runtime_error(path.string() + " is not a regular file");
    const fs::path partial = target.path + "." + std::to_string(getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, target.path);
    return path;
}

// A sweep with some noise: a signal the encoder has to spend its bits on.
ToneSpec Program(int durationMs) {
    ToneSpec tone;
    tone.durationMs = durationMs;
    tone.frequencyHz = 200;
    tone.sweepToHz = 8000;
    tone.amplitude = 0.4;
    tone.noise = 0.05;
    return tone;
}

const fs::path& LongFile() {
    static const fs::path path = Cached("pcm-300s-cbr128-44100-stereo.mp3", [] {
        Mp3Encoding cbr;
        cbr.bitrateKbps = 128;
        return EncodeMp3(Program(300000), cbr);
    });
    return path;
}

// Varying rate, sized to 9.9 MiB: a short encoding gives the mean rate.
// Over the 10 MiB that Open scans: the long file three times over.
const fs::path& LongFileThrice() {
    static const fs::path path = Cached("pcm-900s-cbr128-44100-stereo.mp3", [] {
        const Bytes once = ReadFileBytes(LongFile());
        Bytes three;
        for (int i = 0; i < 3; ++i) three.insert(three.end(), once.begin(), once.end());
        return three;
    });
    return path;
}

const fs::path& VaryingFile() {
    static const fs::path path = Cached("pcm-vbr-9.9MiB-44100-stereo.mp3", [] {
        Mp3Encoding vbr;
        vbr.vbr = true;
        vbr.vbrQuality = 2;
        vbr.vbrMinKbps = 32;
        vbr.vbrMaxKbps = 320;
        constexpr double kBytes = 9.9 * 1024 * 1024;
        ToneSpec tone = Program(20000);
        tone.noise = 0.2;
        Bytes file = EncodeMp3(tone, vbr);
        for (int i = 0; i < 3 && std::abs(static_cast<double>(file.size()) / kBytes - 1.0) > 0.003; ++i) {
            tone.durationMs = static_cast<int>(tone.durationMs * kBytes / static_cast<double>(file.size()));
            file = EncodeMp3(tone, vbr);
        }
        return file;
    });
    return path;
}

// 100 MB of a one-minute encoding over and over: every piece starts without
// a bit reservoir, so the stream decodes as one.
const fs::path& LargeFile() {
    static const fs::path path = Cached("pcm-100MB-cbr128-44100-stereo.mp3", [] {
        Mp3Encoding cbr;
        cbr.bitrateKbps = 128;
        cbr.infoFrame = false;
        const Bytes piece = EncodeMp3(Program(60000), cbr);
        Bytes file;
        file.reserve(100'000'000 + piece.size());
        while (file.size() < 100'000'000) file.insert(file.end(), piece.begin(), piece.end());
        return file;
    });
    return path;
}

// Written back and dropped from the page cache: the next read comes from the disk.
bool DropFromPageCache(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return done;
}

// --- the filter modules, registered in a registry of this process's own

HRESULT CallRegistration(const fs::path& module) {
    HMODULE h = LoadLibraryExW(WidePath(module).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(h, "DllRegisterServer"));
    const HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(h);
    return hr;
}

bool RegisterFilters(const TempDir& registry) {
    setenv("KVO_REGISTRY", (registry.path() / "registry").c_str(), 1);
    const fs::path bin(KVO_BIN_DIR);
    if (!fs::exists(bin / "DorskWaveFitterFilter.ax")) return false;
    return CallRegistration(bin / "KvoFileSource.ax") == S_OK && CallRegistration(bin / "DlnaSrc.ax") == S_OK;
}

// --- the contenders

// Open, Start and Read in 64 KiB chunks to the end; the bytes delivered.
size_t StreamThroughTranscoder(const fs::path& file, const ProfileDefinition& profile) {
    kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile p(profile);
    if (OpenFile(t.get(), WidePath(file), &p) != S_OK || t->Start() != S_OK) return 0;
    size_t total = 0;
    for (VARIANT_BOOL end = VARIANT_FALSE; end != VARIANT_TRUE;) {
        SAFEARRAY* data = nullptr;
        if (t->Read(kChunk, &data, &end) != S_OK) return 0;
        total += data->rgsabound[0].cElements;
        benchmark::DoNotOptimize(data->pvData);
        SafeArrayDestroy(data);
    }
    t->Stop();
    t->Close();
    return total;
}

Run TimedTranscoder(const fs::path& file, const ProfileDefinition& profile) {
    const double w = WallSeconds(), c = CpuSecondsOfProcess();
    const size_t bytes = StreamThroughTranscoder(file, profile);
    return Run{WallSeconds() - w, CpuSecondsOfProcess() - c, bytes};
}

// The same work with the libraries alone, on one thread: libmpg123 fed the
// file in 64 KiB pieces to 16-bit samples, those to float, each channel
// through a mono libsoxr of its own at the quality the wave fitter uses (as
// the wave fitter does: libsoxr costs less a channel alone than on
// interleaved stereo, for the same samples), rounded back to 16 bits,
// interleaved and put in network byte order.
size_t DirectLibraries(const fs::path& file, unsigned outRate) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    if (!h) return 0;
    mpg123_param(h, MPG123_FLAGS, MPG123_QUIET | MPG123_IGNORE_INFOFRAME, 0);
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    mpg123_open_feed(h);

    const bool resampling = outRate != 44100;
    soxr_t soxr[2] = {nullptr, nullptr};
    if (resampling) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        for (soxr_t& channel : soxr) channel = soxr_create(44100, outRate, 1, nullptr, &io, &q, &rt);
        if (!soxr[0] || !soxr[1]) {
            for (soxr_t channel : soxr) soxr_delete(channel);
            mpg123_delete(h);
            return 0;
        }
    }
    std::vector<float> in[2], out[2];
    size_t filled = 0;  // frames waiting in `in`
    std::vector<int16_t> pcm;
    size_t total = 0;
    // Rounded to nearest by adding 1.5 * 2^23, then limited to 16 bits: a
    // loop the compiler turns into vector instructions.
    auto emit = [&](size_t frames) {
        constexpr float kRound = 12582912.0f;
        pcm.resize(frames * 2);
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < frames; ++i) {
                float x = (out[c][i] * 32768.0f + kRound) - kRound;
                x = std::min(std::max(x, -32768.0f), 32767.0f);
                pcm[i * 2 + c] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(static_cast<int32_t>(x))));
            }
        benchmark::DoNotOptimize(pcm.data());
        total += frames * 4;
    };
    auto resample = [&](bool last, size_t frames) {
        size_t done = 0;
        do {
            const size_t room = frames * outRate / 44100 + 256;
            size_t used = 0, made[2] = {0, 0};
            for (size_t c = 0; c < 2; ++c) {
                if (out[c].size() < room) out[c].resize(room);
                soxr_process(soxr[c], last ? nullptr : in[c].data() + done, last ? 0 : frames - done, &used, out[c].data(), room, &made[c]);
            }
            emit(std::min(made[0], made[1]));
            done += used;
            if (last && made[0] == 0) break;
        } while (last || done < frames);
    };

    std::ifstream input(file, std::ios::binary);
    std::vector<char> piece(kChunk);
    while (input.read(piece.data(), static_cast<std::streamsize>(piece.size())) || input.gcount() > 0) {
        mpg123_feed(h, reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(input.gcount()));
        for (;;) {
            off_t num = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int r = mpg123_decode_frame(h, &num, &audio, &bytes);
            if (r == MPG123_NEW_FORMAT) continue;
            if (r != MPG123_OK) break;
            const auto* s = reinterpret_cast<const int16_t*>(audio);
            const size_t samples = bytes / 2;
            if (!resampling) {
                pcm.resize(samples);
                for (size_t i = 0; i < samples; ++i) pcm[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(s[i])));
                benchmark::DoNotOptimize(pcm.data());
                total += bytes;
                continue;
            }
            const size_t frames = samples / 2;
            for (auto& channel : in)
                if (filled + frames > channel.size()) channel.resize(filled + frames);
            for (size_t i = 0; i < frames; ++i) {
                in[0][filled + i] = static_cast<float>(s[i * 2]) * (1.0f / 32768.0f);
                in[1][filled + i] = static_cast<float>(s[i * 2 + 1]) * (1.0f / 32768.0f);
            }
            filled += frames;
            if (filled >= kDirectBlockFrames) {
                resample(false, filled);
                filled = 0;
            }
        }
    }
    if (resampling) {
        if (filled > 0) resample(false, filled);
        resample(true, 0);
        for (soxr_t channel : soxr) soxr_delete(channel);
    }
    mpg123_delete(h);
    return total;
}

Run TimedDirect(const fs::path& file, unsigned outRate) {
    const double w = WallSeconds(), c = CpuSecondsOfProcess();
    const size_t bytes = DirectLibraries(file, outRate);
    if (bytes == 0) return {};
    return Run{WallSeconds() - w, CpuSecondsOfProcess() - c, bytes};
}

// A tool run to completion, standard input from /dev/null, its messages
// dropped, and its output too when it writes to standard output. wall == 0:
// it did not run or failed.
Run TimedTool(const std::vector<std::string>& args, bool stdoutToNull) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutToNull) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double w = WallSeconds();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid) return {};
    const double wall = WallSeconds() - w;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return Run{wall, Seconds(u.ru_utime) + Seconds(u.ru_stime), 0};
}

// --- benchmarks

bool g_ready = false;

void Keep(const std::string& name, const Run& run) {
    if (run.wall > 0) g_runs[name].push_back(run);
}

// Each round's ratio of two contenders that ran back to back, by name.
std::map<std::string, std::vector<double>> g_ratios;

void KeepRatio(const std::string& name, double numerator, double denominator) {
    if (numerator > 0 && denominator > 0) g_ratios[name].push_back(numerator / denominator);
}

double MedianRatio(const std::string& name) {
    const auto it = g_ratios.find(name);
    return it == g_ratios.end() ? 0 : Median(it->second);
}

// KVO_BENCH_ONLY=transcoder (or direct, ffmpeg, mpg123) runs that contender
// alone: for a profiler's view of one of them.
bool Runs(const char* contender) {
    const char* only = getenv("KVO_BENCH_ONLY");
    return !only || !*only || std::strcmp(only, contender) == 0;
}

// One round: the transcoder, the libraries alone, then the tool: ffmpeg
// beside 48,000 Hz, mpg123 beside 44,100 Hz.
void BM_ThroughputBesideTool(benchmark::State& state) {
    if (!g_ready) return state.SkipWithError("the filter modules are not built or not registered");
    const auto rate = static_cast<unsigned>(state.range(0));
    const ProfileDefinition& profile = rate == 48000 ? kProfileLpcm48000 : kProfileLpcm44100;
    const std::string r = std::to_string(rate);
    const fs::path& file = LongFile();
    size_t bytes = 0;
    for (auto _ : state) {
        const Run graph = Runs("transcoder") ? TimedTranscoder(file, profile) : Run{1, 0, 1};
        if (graph.bytes == 0) return state.SkipWithError("the transcoder failed");
        if (Runs("transcoder")) Keep("transcoder " + r, graph);
        const Run direct = Runs("direct") ? TimedDirect(file, rate) : Run{};
        Keep("direct " + r, direct);
        KeepRatio("cpu " + r, graph.cpu, direct.cpu);
        if (rate == 48000 && Runs("ffmpeg")) {
            const Run tool = TimedTool({"ffmpeg", "-i", file.string(), "-f", "s16be", "-ar", r, "-ac", "2", "-y", "/dev/null"}, false);
            Keep("ffmpeg " + r, tool);
            KeepRatio("wall " + r, graph.wall, tool.wall);
        }
        if (rate == 44100 && Runs("mpg123")) {
            const Run tool = TimedTool({"mpg123", "-s", file.string()}, true);
            Keep("mpg123 " + r, tool);
            KeepRatio("speed " + r, tool.wall, graph.wall);
        }
        state.SetIterationTime(graph.wall);
        bytes = graph.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ThroughputBesideTool)->Arg(48000)->Arg(44100)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// Milliseconds per run: the whole, and each of its four calls.
struct FirstByteRuns {
    std::vector<double> total, open, seek, start, read;
};
std::map<std::string, FirstByteRuns> g_firstByte;

// Open (and with exact, GetExactSize), SeekTime to the middle, Start and
// the first 64 KiB Read, once per iteration.
void RunFirstBytes(benchmark::State& state, const std::u16string& path, const ProfileDefinition& profile, LONG duration, bool exact,
                   FirstByteRuns& runs);

void BM_TimeToFirstByte(benchmark::State& state) {
    if (!g_ready) return state.SkipWithError("the filter modules are not built or not registered");
    const ProfileDefinition& profile = state.range(0) == 48000 ? kProfileLpcm48000 : kProfileLpcm44100;
    const fs::path& file = VaryingFile();
    const std::u16string path = WidePath(file);
    LONG duration = 0;
    {
        kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile p(profile);
        if (OpenFile(t.get(), path, &p) != S_OK || t->GetDuration(&duration) != S_OK || duration <= 0)
            return state.SkipWithError("open failed");
        t->Close();
    }
    FirstByteRuns& runs = g_firstByte[std::to_string(state.range(0))];
    RunFirstBytes(state, path, profile, duration, false, runs);
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
    state.counters["duration_s"] = duration / 1e3;
}
BENCHMARK(BM_TimeToFirstByte)->Arg(48000)->Arg(44100)->Iterations(kFirstByteRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with the exact length asked for after Open: free where Open's
// scan counted the frames, one scan of the file in block reads where it did
// not. Argument: 0 the 9.9 MiB file, 1 the 14 MiB one.
std::map<std::string, FirstByteRuns> g_firstByteExact;

void BM_TimeToFirstByteWithExactLength(benchmark::State& state) {
    if (!g_ready) return state.SkipWithError("the filter modules are not built or not registered");
    const fs::path& file = state.range(0) == 0 ? VaryingFile() : LongFileThrice();
    const std::u16string path = WidePath(file);
    const LONG duration = static_cast<LONG>(state.range(0) == 0 ? 0 : 900000);
    LONG known = duration;
    if (known == 0) {
        kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile p(kProfileLpcm48000);
        if (OpenFile(t.get(), path, &p) != S_OK || t->GetDuration(&known) != S_OK || known <= 0) return state.SkipWithError("open failed");
    }
    FirstByteRuns& runs = g_firstByteExact[state.range(0) == 0 ? "9.9 MiB" : "14 MiB"];
    RunFirstBytes(state, path, kProfileLpcm48000, known, true, runs);
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
}
BENCHMARK(BM_TimeToFirstByteWithExactLength)->Arg(0)->Arg(1)->Iterations(kFirstByteRuns / 4)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunFirstBytes(benchmark::State& state, const std::u16string& path, const ProfileDefinition& profile, LONG duration, bool exact,
                   FirstByteRuns& runs) {
    for (auto _ : state) {
        kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile p(profile);
        LONG at = 0;
        LONGLONG byte = 0;
        SAFEARRAY* data = nullptr;
        VARIANT_BOOL end = VARIANT_FALSE;
        const double t0 = WallSeconds();
        if (OpenFile(t.get(), path, &p) != S_OK) return state.SkipWithError("open failed");
        if (exact) {
            LONGLONG size = -1;
            if (t.as<MediaTranscoderLib::IKvoExactStream>()->GetExactSize(&size) != S_OK || size <= 0)
                return state.SkipWithError("no exact length");
        }
        const double t1 = WallSeconds();
        if (t->SeekTime(duration / 2, &at, &byte) != S_OK) return state.SkipWithError("seek failed");
        const double t2 = WallSeconds();
        if (t->Start() != S_OK) return state.SkipWithError("start failed");
        const double t3 = WallSeconds();
        if (t->Read(kChunk, &data, &end) != S_OK) return state.SkipWithError("first read failed");
        const double t4 = WallSeconds();
        if (data->rgsabound[0].cElements != kChunk) return state.SkipWithError("short first read");
        SafeArrayDestroy(data);
        t->Stop();
        t->Close();
        runs.total.push_back((t4 - t0) * 1e3);
        runs.open.push_back((t1 - t0) * 1e3);
        runs.seek.push_back((t2 - t1) * 1e3);
        runs.start.push_back((t3 - t2) * 1e3);
        runs.read.push_back((t4 - t3) * 1e3);
        state.SetIterationTime(t4 - t0);
    }
}

struct ScaleRun {
    Run run;
    size_t residentGrowth = 0;
    int streams = 0;
};
std::vector<ScaleRun> g_scale;
std::vector<ScaleRun> g_directScale;

// `streams` threads each stream the file to 48,000 Hz, started together;
// the resident size is sampled while they run.
ScaleRun StreamsAtOnce(int streams, const std::function<size_t()>& stream) {
    malloc_trim(0);
    const size_t baseline = ResidentBytes();
    std::atomic<size_t> bytes{0};
    std::atomic<int> failed{0};
    std::atomic<int> running{streams};
    std::atomic<size_t> peak{baseline};
    std::barrier start(streams + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            const size_t n = stream();
            if (n == 0) ++failed;
            bytes += n;
            --running;
        });
    start.arrive_and_wait();
    const double w = WallSeconds(), c = CpuSecondsOfProcess();
    while (running.load() > 0) {
        peak = std::max(peak.load(), ResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : threads) t.join();
    const double wall = WallSeconds() - w, cpu = CpuSecondsOfProcess() - c;
    return ScaleRun{Run{wall, cpu, failed.load() ? 0 : bytes.load()}, peak.load() - baseline, streams};
}

// Open, SeekTime (0 or the middle), Start and the first 64 KiB Read of the
// 100 MB file; the bytes the platform's ReadFile delivered meanwhile, on
// every thread, and the wall time.
struct StartRuns {
    std::vector<double> ms, mib;
};
std::map<std::string, StartRuns> g_start;

void BM_StartOnALargeFile(benchmark::State& state) {
    if (!g_ready) return state.SkipWithError("the filter modules are not built or not registered");
    const bool middle = state.range(0) != 0, cold = state.range(1) != 0;
    const fs::path& file = LargeFile();
    const std::u16string path = WidePath(file);
    const LONG durationMs = static_cast<LONG>(static_cast<double>(fs::file_size(file)) * 8 / 128);
    StartRuns& runs = g_start[std::string(middle ? "middle" : "0") + (cold ? ", cold" : ", warm")];
    for (auto _ : state) {
        if (cold && !DropFromPageCache(file)) return state.SkipWithError("cannot drop the file from the page cache");
        kvo::ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile p(kProfileLpcm44100);
        LONG at = 0;
        LONGLONG byte = 0;
        SAFEARRAY* data = nullptr;
        VARIANT_BOOL end = VARIANT_FALSE;
        const uint64_t before = KvoFileBytesRead();
        const double t0 = WallSeconds();
        if (OpenFile(t.get(), path, &p) != S_OK) return state.SkipWithError("open failed");
        if (t->SeekTime(middle ? durationMs / 2 : 0, &at, &byte) != S_OK) return state.SkipWithError("seek failed");
        if (t->Start() != S_OK) return state.SkipWithError("start failed");
        if (t->Read(kChunk, &data, &end) != S_OK) return state.SkipWithError("first read failed");
        const double t1 = WallSeconds();
        const uint64_t read = KvoFileBytesRead() - before;
        if (data->rgsabound[0].cElements != kChunk) return state.SkipWithError("short first read");
        SafeArrayDestroy(data);
        t->Stop();
        t->Close();
        runs.ms.push_back((t1 - t0) * 1e3);
        runs.mib.push_back(static_cast<double>(read) / (1 << 20));
        state.SetIterationTime(t1 - t0);
    }
    state.counters["read_MiB"] = Median(runs.mib);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_StartOnALargeFile)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamsAtOnce(benchmark::State& state) {
    if (!g_ready) return state.SkipWithError("the filter modules are not built or not registered");
    LongFile();
    for (auto _ : state) {
        ScaleRun r = StreamsAtOnce(static_cast<int>(state.range(0)), [] { return StreamThroughTranscoder(LongFile(), kProfileLpcm48000); });
        if (r.run.bytes == 0) return state.SkipWithError("a stream failed");
        g_scale.push_back(r);
        state.SetIterationTime(r.run.wall);
        state.SetBytesProcessed(static_cast<int64_t>(r.run.bytes) * state.iterations());
        state.counters["resident_MiB_per_stream"] = static_cast<double>(r.residentGrowth) / r.streams / (1 << 20);
    }
}
BENCHMARK(BM_StreamsAtOnce)->Arg(1)->Arg(4)->Arg(8)->Arg(kStreams)->Iterations(kScaleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// The libraries alone, one loop per thread: how far this machine lets the
// same work scale at all (shared caches, memory, clock under load).
void BM_DirectLoopsAtOnce(benchmark::State& state) {
    LongFile();
    for (auto _ : state) {
        ScaleRun r = StreamsAtOnce(static_cast<int>(state.range(0)), [] { return DirectLibraries(LongFile(), 48000); });
        if (r.run.bytes == 0) return state.SkipWithError("a loop failed");
        g_directScale.push_back(r);
        state.SetIterationTime(r.run.wall);
        state.SetBytesProcessed(static_cast<int64_t>(r.run.bytes) * state.iterations());
    }
}
BENCHMARK(BM_DirectLoopsAtOnce)->Arg(1)->Arg(kStreams)->Iterations(kScaleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- the summary

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// The median, and the best run beside it.
void PrintRun(const char* what, const std::string& name, double audioSeconds) {
    const Run r = MedianRun(name), best = BestRun(name);
    if (r.wall <= 0) {
        std::printf("  %-28s did not run\n", what);
        return;
    }
    std::printf("  %-28s wall %6.3f s (best %6.3f)  cpu %6.3f s (best %6.3f)  %4.0fx real time", what, r.wall, best.wall, r.cpu,
                best.cpu, audioSeconds / r.wall);
    if (r.bytes > 0) std::printf(", %.2f MB out", r.bytes / 1e6);
    std::printf("\n");
}

void PrintSummary() {
    const double audio = 300.0;
    std::printf("\n=== PCM pipeline: 300 s, 128 kbit/s, 44.1 kHz stereo, Read in 64 KiB chunks; medians of %d rounds\n", kRounds);
    const Run t48 = MedianRun("transcoder 48000"), d48 = MedianRun("direct 48000"), f48 = MedianRun("ffmpeg 48000");
    if (t48.wall > 0 || d48.wall > 0 || f48.wall > 0) {
        std::printf("LPCM 48000 (%.1f MB):\n", t48.bytes / 1e6);
        PrintRun("transcoder Read", "transcoder 48000", audio);
        PrintRun("libmpg123 + libsoxr direct", "direct 48000", audio);
        PrintRun("ffmpeg -f s16be -ar 48000", "ffmpeg 48000", audio);
    }
    const Run bt48 = BestRun("transcoder 48000"), bd48 = BestRun("direct 48000"), bf48 = BestRun("ffmpeg 48000");
    if (const double wall = MedianRatio("wall 48000"); wall > 0)
        std::printf("  wall / ffmpeg wall          = %.2f median of rounds (%.2f of medians, %.2f of bests)  (target at most 0.60: %s)\n",
                    wall, t48.wall / f48.wall, bt48.wall / bf48.wall, Verdict(wall <= 0.60));
    if (const double cpu = MedianRatio("cpu 48000"); cpu > 0)
        std::printf("  cpu / direct libraries cpu  = %.2f median of rounds (%.2f of medians, %.2f of bests)  (target at most 1.06: %s)\n",
                    cpu, t48.cpu / d48.cpu, bt48.cpu / bd48.cpu, Verdict(cpu <= 1.06));

    const Run t44 = MedianRun("transcoder 44100"), d44 = MedianRun("direct 44100"), m44 = MedianRun("mpg123 44100");
    if (t44.wall > 0 || d44.wall > 0 || m44.wall > 0) {
        std::printf("LPCM 44100 (%.1f MB):\n", t44.bytes / 1e6);
        PrintRun("transcoder Read", "transcoder 44100", audio);
        PrintRun("libmpg123 direct", "direct 44100", audio);
        PrintRun("mpg123 -s", "mpg123 44100", audio);
    }
    const Run bt44 = BestRun("transcoder 44100"), bd44 = BestRun("direct 44100"), bm44 = BestRun("mpg123 44100");
    if (const double speed = MedianRatio("speed 44100"); speed > 0)
        std::printf("  speed / mpg123 speed        = %.2f median of rounds (%.2f of medians, %.2f of bests)  (target at least 1.00: %s)\n",
                    speed, m44.wall / t44.wall, bm44.wall / bt44.wall, Verdict(speed >= 1.00));
    if (const double cpu = MedianRatio("cpu 44100"); cpu > 0)
        std::printf("  cpu / direct library cpu    = %.2f median of rounds (%.2f of medians, %.2f of bests)  (target at most 1.06: %s)\n", cpu,
                    t44.cpu / d44.cpu, bt44.cpu / bd44.cpu, Verdict(cpu <= 1.06));

    if (!g_firstByte.empty())
        std::printf("Time to first byte (Open + SeekTime to the middle + Start + first 64 KiB Read), %.1f MiB varying-rate file, %d runs:\n",
                    fs::exists(VaryingFile()) ? static_cast<double>(fs::file_size(VaryingFile())) / (1 << 20) : 0.0, kFirstByteRuns);
    for (const auto& [rate, runs] : g_firstByte) {
        if (runs.total.empty()) continue;
        std::vector<double> sorted = runs.total;
        std::sort(sorted.begin(), sorted.end());
        const double median = Median(sorted);
        std::printf("  LPCM %s: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms, first %.2f ms  (target median under 15 ms: %s)\n",
                    rate.c_str(), median, sorted[sorted.size() * 9 / 10], sorted.front(), sorted.back(), runs.total.front(),
                    Verdict(median < 15.0));
        std::printf("    medians: Open %.2f ms, SeekTime %.3f ms, Start %.2f ms, first Read %.2f ms\n", Median(runs.open),
                    Median(runs.seek), Median(runs.start), Median(runs.read));
    }

    if (!g_firstByteExact.empty())
        std::printf("Time to first byte with the exact length (Open + GetExactSize + SeekTime to the middle + Start + first Read), LPCM 48000:\n");
    for (const auto& [file, runs] : g_firstByteExact) {
        if (runs.total.empty()) continue;
        std::printf("  %s file: median %.2f ms (Open with GetExactSize %.2f ms, Start %.2f ms, first Read %.2f ms), %zu runs\n", file.c_str(),
                    Median(runs.total), Median(runs.open), Median(runs.start), Median(runs.read), runs.total.size());
    }

    const unsigned cores = std::thread::hardware_concurrency();
    struct Scale {
        std::vector<double> wall, cpu, growth;
        size_t bytes = 0;
    };
    std::map<int, Scale> scale;
    for (const ScaleRun& r : g_scale) {
        Scale& sc = scale[r.streams];
        sc.wall.push_back(r.run.wall);
        sc.cpu.push_back(r.run.cpu);
        sc.growth.push_back(static_cast<double>(r.residentGrowth));
        sc.bytes = r.run.bytes;
    }
    if (!scale.empty() && t48.wall > 0) {
        const double single = static_cast<double>(t48.bytes) / t48.wall;
        std::printf("Scale: streams at once, one thread each, LPCM 48000, %u cores (hardware_concurrency)%s; single stream %.1f MB/s:\n",
                    cores, cores < kStreams ? ", fewer cores than 16 streams" : "", single / 1e6);
        for (const auto& [n, sc] : scale) {
            const double aggregate = static_cast<double>(sc.bytes) / Median(sc.wall);
            std::printf("  %2d streams: aggregate %7.1f MB/s = %5.2f x single, %5.2f cores busy, resident growth %.2f MiB per stream\n", n,
                        aggregate / 1e6, aggregate / single, Median(sc.cpu) / Median(sc.wall), Median(sc.growth) / n / (1 << 20));
        }
    }
    if (const auto it = scale.find(kStreams); it != scale.end() && t48.wall > 0) {
        const Scale& sc = it->second;
        const double single = static_cast<double>(t48.bytes) / t48.wall;
        const double aggregate = static_cast<double>(sc.bytes) / Median(sc.wall);
        const double target = 0.8 * cores * single;
        std::printf("  %d streams: aggregate / single = %.2f  (target at least 0.8 x %u = %.1f, %.1f MB/s: %s)\n", kStreams,
                    aggregate / single, cores, 0.8 * cores, target / 1e6, Verdict(aggregate >= target));
        // A stream alone keeps more than one core busy (decoding and resampling
        // overlap): that bounds what the streams can reach together.
        const double busy = t48.cpu / t48.wall;
        std::printf("  one stream alone keeps %.2f cores busy: %d streams on %u cores reach at most %.1f x single\n", busy, kStreams,
                    cores, std::min<double>(kStreams, cores / busy));
        const double perCpuSecond = static_cast<double>(t48.bytes) / t48.cpu;
        // Judged per core: what the stream gets done with each
        // core it keeps busy, which the wall target lets exceed one.
        const double perCore = aggregate / (cores * perCpuSecond);
        std::printf("  per core: aggregate / (%u x single stream's %.1f MB per cpu second) = %.2f  (target at least 0.90: %s)\n", cores,
                    perCpuSecond / 1e6, perCore, Verdict(perCore >= 0.90));
        std::printf("  cpu of the %d streams %.2f s = %.2f x %d times the single stream's\n", kStreams, Median(sc.cpu),
                    Median(sc.cpu) / (kStreams * t48.cpu), kStreams);
        std::map<int, std::vector<double>> direct;
        for (const ScaleRun& r : g_directScale) direct[r.streams].push_back(static_cast<double>(r.run.bytes) / r.run.wall);
        if (direct.count(1) && direct.count(kStreams)) {
            const double alone = Median(direct[1]), together = Median(direct[kStreams]);
            std::printf("  the libraries alone, %d loops at once: %.2f x one loop alone (what this machine allows the work itself)\n",
                        kStreams, together / alone);
            std::printf("  transcoder %d streams / libraries %d loops = %.2f of their aggregate\n", kStreams, kStreams,
                        aggregate / together);
        }
        const double perStream = Median(sc.growth) / kStreams;
        std::printf("  resident growth with %d running: %.2f MiB per stream  (target under 4 MiB: %s)\n", kStreams, perStream / (1 << 20),
                    Verdict(perStream < 4.0 * (1 << 20)));
    }
    if (!g_start.empty())
        std::printf("Start on a %.0f MB constant-rate file (Open + SeekTime + Start + first 64 KiB Read), medians:\n",
                    fs::exists(LargeFile()) ? static_cast<double>(fs::file_size(LargeFile())) / 1e6 : 0.0);
    for (const auto& [what, runs] : g_start)
        std::printf("  at %-14s %8.1f ms to the first byte, %8.2f MiB read\n", what.c_str(), Median(runs.ms), Median(runs.mib));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TempDir registry;
    g_ready = RegisterFilters(registry);
    if (g_ready) {
        LongFile();
        VaryingFile();
        StreamThroughTranscoder(LongFile(), kProfileLpcm48000);  // modules loaded, heap warmed
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
