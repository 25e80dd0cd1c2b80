// Costs of the COM stand-in calls that sit on the streaming path.
#include <benchmark/benchmark.h>

#include <string>
#include <win/comutil.h>
#include <win/faults.h>

namespace {

// Each benchmark repeats one platform call, or one sequence of creating, filling and destroying,
// with its input text built before the loop so that only the calls are timed. The benchmarks share
// no data and can run in any order; this one disarms fault injection itself first.
void BM_FaultHitDisarmed(benchmark::State& state) {
    KvoFaultDisarm();
    for (auto _ : state) benchmark::DoNotOptimize(KvoFaultHit(KVO_FAULT_ALLOC));
}
BENCHMARK(BM_FaultHitDisarmed);

void BM_BstrAllocFree(benchmark::State& state) {
    const std::u16string text(static_cast<size_t>(state.range(0)), u'x');
    for (auto _ : state) {
        BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        // Keeps the compiler from treating the string as unused.
        benchmark::DoNotOptimize(b);
        SysFreeString(b);
    }
}
BENCHMARK(BM_BstrAllocFree)->Arg(16)->Arg(260);

// A Read chunk: a byte vector filled through AccessData.
void BM_ByteVectorChunk(benchmark::State& state) {
    const auto n = static_cast<ULONG>(state.range(0));
    for (auto _ : state) {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, n);
        void* data = nullptr;
        SafeArrayAccessData(psa, &data);
        benchmark::DoNotOptimize(data);
        // Access locks the array, and a locked array cannot be destroyed, so this has to come
        // before SafeArrayDestroy.
        SafeArrayUnaccessData(psa);
        SafeArrayDestroy(psa);
    }
    // Turns the rate into bytes per second: 1,000 iterations at 4096 count as 4,096,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ByteVectorChunk)->Arg(4096)->Arg(65536);

// Its count never deletes it, because the one instance lives on the benchmark's stack.
class Nop final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

private:
    ULONG refs_ = 1;
};

// A profile list: VARIANT elements holding interface references.
void BM_VariantListBuildDestroy(benchmark::State& state) {
    Nop obj;
    const auto n = static_cast<LONG>(state.range(0));
    for (auto _ : state) {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UNKNOWN;
        // v only lends the pointer and takes no reference, so it is not cleared afterwards. The
        // array's elements hold references of their own, which SafeArrayDestroy gives back.
        v.punkVal = &obj;
        for (LONG i = 0; i < n; ++i) SafeArrayPutElement(psa, &i, &v);
        SafeArrayDestroy(psa);
    }
}
BENCHMARK(BM_VariantListBuildDestroy)->Arg(4)->Arg(64);

void BM_PathToUtf8(benchmark::State& state) {
    // The text mixes ASCII, letters of two UTF-8 bytes and one character that is a surrogate pair
    // in UTF-16 and four bytes in UTF-8.
    const std::u16string path = u"/srv/media/music/\u00c4rger \u00fcber Stra\u00dfen/track 01 \U0001F3B5.mp3";
    for (auto _ : state) benchmark::DoNotOptimize(kvo::ToUtf8(path));
}
BENCHMARK(BM_PathToUtf8);

void BM_PathFromUtf8(benchmark::State& state) {
    // Made from the same text as above, so the two directions can be compared.
    const std::string path = kvo::ToUtf8(u"/srv/media/music/\u00c4rger \u00fcber Stra\u00dfen/track 01 \U0001F3B5.mp3");
    for (auto _ : state) benchmark::DoNotOptimize(kvo::FromUtf8(path));
}
BENCHMARK(BM_PathFromUtf8);

}  // namespace

BENCHMARK_MAIN();
