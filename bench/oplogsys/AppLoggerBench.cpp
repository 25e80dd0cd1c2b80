// CAppLogger::Log as the error boundary calls it: a message composed in the
// stream, then the filter; dropped (the common case) or written to the error
// log with its open, append and close per line, by one process or eight.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <win/comutil.h>

#include "oplogsys/AppLogger.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kApplication[] = u"kivo.middle.KvoMp3Transcoder";

// A fresh folder under the system's temp folder.
fs::path MakeTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kvo-oplogsys-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// A host folder holding a configuration that admits the subject Default at the given levels.
class CHostFolder {
public:
    CHostFolder(int minLevel, int maxLevel) : m_path(MakeTempFolder()) {
        std::ofstream(m_path / "l4k.applog.xml") << "<opLogSys><FILTERLIST><FILTER subject=\"Default\" minLevel=\"" << minLevel
                                                 << "\" maxLevel=\"" << maxLevel << "\"/></FILTERLIST></opLogSys>";
    }
    ~CHostFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::u16string Wide() const { return kvo::FromUtf8(m_path.string() + "/"); }

private:
    fs::path m_path;
};

void LogOne(CAppLogger** logger, int32_t level) {
    opLogSys::CMessageStream message;
    message << "[ERR]" << " " << "<exception> " << "HRESULT" << "(0x" << std::hex << static_cast<HRESULT>(0x80070057) << ":"
            << u"The parameter is incorrect." << ")";
    CAppLogger::Log(logger, message, level, "./Mp3Converter", 726);
}

// Composing alone, as the boundary does before every call: the rest of the
// dropped case is the cost of Log itself.
void BM_ComposeOnly(benchmark::State& state) {
    for (auto _ : state) {
        opLogSys::CMessageStream message;
        message << "[ERR]" << " " << "<exception> " << "HRESULT" << "(0x" << std::hex << static_cast<HRESULT>(0x80070057) << ":"
                << u"The parameter is incorrect." << ")";
        benchmark::DoNotOptimize(message.str().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposeOnly);

// Filter admits levels 0 and 1; a level-4 message is dropped at the filter.
void BM_LogDroppedByFilter(benchmark::State& state) {
    CHostFolder host(0, 1);
    CAppLogger logger(u"Default", kApplication, host.Wide());
    CAppLogger* pointer = &logger;
    LogOne(&pointer, opLogSys::DBG);
    for (auto _ : state) LogOne(&pointer, opLogSys::DBG);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDroppedByFilter);

// No configuration at all: the empty filter drops everything.
void BM_LogWithoutConfiguration(benchmark::State& state) {
    const fs::path empty = MakeTempFolder();
    CAppLogger logger(u"Default", kApplication, kvo::FromUtf8(empty.string() + "/"));
    CAppLogger* pointer = &logger;
    LogOne(&pointer, opLogSys::ERR);
    for (auto _ : state) LogOne(&pointer, opLogSys::ERR);
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(empty);
}
BENCHMARK(BM_LogWithoutConfiguration);

void BM_LogWrittenToErrorLog(benchmark::State& state) {
    CHostFolder host(0, 4);
    CAppLogger logger(u"Default", kApplication, host.Wide());
    CAppLogger* pointer = &logger;
    LogOne(&pointer, opLogSys::ERR);
    for (auto _ : state) LogOne(&pointer, opLogSys::ERR);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWrittenToErrorLog)->UseRealTime();

// Seven more processes write to the same error log all the time this one is
// measured; "all_processes" counts the lines of all eight per second.
void BM_LogWrittenToErrorLog8Processes(benchmark::State& state) {
    constexpr int kOthers = 7;
    CHostFolder host(0, 4);
    auto* shared = static_cast<std::atomic<long long>*>(
        mmap(nullptr, sizeof(std::atomic<long long>) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (&shared[0]) std::atomic<long long>(0);  // lines written by the others
    new (&shared[1]) std::atomic<long long>(0);  // 1: stop
    std::vector<pid_t> others;
    for (int i = 0; i < kOthers; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            CAppLogger logger(u"Default", kApplication, host.Wide());
            CAppLogger* pointer = &logger;
            while (shared[1].load() == 0) {
                LogOne(&pointer, opLogSys::ERR);
                shared[0].fetch_add(1);
            }
            _exit(0);
        }
        others.push_back(pid);
    }
    CAppLogger logger(u"Default", kApplication, host.Wide());
    CAppLogger* pointer = &logger;
    LogOne(&pointer, opLogSys::ERR);
    const long long before = shared[0].load();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) LogOne(&pointer, opLogSys::ERR);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long byOthers = shared[0].load() - before;
    shared[1].store(1);
    for (pid_t pid : others) waitpid(pid, nullptr, 0);
    munmap(shared, sizeof(std::atomic<long long>) * 2);
    state.SetItemsProcessed(state.iterations());
    state.counters["all_processes"] =
        benchmark::Counter(static_cast<double>(byOthers + static_cast<long long>(state.iterations())) / seconds);
}
BENCHMARK(BM_LogWrittenToErrorLog8Processes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
