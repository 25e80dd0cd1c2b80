// Costs of activation: each host object and filter the system creates goes
// through CoCreateInstance, and a registry class reads the registry each time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <win/comutil.h>
#include <win/platform.h>

#include "testmodule/TestModule.h"

namespace {

namespace fs = std::filesystem;

// The benchmarks time CoCreateInstance by where the class is found: a creator function given to
// the platform, a registered class object, a module named in the registry, or nowhere. The first
// two routes both end in CreatePlain and yield this object, which holds nothing but its count, so
// they differ in the lookup alone. main must set up all three sources before the benchmarks run,
// because Create treats a refused activation as an error and stops. After the run main revokes the
// class object and deletes the temporary registry.
class Plain final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // The out pointer is already null here, so a refused caller is not left with a stale one.
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = this;
        // This is the caller's reference, apart from the one the creator holds.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied first because refs_ is gone once the object deletes itself.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

private:
    // Starts at 1 for the creator, which has to release it.
    std::atomic<ULONG> refs_{1};
};

// The count goes 1 on new, 2 after a successful query and 1 after the Release, leaving the
// caller's reference. If the interface is refused it goes from 1 to 0, so the object is deleted
// and the error returned.
HRESULT CreatePlain(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    Plain* p = new Plain;
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

class PlainFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The counts are fixed because main holds the factory as a static and nothing deletes it
    // through Release; this is also why QueryInterface takes no reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override { return CreatePlain(outer, riid, ppv); }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

constexpr CLSID kPlatformClass = MakeGuid("{0D3A6B52-5C1E-4F0B-9A77-3E2C1D4B5A60}");
constexpr CLSID kRegisteredClass = MakeGuid("{0D3A6B52-5C1E-4F0B-9A77-3E2C1D4B5A61}");

void Create(benchmark::State& state, REFCLSID clsid, REFIID iid) {
    for (auto _ : state) {
        IUnknown* p = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, 0x17, iid, reinterpret_cast<void**>(&p)))) {
            state.SkipWithError("creation failed");
            // Google Benchmark does not leave a range-for loop by itself after SkipWithError, and
            // p holds no object to release.
            break;
        }
        // Releasing inside the loop puts the object's destruction into the measured time.
        p->Release();
    }
}

void BM_CreatePlatformClass(benchmark::State& state) { Create(state, kPlatformClass, IID_IUnknown); }
BENCHMARK(BM_CreatePlatformClass);

void BM_CreateFromRegisteredClassObject(benchmark::State& state) { Create(state, kRegisteredClass, IID_IUnknown); }
BENCHMARK(BM_CreateFromRegisteredClassObject);

// The module stays loaded by the first creation; each further one reads the registry.
void BM_CreateFromRegistryModule(benchmark::State& state) { Create(state, CLSID_TestGreeter, ITestGreeter::iid); }
BENCHMARK(BM_CreateFromRegistryModule);

// Times the failing lookup. This id differs from the two above in its last digit and is registered
// nowhere in this program, so the result is kept from the optimizer but not checked.
void BM_UnregisteredClass(benchmark::State& state) {
    const CLSID unknown = MakeGuid("{0D3A6B52-5C1E-4F0B-9A77-3E2C1D4B5A62}");
    for (auto _ : state) {
        void* p = nullptr;
        benchmark::DoNotOptimize(CoCreateInstance(unknown, nullptr, 0x17, IID_IUnknown, &p));
    }
}
BENCHMARK(BM_UnregisteredClass);

bool RegisterTestModule(const fs::path& registry) {
    // Must come before the first registry call, so that the key below goes into the temporary
    // registry.
    setenv("KVO_REGISTRY", registry.c_str(), 1);
    const std::u16string name = u"CLSID\\" + GuidToWString(CLSID_TestGreeter) + u"\\InprocServer32";
    const std::u16string path = kvo::FromUtf8(std::string(KVO_BIN_DIR) + "/kvo_com_testmodule.so");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0) return false;
    // A null value name sets the key's default value. The size is in bytes and includes the
    // terminator: a path of 10 characters gives 22.
    const LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                   static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "kvo-activation-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    static PlainFactory factory;
    DWORD cookie = 0;
    // The conditions run left to right, so the registry is redirected before either class is
    // registered.
    if (!RegisterTestModule(dir / "registry") || KvoRegisterPlatformClass(kPlatformClass, CreatePlain) != S_OK ||
        CoRegisterClassObject(kRegisteredClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoRevokeClassObject(cookie);
    // With an error code, remove_all reports a failed cleanup without throwing, and the exit
    // status stays 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
