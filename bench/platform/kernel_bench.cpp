// Costs of the kernel and registry calls on the system's busy paths:
// activation reads the registry at every creation, the error log opens,
// waits for, releases and closes a named mutex for every line, and the
// pass-through stream reads its file in chunks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <win/comutil.h>
#include <win/platform.h>

namespace {

// A registry of its own, filled like a machine with the system registered.
class RegistryFile {
public:
    // Points KVO_REGISTRY at a new directory before the first registry call, then fills it. A
    // benchmark therefore has to construct this object before it opens a key.
    RegistryFile() {
        char tmpl[] = "/tmp/kvo-bench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("KVO_REGISTRY", (dir_ + "/registry").c_str(), 1);
        // The index becomes the first eight hex digits of the class id, so the ids run from
        // 00000000 to 0000003B.
        for (int i = 0; i < 60; ++i) {
            // The formatted key takes 59 characters and a terminator, 60 bytes in all, so it is
            // not cut short.
            char clsid[64];
            snprintf(clsid, sizeof clsid, "CLSID\\{%08X-1D16-4699-A5EA-658B6A90305F}\\InprocServer32", i);
            HKEY h = nullptr;
            const std::u16string path = kvo::FromUtf8(clsid);
            RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
            const std::u16string module = u"/opt/host/KvoMp3Transcoder.so";
            // The size is in bytes with the terminator: the 29 characters of the path give 60.
            RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                           static_cast<DWORD>((module.size() + 1) * 2));
            RegCloseKey(h);
        }
    }
    // rmdir removes only an empty directory, so the registry file and its lock file have to go
    // first.
    ~RegistryFile() {
        const std::string reg = dir_ + "/registry";
        unlink(reg.c_str());
        unlink((reg + ".lock").c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_;
};

void BM_RegistryLookup(benchmark::State& state) {
    RegistryFile registry;
    // 2A is 42, one of the 60 keys the constructor wrote, so the lookup finds its key.
    const std::u16string path = u"CLSID\\{0000002A-1D16-4699-A5EA-658B6A90305F}\\InprocServer32";
    for (auto _ : state) {
        HKEY h = nullptr;
        RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h);
        WCHAR buf[MAX_PATH];
        // Set again on each pass, because the query overwrites it with the size of the data it
        // found.
        DWORD cb = sizeof buf;
        benchmark::DoNotOptimize(RegQueryValueExW(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb));
        RegCloseKey(h);
    }
}
BENCHMARK(BM_RegistryLookup);

void BM_RegistryWrite(benchmark::State& state) {
    RegistryFile registry;
    HKEY h = nullptr;
    // The key is opened once outside the loop, so the figure covers setting the value, not opening
    // the key.
    RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    int n = 0;
    for (auto _ : state) {
        // The counter gives every write a new value; its conversion to UTF-16 is part of the
        // measured time.
        const std::u16string v = kvo::FromUtf8(std::to_string(++n));
        RegSetValueExW(h, u"Counter", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
    }
    RegCloseKey(h);
}
BENCHMARK(BM_RegistryWrite)->Unit(benchmark::kMicrosecond);

// One error-log line's worth of mutex work, as the logging library does it.
void BM_NamedMutexOpenWaitReleaseClose(benchmark::State& state) {
    // The process id keeps two runs at the same time from contending for one mutex.
    const std::u16string name = kvo::FromUtf8("kvo-bench-" + std::to_string(getpid()));
    for (auto _ : state) {
        // FALSE creates the mutex unowned, so the wait below is what acquires it and ReleaseMutex
        // balances that wait.
        HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
        CloseHandle(m);
    }
}
BENCHMARK(BM_NamedMutexOpenWaitReleaseClose)->Unit(benchmark::kMicrosecond);

void BM_NamedMutexWaitRelease(benchmark::State& state) {
    const std::u16string name = kvo::FromUtf8("kvo-bench-held-" + std::to_string(getpid()));
    // The handle stays open across the loop, so the difference from the benchmark above is the
    // cost of opening and closing.
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    for (auto _ : state) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}
BENCHMARK(BM_NamedMutexWaitRelease);

void BM_ReadFileChunks(benchmark::State& state) {
    char tmpl[] = "/tmp/kvo-bench-read-XXXXXX";
    const int fd = mkstemp(tmpl);
    const std::string chunk(1 << 20, 'x');
    // Sixteen writes of 1 MiB make a 16 MiB file.
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(write(fd, chunk.data(), chunk.size()));
    close(fd);
    const std::u16string path = kvo::FromUtf8(tmpl);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string buf(static_cast<size_t>(state.range(0)), '\0');
    for (auto _ : state) {
        DWORD got = 0;
        ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
        // A short read means the end of the file, so the next pass starts over. With 4096-byte
        // chunks, 4,096 reads come back full, then one returns 0 bytes and rewinds.
        if (got < buf.size()) SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    CloseHandle(h);
    // mkstemp put the real name into tmpl, so this removes the file made above.
    unlink(tmpl);
}
BENCHMARK(BM_ReadFileChunks)->Arg(4096)->Arg(65536);

void BM_WideToAnsiTruncate(benchmark::State& state) {
    // The letter takes two bytes in UTF-8, so even there the line needs about 400 bytes, well
    // within out.
    const std::u16string line(200, u'\u00E9');
    char out[1024];
    for (auto _ : state) benchmark::DoNotOptimize(KvoWideToAnsiTruncate(line.c_str(), -1, out, sizeof out));
}
BENCHMARK(BM_WideToAnsiTruncate);

}  // namespace

BENCHMARK_MAIN();
