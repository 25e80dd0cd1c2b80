// Fault injection from a cold start: nothing of the server is loaded, and the
// host's visit begins with CoCreateInstance, so the walk reaches the loads of
// the server, the host's profile module and the filter modules, their
// load-time set-up and the creation of every class. After each run the host
// lets everything go and the modules unload; a leaked object would keep the
// server loaded. The next cold visit must then succeed in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <win/faults.h>
#include <win/platform.h>

#include "HostProcess.h"

namespace kvo::reliability {
namespace {

constexpr ULONG kChunk = 32768;

struct Site {
    uint32_t mask;
    const char* name;
};
constexpr Site kSites[] = {
    {KVO_FAULT_FILE_OPEN, "file open"},   {KVO_FAULT_FILE_READ, "file read"},     {KVO_FAULT_FILE_SEEK, "file seek"},
    {KVO_FAULT_ALLOC, "allocation"},      {KVO_FAULT_MODULE_LOAD, "module load"}, {KVO_FAULT_CLASS_CREATE, "class creation"},
};

// What one cold visit produced.
struct ColdVisit {
    std::vector<std::pair<std::string, HRESULT>> failures;
    std::vector<std::string> violations;
    OwnedArray supported;
    HRESULT supportedHr = E_UNEXPECTED;
    Bytes passThrough, pcm;
    bool passThroughDone = false, pcmDone = false;
};

class ColdStart : public ::testing::Test {
protected:
    void SetUp() override {
        HostProcess& host = HostProcess::Get();
        if (!host.Ready()) GTEST_SKIP() << host.Problem();
        CoFreeUnusedLibraries();
        if (ServerLoaded()) GTEST_SKIP() << "the server is held loaded by an earlier test of this process";
        m_file = CbrTone("cold.mp3", 600);
        m_path = std::make_unique<PathArg>(m_file.path);
    }
    void TearDown() override { KvoFaultDisarm(); }

    // CoCreateInstance to the last Close. A failing step ends the visit
    // (the host gives up on the file); the results are judged later.
    void Visit(ColdVisit& v) {
        auto ok = [&](const char* step, HRESULT hr) {
            if (hr == S_OK) return true;
            v.failures.emplace_back(step, hr);
            if (!IsSoundFailure(hr)) v.violations.push_back(std::string(step) + " answered " + Hex(hr));
            if (!KvoFaultFired()) v.violations.push_back(std::string(step) + " failed though no call had failed");
            return false;
        };
        ComPtr<IKvoMediaTranscoderInfo> info;
        if (!ok("CoCreateInstance", CreateInfo(info))) return;
        if (!ok("CheckAvailability", info->CheckAvailability(0))) return;
        v.supportedHr = info->GetSupportedProfiles(v.supported.put());
        if (!ok("GetSupportedProfiles", v.supportedHr)) return;
        ComPtr<IKvoMediaTranscoder> t;
        if (!ok("CreateTranscoder", info->CreateTranscoder(t.put()))) return;
        // "MP3" and LPCM at 44.1 kHz, by their places in the list, which
        // the judge checks: reading them here would call the host objects.
        const std::vector<ComPtr<ITranscodeProfile>> profiles = ProfilesOf(v.supported.get());
        if (profiles.size() != 5 || !profiles[0] || !profiles[2]) return;
        for (bool pcm : {false, true}) {
            const char* open = pcm ? "PCM Open" : "pass-through Open";
            const char* start = pcm ? "PCM Start" : "pass-through Start";
            const char* read = pcm ? "PCM Read" : "pass-through Read";
            Bytes& out = pcm ? v.pcm : v.passThrough;
            if (!ok(open, t->Open(m_path->get(), profiles[pcm ? 2 : 0].get()))) return;
            if (!ok(start, t->Start())) {
                t->Close();
                return;
            }
            for (int i = 0; i < 1000; ++i) {
                ReadOut r = ReadOnce(t.get(), kChunk);
                if (!ok(read, r.hr)) {
                    t->Close();
                    return;
                }
                out.insert(out.end(), r.bytes.begin(), r.bytes.end());
                if (r.end) break;
            }
            t->Close();
            (pcm ? v.pcmDone : v.passThroughDone) = true;
        }
    }

    void Judge(ColdVisit& v, bool mustComplete) {
        if (SUCCEEDED(v.supportedHr)) {
            const std::string got = DescribeProfiles(v.supported.get());
            if (got != m_supported) v.violations.push_back("GetSupportedProfiles succeeded with " + got);
        }
        if (v.passThroughDone && v.passThrough != m_file.bytes) v.violations.push_back("pass-through stream unlike the file");
        // A finished PCM stream is the whole undisturbed one: a failure on the
        // graph's own thread ends it with a failing Read instead.
        if (v.pcmDone && v.pcm != m_pcm) v.violations.push_back("PCM stream unlike the undisturbed one");
        if (mustComplete && (!v.failures.empty() || !v.pcmDone || v.pcm.size() != m_pcm.size()))
            v.violations.push_back("an undisturbed cold visit did not complete");
    }

    // Everything let go: the modules unload, and the process is as before.
    void LetGo(ColdVisit& v) {
        v.supported = OwnedArray();
        CoFreeUnusedLibraries();
        if (ServerLoaded()) v.violations.push_back("the server stays loaded: an object or lock was not given back");
        const int fds = CountFds();
        if (fds != m_fds) v.violations.push_back("descriptors: " + std::to_string(fds) + " instead of " + std::to_string(m_fds));
        const int threads = SettledThreadCount(m_threads);
        if (threads != m_threads) v.violations.push_back("threads: " + std::to_string(threads) + " instead of " + std::to_string(m_threads));
    }

    ToneFile m_file;
    std::unique_ptr<PathArg> m_path;
    std::string m_supported;
    Bytes m_pcm;
    int m_fds = 0;
    int m_threads = 0;
};

TEST_F(ColdStart, EveryPlatformCallFromActivationToTheLastClose) {
    {
        // The undisturbed results; the process figures are taken after one
        // cold visit, when what stays for good (a thread pool) is in place.
        ColdVisit first;
        Visit(first);
        ASSERT_TRUE(first.failures.empty()) << first.failures.front().first << " " << Hex(first.failures.front().second);
        m_supported = DescribeProfiles(first.supported.get());
        ASSERT_EQ(std::count(m_supported.begin(), m_supported.end(), '{'), 5) << m_supported;
        ASSERT_EQ(first.passThrough, m_file.bytes);
        m_pcm = first.pcm;
        ASSERT_GT(m_pcm.size(), 50000u);
        first.supported = OwnedArray();
        CoFreeUnusedLibraries();
        ASSERT_FALSE(ServerLoaded());
        m_fds = CountFds();
        m_threads = QuietThreadCount();
    }

    uint64_t runs = 0, fired = 0, failed = 0, bad = 0, reported = 0;
    std::map<std::string, std::map<std::string, int>> results;
    for (const Site& site : kSites) {
        ColdVisit counted;
        KvoFaultArm(site.mask, UINT64_MAX);
        Visit(counted);
        const uint64_t total = KvoFaultCallCount();
        KvoFaultDisarm();
        Judge(counted, true);
        LetGo(counted);
        ASSERT_TRUE(counted.violations.empty()) << site.name << " undisturbed: " << counted.violations.front();

        for (uint64_t n = 1; n <= total; ++n) {
            std::ostringstream what;
            what << "cold start, " << site.name << " call " << n << " of " << total;
            const char* only = std::getenv("KVO_RELIABILITY_FAULT");
            if (only && *only && std::string(only) != std::string(site.name) + ":" + std::to_string(n)) continue;
            Watchdog::Arm(std::chrono::seconds(120), what.str());
            ColdVisit v;
            KvoFaultArm(site.mask, n);
            Visit(v);
            fired += KvoFaultFired();
            KvoFaultDisarm();
            Judge(v, false);
            LetGo(v);
            ColdVisit after;
            Visit(after);
            Judge(after, true);
            LetGo(after);
            Watchdog::Disarm();
            ++runs;
            failed += !v.failures.empty();
            for (const auto& [step, hr] : v.failures) ++results[step][Hex(hr)];
            for (const std::string& text : after.violations) v.violations.push_back("afterwards: " + text);
            bad += !v.violations.empty();
            for (const std::string& text : v.violations)
                if (++reported <= 40) ADD_FAILURE() << what.str() << ": " << text;
        }
        std::printf("[ cold     ] %-14s %5llu calls\n", site.name, static_cast<unsigned long long>(total));
    }
    std::printf("[ cold     ] %llu runs, %llu faults injected, %llu runs with a failing call\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(fired), static_cast<unsigned long long>(failed));
    for (const auto& [step, codes] : results) {
        std::printf("[ cold     ]   %-22s", step.c_str());
        for (const auto& [hr, count] : codes) std::printf(" %s x%d", hr.c_str(), count);
        std::printf("\n");
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(fired, runs / 2);
}

}  // namespace
}  // namespace kvo::reliability
