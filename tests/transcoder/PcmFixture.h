// The PCM tests' fixture: the system's filter modules of this build
// registered into a registry of the test process's own, and the decoded
// stream as samples.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <win/faults.h>
#include <win/kernel.h>

#include "TranscoderTestSupport.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

namespace fs = std::filesystem;

inline fs::path BinDir() { return fs::path(KVO_BIN_DIR); }

inline HRESULT CallRegistration(const fs::path& module, const char* entry) {
    HMODULE h = LoadLibraryExW(WidePath(module).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(h, entry));
    const HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(h);
    return hr;
}

const fs::path kFileSource = BinDir() / "KvoFileSource.ax";
const fs::path kSink = BinDir() / "DlnaSrc.ax";
const fs::path kWaveFitter = BinDir() / "DorskWaveFitterFilter.ax";
const fs::path kServer = BinDir() / "KvoMp3Transcoder.so";

// Samples of 16-bit stereo PCM in network byte order, per channel.
struct Pcm {
    std::vector<double> left, right;
};

inline Pcm FromNetworkOrder(const Bytes& bytes) {
    Pcm pcm;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        pcm.left.push_back(static_cast<int16_t>(bytes[i] << 8 | bytes[i + 1]) / 32768.0);
        pcm.right.push_back(static_cast<int16_t>(bytes[i + 2] << 8 | bytes[i + 3]) / 32768.0);
    }
    return pcm;
}

// Power of one frequency (Goertzel) over samples [from, to).
inline double PowerAt(const std::vector<double>& x, size_t from, size_t to, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / double(to - from);
}

inline double Rms(const std::vector<double>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return std::sqrt(sum / double(to - from));
}

class PcmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_haveComponents = fs::exists(kFileSource) && fs::exists(kSink) && fs::exists(kWaveFitter);
        if (!s_haveComponents) return;
        // A registry of this process's own: tests here unregister filters,
        // and other test processes of this program run at the same time.
        s_registry = fs::temp_directory_path() / ("kvo_transcoder_pcm_" + std::to_string(getpid()));
        fs::create_directories(s_registry);
        setenv("KVO_REGISTRY", (s_registry / "registry").c_str(), 1);
        EXPECT_EQ(CallRegistration(kFileSource, "DllRegisterServer"), S_OK);
        EXPECT_EQ(CallRegistration(kSink, "DllRegisterServer"), S_OK);
        // libgomp, which the wave fitter's resampler library loads, makes one
        // allocation when it loads and none to free it; kept resident, the
        // fitter's unload at exit does not turn that block into a reported leak.
        dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);

        // One stream before any test counts threads: what a process starts
        // once and keeps (the resampler's thread pool, a sanitizer's helper)
        // is then part of every test's starting count.
        const fs::path warmUp = s_registry / "warm-up.mp3";
        const Bytes tone = EncodeMp3(ToneSpec{}, {.infoFrame = false});
        FILE* f = std::fopen(warmUp.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(tone.data(), 1, tone.size(), f);
        std::fclose(f);
        ComPtr<IKvoMediaTranscoder> t = OpenPcm(WidePath(warmUp), kProfileLpcm48000);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_FALSE(ReadAll(t.get(), 65536).empty());
        EXPECT_EQ(t->Stop(), S_OK);
    }
    static void TearDownTestSuite() {
        if (s_registry.empty()) return;
        std::error_code ignored;
        fs::remove_all(s_registry, ignored);
        s_registry.clear();
    }

    void SetUp() override {
        if (!s_haveComponents) GTEST_SKIP() << "the filter modules are not built";
        fdsAtStart = CountOpenFds();
        threadsAtStart = CountThreads();
    }
    void TearDown() override {
        KvoFaultDisarm();
        if (!s_haveComponents) return;
        EXPECT_EQ(CountOpenFds(), fdsAtStart) << "a descriptor leaked";
        EXPECT_EQ(CountThreads(), threadsAtStart) << "a streaming thread outlived its graph";
    }

    std::u16string Write(const std::string& name, const Bytes& bytes) { return WidePath(dir.Write(name, bytes)); }

    static ComPtr<IKvoMediaTranscoder> OpenPcm(const std::u16string& path, const ProfileDefinition& profile = kProfileLpcm44100) {
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile p(profile);
        EXPECT_EQ(OpenFile(t.get(), path, &p), S_OK);
        return t;
    }

    static inline bool s_haveComponents = false;
    static inline fs::path s_registry;
    TempDir dir;
    int fdsAtStart = 0;
    int threadsAtStart = 0;
};

}  // namespace
}  // namespace kvo::test
