// Fault injection through the platform: a host's whole visit to a file (the
// info object's profile list and media properties, a pass-through session
// and a PCM session) is run once undisturbed to count the platform calls of
// each kind it makes, then once for every one of those calls with that call
// failing. Each run must answer with a sound failure code or succeed with the
// undisturbed results (a successful Read delivers exactly the undisturbed
// bytes), must not hang, must give back its threads and descriptors, and the
// same objects must then serve a fresh Open with the right result.
// LeakSanitizer, in the sanitizer build, sees whatever a failure leaks.
// A walk takes seconds even under the sanitizers, so every build walks every
// call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <win/faults.h>
#include <win/platform.h>

#include "HostProcess.h"

namespace kvo::reliability {
namespace {

constexpr ULONG kChunk = 16384;
constexpr LONG kSeekMs = 250;

struct Site {
    uint32_t mask;
    const char* name;
};
constexpr Site kSites[] = {
    {KVO_FAULT_FILE_OPEN, "file open"},   {KVO_FAULT_FILE_READ, "file read"},     {KVO_FAULT_FILE_SEEK, "file seek"},
    {KVO_FAULT_ALLOC, "allocation"},      {KVO_FAULT_MODULE_LOAD, "module load"}, {KVO_FAULT_CLASS_CREATE, "class creation"},
};

// KVO_RELIABILITY_FAULT="<site name>:<n>" runs only that one fault, to
// reproduce a finding under a debugger.
bool Selected(const char* site, uint64_t n) {
    const char* only = std::getenv("KVO_RELIABILITY_FAULT");
    if (!only || !*only) return true;
    return std::string(only) == std::string(site) + ":" + std::to_string(n);
}

bool IsFileSite(uint32_t mask) { return mask & (KVO_FAULT_FILE_OPEN | KVO_FAULT_FILE_READ | KVO_FAULT_FILE_SEEK); }

std::vector<std::pair<std::string, std::string>> SplitProperties(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        const size_t eq = item.find('=');
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    return out;
}

// Media properties from a whole-file scan that stopped at a failed file
// call: the duration of the frames counted so far (none: no duration), and
// their average bit rate; everything else as undisturbed.
bool ShorterAnalysis(const std::string& got, const std::string& expected) {
    auto g = SplitProperties(got), e = SplitProperties(expected);
    if (e.empty() || e.front().first != "duration") return false;
    const std::string fullDuration = e.front().second;
    e.erase(e.begin());
    if (!g.empty() && g.front().first == "duration") {
        // "HH:MM:SS.mmm" of equal widths order as text.
        if (g.front().second.size() != fullDuration.size() || g.front().second >= fullDuration) return false;
        g.erase(g.begin());
    }
    if (g.size() != e.size()) return false;
    for (size_t i = 0; i < g.size(); ++i)
        if (g[i].first != e[i].first || (g[i].second != e[i].second && g[i].first != "bitrate")) return false;
    return true;
}

enum Part { kInfoPart, kPassThroughPart, kPcmPart, kParts };
const char* const kPartNames[] = {"info", "pass-through", "PCM"};

// What the undisturbed visit gives.
struct Reference {
    std::string profiles;
    std::string passThroughProperties;
    std::string pcmProperties;
    LONG durationMs = 0;
    LONG seekMsOut = 0;
    LONGLONG seekByte = 0;
    Bytes passThrough;  // from the time seek to the end
    Bytes pcm;          // from the time seek to the end
};

// One run with a fault armed: what it produced, and what was wrong with it.
struct Visited {
    std::vector<std::string> violations;
    // The first failing call of each part and its result.
    std::vector<std::pair<std::string, HRESULT>> failures;
    HRESULT profilesHr = E_UNEXPECTED;
    OwnedArray profiles;
    HRESULT passThroughPropertiesHr = E_UNEXPECTED;
    OwnedArray passThroughProperties;
    HRESULT pcmPropertiesHr = E_UNEXPECTED;
    OwnedArray pcmProperties;
    int firedInPart = -1;
    bool degraded = false;  // a shorter analysis, as a failed file call allows

    void Violation(const std::string& text) { violations.push_back(text); }
};

class FaultWalk : public ::testing::Test {
protected:
    void SetUp() override {
        HostProcess& host = HostProcess::Get();
        if (!host.Ready()) GTEST_SKIP() << host.Problem();
    }
    void TearDown() override { KvoFaultDisarm(); }

    // Creates the objects and takes the undisturbed results.
    void Prepare(const ToneFile& file) {
        m_file = file;
        m_path = std::make_unique<PathArg>(file.path);
        ASSERT_EQ(Hex(CreateInfo(m_info)), Hex(S_OK));
        ASSERT_EQ(Hex(m_info->CreateTranscoder(m_transcoder.put())), Hex(S_OK));
        OwnedArray list;
        ASSERT_EQ(Hex(m_info->GetProfilesForFile(m_path->get(), list.put())), Hex(S_OK));
        m_reference.profiles = DescribeProfiles(list.get());
        for (const ComPtr<ITranscodeProfile>& p : ProfilesOf(list.get())) {
            VARIANT_BOOL converted = VARIANT_FALSE;
            ASSERT_EQ(p->get_Converted(&converted), S_OK);
            (converted == VARIANT_TRUE ? m_pcmProfile : m_passThroughProfile) = p;
        }
        ASSERT_TRUE(m_passThroughProfile && m_pcmProfile) << m_reference.profiles;

        OwnedArray properties;
        ASSERT_EQ(Hex(m_info->GetMediaInfo(m_path->get(), m_passThroughProfile.get(), properties.put())), Hex(S_OK));
        m_reference.passThroughProperties = DescribeProperties(properties.get());
        ASSERT_EQ(Hex(m_info->GetMediaInfo(m_path->get(), m_pcmProfile.get(), properties.put())), Hex(S_OK));
        m_reference.pcmProperties = DescribeProperties(properties.get());

        ASSERT_EQ(Hex(m_transcoder->Open(m_path->get(), m_passThroughProfile.get())), Hex(S_OK));
        ASSERT_EQ(Hex(m_transcoder->GetDuration(&m_reference.durationMs)), Hex(S_OK));
        ASSERT_GT(m_reference.durationMs, 1000);
        ASSERT_EQ(Hex(m_transcoder->SeekTime(kSeekMs, &m_reference.seekMsOut, &m_reference.seekByte)), Hex(S_OK));
        ASSERT_GT(m_reference.seekByte, 0);
        m_reference.passThrough.assign(m_file.bytes.begin() + m_reference.seekByte, m_file.bytes.end());
        m_transcoder->Close();
        ASSERT_EQ(FreshSession(false, m_reference.passThrough), "");
        ASSERT_TRUE(ReadPcm(m_reference.pcm));
        ASSERT_GT(m_reference.pcm.size(), 100000u);
        // Twice: the decoded stream is the same every time, so a run can be held to it.
        Bytes again;
        ASSERT_TRUE(ReadPcm(again));
        ASSERT_EQ(again == m_reference.pcm, true) << "the undisturbed PCM stream differs between two sessions";

        // One whole visit before counting: what happens once per process
        // (modules loaded, classes found) is then out of every count.
        Visited warmUp;
        Visit(warmUp);
        Judge(warmUp, 0);
        ASSERT_TRUE(warmUp.violations.empty()) << warmUp.violations.front();
        m_fds = CountFds();
        m_threads = QuietThreadCount();
    }

    void Release() {
        m_passThroughProfile.reset();
        m_pcmProfile.reset();
        m_transcoder.reset();
        m_info.reset();
    }

    bool ReadPcm(Bytes& out) {
        out.clear();
        if (m_transcoder->Open(m_path->get(), m_pcmProfile.get()) != S_OK) return false;
        LONG ms = 0;
        LONGLONG byte = 0;
        if (m_transcoder->SeekTime(kSeekMs, &ms, &byte) != S_OK || ms != kSeekMs || byte != -1) return false;
        if (m_transcoder->Start() != S_OK) return false;
        for (int i = 0; i < 10000; ++i) {
            ReadOut r = ReadOnce(m_transcoder.get(), kChunk);
            if (r.hr != S_OK) return false;
            out.insert(out.end(), r.bytes.begin(), r.bytes.end());
            if (r.end) break;
        }
        m_transcoder->Stop();
        m_transcoder->Close();
        return true;
    }

    // The part boundaries of every site's count in one undisturbed visit.
    struct Counts {
        uint64_t end[kParts] = {};
    };
    Counts Count(uint32_t mask) {
        m_site = 0;
        KvoFaultArm(mask, UINT64_MAX);
        Visited run;
        Counts c;
        Visit(run, &c);
        KvoFaultDisarm();
        Judge(run, mask);
        EXPECT_TRUE(run.violations.empty()) << "undisturbed: " << run.violations.front();
        return c;
    }

    // A session from Open to Close; "" when every call succeeded with the
    // undisturbed results, else the first problem.
    std::string FreshSession(bool pcm, const Bytes& expected) {
        IKvoMediaTranscoder* t = m_transcoder.get();
        HRESULT hr = t->Open(m_path->get(), pcm ? m_pcmProfile.get() : m_passThroughProfile.get());
        if (hr != S_OK) return "fresh Open: " + Hex(hr);
        LONG ms = 0;
        LONGLONG byte = 0;
        hr = t->SeekTime(kSeekMs, &ms, &byte);
        if (hr != S_OK) return "fresh SeekTime: " + Hex(hr);
        if (ms != kSeekMs || byte != (pcm ? -1 : m_reference.seekByte)) return "fresh SeekTime: position " + std::to_string(byte);
        if ((hr = t->Start()) != S_OK) return "fresh Start: " + Hex(hr);
        Bytes got;
        for (size_t i = 0; i <= expected.size() / kChunk + 2; ++i) {
            ReadOut r = ReadOnce(t, kChunk);
            if (r.hr != S_OK) return "fresh Read: " + Hex(r.hr);
            got.insert(got.end(), r.bytes.begin(), r.bytes.end());
            if (r.end) break;
        }
        if (got != expected) return "fresh session: " + std::to_string(got.size()) + " bytes unlike the undisturbed " + std::to_string(expected.size());
        if ((hr = t->Stop()) != S_OK) return "fresh Stop: " + Hex(hr);
        if ((hr = t->Close()) != S_OK) return "fresh Close: " + Hex(hr);
        return "";
    }

    // The host's visit. Each part ends at its first failure (the host gives
    // up on it and closes), and the next part runs. Only what costs no
    // counted platform call is judged here; Judge does the rest.
    void Visit(Visited& run, Counts* counts = nullptr) {
        auto partDone = [&](Part part) {
            if (counts) counts->end[part] = KvoFaultCallCount();
            if (run.firedInPart < 0 && KvoFaultFired()) run.firedInPart = part;
        };
        run.profilesHr = m_info->GetProfilesForFile(m_path->get(), run.profiles.put());
        run.passThroughPropertiesHr = m_info->GetMediaInfo(m_path->get(), m_passThroughProfile.get(), run.passThroughProperties.put());
        run.pcmPropertiesHr = m_info->GetMediaInfo(m_path->get(), m_pcmProfile.get(), run.pcmProperties.put());
        partDone(kInfoPart);
        Session(run, false);
        partDone(kPassThroughPart);
        Session(run, true);
        partDone(kPcmPart);
    }

    void Session(Visited& run, bool pcm) {
        IKvoMediaTranscoder* t = m_transcoder.get();
        const std::string mode = pcm ? "PCM " : "pass-through ";
        // The file analysis of Open and the frame walk of a time seek end
        // early at a failed file call and answer with what they had read.
        auto degradedAllowed = [&] { return IsFileSite(m_site) && KvoFaultFired(); };
        // False when the call failed: the failure is recorded and checked,
        // and the host closes the session.
        auto ok = [&](const char* step, HRESULT hr) {
            if (hr == S_OK) return true;
            run.failures.emplace_back(mode + step, hr);
            if (!IsSoundFailure(hr)) run.Violation(mode + step + " answered " + Hex(hr));
            if (!KvoFaultFired()) run.Violation(mode + step + " failed with " + Hex(hr) + " though no call had failed");
            const HRESULT closed = t->Close();
            if (closed != S_OK) run.Violation(mode + "Close after the failure answered " + Hex(closed));
            return false;
        };
        if (!ok("Open", t->Open(m_path->get(), pcm ? m_pcmProfile.get() : m_passThroughProfile.get()))) return;
        LONGLONG size = 0;
        if (!ok("GetSize", t->GetSize(&size))) return;
        const LONGLONG expectedSize = pcm ? -1 : static_cast<LONGLONG>(m_file.bytes.size());
        if (size != expectedSize) run.Violation(mode + "GetSize succeeded with " + std::to_string(size));
        LONG duration = 0;
        if (!ok("GetDuration", t->GetDuration(&duration))) return;
        if (duration != m_reference.durationMs) {
            if (degradedAllowed() && duration < m_reference.durationMs)
                run.degraded = true;
            else
                run.Violation(mode + "GetDuration succeeded with " + std::to_string(duration) + " instead of " +
                              std::to_string(m_reference.durationMs));
        }
        LONG ms = 0;
        LONGLONG byte = 0;
        if (!ok("SeekTime", t->SeekTime(kSeekMs, &ms, &byte))) return;
        const LONGLONG expectedByte = pcm ? -1 : m_reference.seekByte;
        if (ms != kSeekMs) run.Violation(mode + "SeekTime succeeded with the time " + std::to_string(ms));
        if (byte != expectedByte) {
            if (!pcm && degradedAllowed() && byte >= 0 && byte <= size)
                run.degraded = true;
            else
                run.Violation(mode + "SeekTime succeeded at byte " + std::to_string(byte) + " instead of " + std::to_string(expectedByte));
        }
        // Pass-through: the file's bytes from where the seek says it went.
        Bytes fromSeek;
        if (!pcm && byte >= 0 && byte <= static_cast<LONGLONG>(m_file.bytes.size()))
            fromSeek.assign(m_file.bytes.begin() + byte, m_file.bytes.end());
        const Bytes& expected = pcm ? m_reference.pcm : fromSeek;
        if (!ok("Start", t->Start())) return;
        size_t offset = 0;
        for (size_t reads = 0;; ++reads) {
            if (reads > expected.size() / kChunk + 2) {
                run.Violation(mode + "stream did not end");
                break;
            }
            ReadOut r = ReadOnce(t, kChunk);
            if (r.hr == S_OK && (!r.written || !r.wellFormed)) run.Violation(mode + "Read succeeded without a proper array");
            if (r.hr != S_OK && r.written) run.Violation(mode + "failed Read wrote its out parameters");
            if (!ok("Read", r.hr)) return;
            const bool matches = offset + r.bytes.size() <= expected.size() &&
                                 std::equal(r.bytes.begin(), r.bytes.end(), expected.begin() + static_cast<ptrdiff_t>(offset));
            if (!matches) {
                run.Violation(mode + "Read succeeded with bytes unlike the undisturbed stream at offset " + std::to_string(offset));
                break;
            }
            offset += r.bytes.size();
            if (r.end) break;
            if (r.bytes.size() < kChunk && !pcm) run.Violation(mode + "short Read without the end flag");
        }
        // A failure on the graph's own thread reaches the reader as a failing Read, never as an early end.
        if (offset != expected.size())
            run.Violation(mode + "stream ended after " + std::to_string(offset) + " of " + std::to_string(expected.size()) + " bytes");
        if (!ok("Stop", t->Stop())) return;
        if (!ok("Close", t->Close())) return;
    }

    // The info answers, judged with the fault disarmed (reading them calls
    // the host objects, which allocate).
    void Judge(Visited& run, uint32_t site) {
        auto judge = [&](const char* what, HRESULT hr, const OwnedArray& array, const std::string& expected, bool isList) {
            if (FAILED(hr)) {
                run.failures.emplace_back(what, hr);
                if (!IsSoundFailure(hr)) run.Violation(std::string(what) + " answered " + Hex(hr));
                return;
            }
            const std::string got = isList ? DescribeProfiles(array.get()) : DescribeProperties(array.get());
            if (got == expected) return;
            // The per-file list swallows what the file analysis raises and
            // answers with what it had: nothing, for a file it cannot read.
            if (isList && got.empty() && IsFileSite(site)) return;
            if (!isList && IsFileSite(site) && ShorterAnalysis(got, expected)) {
                run.degraded = true;
                return;
            }
            run.Violation(std::string(what) + " succeeded with " + got + " instead of " + expected);
        };
        judge("GetProfilesForFile", run.profilesHr, run.profiles, m_reference.profiles, true);
        judge("GetMediaInfo pass-through", run.passThroughPropertiesHr, run.passThroughProperties, m_reference.passThroughProperties, false);
        judge("GetMediaInfo PCM", run.pcmPropertiesHr, run.pcmProperties, m_reference.pcmProperties, false);
    }

    // After a run: the objects serve a fresh visit, and the process has its
    // threads and descriptors back.
    void Recover(Visited& run) {
        OwnedArray list;
        const HRESULT hr = m_info->GetProfilesForFile(m_path->get(), list.put());
        if (hr != S_OK || DescribeProfiles(list.get()) != m_reference.profiles) run.Violation("the info object no longer answers as before");
        list = OwnedArray();
        const std::string passThrough = FreshSession(false, m_reference.passThrough);
        if (!passThrough.empty()) run.Violation(passThrough);
        // A fault in the earlier parts was followed by a PCM session on the same object.
        if (run.firedInPart == kPcmPart || run.firedInPart < 0) {
            const std::string pcm = FreshSession(true, m_reference.pcm);
            if (!pcm.empty()) run.Violation(pcm);
        }
        const int fds = CountFds();
        if (fds != m_fds) run.Violation("descriptors: " + std::to_string(fds) + " instead of " + std::to_string(m_fds));
        const int threads = SettledThreadCount(m_threads);
        if (threads != m_threads)
            run.Violation("threads: " + std::to_string(threads) + " instead of " + std::to_string(m_threads) + ": " + ThreadNames());
    }

    struct Figures {
        uint64_t runs = 0, fired = 0, failedRuns = 0, degraded = 0, violatingRuns = 0, reported = 0;
        std::map<std::string, std::map<std::string, int>> results;  // step → HRESULT → runs
    };

    // Every call of every site.
    void Walk() {
        Figures figures;
        for (const Site& site : kSites) {
            const Counts counts = Count(site.mask);
            const uint64_t total = counts.end[kPcmPart];
            for (uint64_t n = 1; n <= total + 2; ++n) {
                if (!Selected(site.name, n)) continue;
                std::ostringstream what;
                what << site.name << " call " << n << " of " << total;
                SCOPED_TRACE(what.str());
                Watchdog::Arm(std::chrono::seconds(120), what.str());
                Visited run;
                m_site = site.mask;
                KvoFaultArm(site.mask, n);
                Visit(run);
                const bool fired = KvoFaultFired();
                KvoFaultDisarm();
                Judge(run, site.mask);
                Recover(run);
                Watchdog::Disarm();
                ++figures.runs;
                figures.fired += fired;
                figures.failedRuns += !run.failures.empty();
                figures.degraded += run.degraded;
                for (const auto& [step, hr] : run.failures) ++figures.results[step][Hex(hr)];
                // Past the counted calls a visit runs undisturbed.
                if (n > total && (fired || !run.failures.empty())) run.Violation("a fault beyond the counted calls changed the visit");
                figures.violatingRuns += !run.violations.empty();
                // Every bad run fails the test; the first few say why in full.
                for (const std::string& v : run.violations)
                    if (++figures.reported <= 40) ADD_FAILURE() << what.str() << ": " << v;
            }
            std::printf("[ faults   ] %-14s %5llu calls: info %llu, pass-through %llu, PCM %llu\n", site.name,
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(counts.end[kInfoPart]),
                        static_cast<unsigned long long>(counts.end[kPassThroughPart] - counts.end[kInfoPart]),
                        static_cast<unsigned long long>(total - counts.end[kPassThroughPart]));
        }
        std::printf("[ faults   ] %llu runs, %llu faults injected, %llu runs with a failing call, %llu with a shorter file analysis\n",
                    static_cast<unsigned long long>(figures.runs), static_cast<unsigned long long>(figures.fired),
                    static_cast<unsigned long long>(figures.failedRuns), static_cast<unsigned long long>(figures.degraded));
        for (const auto& [step, results] : figures.results) {
            std::printf("[ faults   ]   %-28s", step.c_str());
            for (const auto& [hr, runs] : results) std::printf(" %s x%d", hr.c_str(), runs);
            std::printf("\n");
        }
        EXPECT_EQ(figures.violatingRuns, 0u);
        EXPECT_GT(figures.fired, figures.runs / 2) << "the faults reached the calls they were armed for";
    }

    ToneFile m_file;
    uint32_t m_site = 0;  // the kind of call failing in the current run
    std::unique_ptr<PathArg> m_path;
    ComPtr<IKvoMediaTranscoderInfo> m_info;
    ComPtr<IKvoMediaTranscoder> m_transcoder;
    ComPtr<ITranscodeProfile> m_passThroughProfile;
    ComPtr<ITranscodeProfile> m_pcmProfile;
    Reference m_reference;
    int m_fds = 0;
    int m_threads = 0;
};

TEST_F(FaultWalk, ConstantRateFileWithATagEveryPlatformCall) {
    Prepare(CbrTone("cbr.mp3", 1500));
    if (HasFatalFailure()) return;
    Walk();
    Release();
}

TEST_F(FaultWalk, VaryingRateFileEveryPlatformCall) {
    Prepare(VbrSweep("vbr.mp3", 1500));
    if (HasFatalFailure()) return;
    Walk();
    Release();
}

}  // namespace
}  // namespace kvo::reliability
