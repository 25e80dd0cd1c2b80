// Soak: many host visits in one process, each a new transcoder from the info
// object, the file's profiles and media properties, and one session read to
// the end (three of four pass-through, every fourth a short PCM session),
// with a refused call now and then. Every stream is compared with the
// undisturbed one. After the first 1,000 sessions the resident memory must
// stay within 1 MiB of what it was then, and at the end the threads and
// descriptors are those of the start.
//
// KVO_SOAK_SESSIONS sets the number of sessions; the full soak is 10,000.
// Without it the run is bounded (2,000; under AddressSanitizer, whose
// quarantine makes resident memory meaningless, 400 without the memory test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "HostProcess.h"

namespace kvo::reliability {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeaningful = false;
constexpr int kDefaultSessions = 400;
#else
constexpr bool kMemoryMeaningful = true;
constexpr int kDefaultSessions = 2000;
#endif

constexpr int kSettled = 1000;
constexpr uint64_t kDriftLimit = 1u << 20;
constexpr ULONG kChunk = 32768;

int Sessions() {
    const char* s = std::getenv("KVO_SOAK_SESSIONS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : kDefaultSessions;
}

Bytes ReadToEnd(IKvoMediaTranscoder* t, HRESULT& failure) {
    Bytes all;
    failure = S_OK;
    for (int i = 0; i < 100000; ++i) {
        ReadOut r = ReadOnce(t, kChunk);
        if (r.hr != S_OK) {
            failure = r.hr;
            break;
        }
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        if (r.end) break;
    }
    return all;
}

TEST(Soak, SessionsInOneProcessKeepMemoryThreadsAndDescriptorsFlat) {
    HostProcess& host = HostProcess::Get();
    if (!host.Ready()) GTEST_SKIP() << host.Problem();
    const int sessions = Sessions();
    const ToneFile file = CbrTone("soak.mp3", 500);
    const PathArg path(file.path);

    ComPtr<IKvoMediaTranscoderInfo> info;
    ASSERT_EQ(Hex(CreateInfo(info)), Hex(S_OK));
    OwnedArray list;
    ASSERT_EQ(Hex(info->GetProfilesForFile(path.get(), list.put())), Hex(S_OK));
    const std::string profilesText = DescribeProfiles(list.get());
    const std::vector<ComPtr<ITranscodeProfile>> profiles = ProfilesOf(list.get());
    ASSERT_EQ(profiles.size(), 2u) << profilesText;
    OwnedArray properties;
    ASSERT_EQ(Hex(info->GetMediaInfo(path.get(), profiles[0].get(), properties.put())), Hex(S_OK));
    const std::string propertiesText = DescribeProperties(properties.get());

    Bytes pcm;
    {
        ComPtr<IKvoMediaTranscoder> t;
        ASSERT_EQ(Hex(info->CreateTranscoder(t.put())), Hex(S_OK));
        ASSERT_EQ(Hex(t->Open(path.get(), profiles[1].get())), Hex(S_OK));
        ASSERT_EQ(Hex(t->Start()), Hex(S_OK));
        HRESULT failure = S_OK;
        pcm = ReadToEnd(t.get(), failure);
        ASSERT_EQ(Hex(failure), Hex(S_OK));
        ASSERT_GT(pcm.size(), 50000u);
    }
    const int fds = CountFds();
    const int threads = QuietThreadCount();

    uint64_t settled = 0, peak = 0, first = ResidentBytes();
    int bad = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; n <= sessions; ++n) {
        Watchdog::Arm(std::chrono::seconds(120), "soak session " + std::to_string(n));
        std::string problem;
        OwnedArray answer;
        if (info->GetProfilesForFile(path.get(), answer.put()) != S_OK || DescribeProfiles(answer.get()) != profilesText)
            problem = "profile list";
        if (n % 2 == 0 &&
            (info->GetMediaInfo(path.get(), profiles[0].get(), answer.put()) != S_OK || DescribeProperties(answer.get()) != propertiesText))
            problem = "media properties";
        ComPtr<IKvoMediaTranscoder> t;
        if (info->CreateTranscoder(t.put()) != S_OK) problem = "CreateTranscoder";
        const bool isPcm = n % 4 == 0;
        if (t) {
            // A refused call goes through the error boundary and its logger.
            if (n % 8 == 1 && t->Start() != E_FAIL) problem = "Start on a closed object";
            HRESULT failure = t->Open(path.get(), profiles[isPcm ? 1 : 0].get());
            if (failure == S_OK) failure = t->Start();
            if (failure == S_OK) {
                const Bytes got = ReadToEnd(t.get(), failure);
                if (failure == S_OK && got != (isPcm ? pcm : file.bytes)) problem = "stream unlike the undisturbed one";
            }
            if (failure != S_OK) problem = "session failed with " + Hex(failure);
            // Every other session ends in Close, the rest in the final release alone.
            if (n % 2 == 0 && t->Close() != S_OK) problem = "Close";
            t.reset();
        }
        if (!problem.empty() && ++bad <= 10) ADD_FAILURE() << "session " << n << ": " << problem;
        if (n == kSettled) settled = ResidentBytes();
        if (n > kSettled) peak = std::max(peak, ResidentBytes());
    }
    Watchdog::Disarm();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const uint64_t last = ResidentBytes();
    std::printf("[ soak     ] %d sessions (%d PCM) in %.1f s; resident memory %.2f MiB at the start, %.2f MiB at the end\n", sessions,
                sessions / 4, seconds, first / 1048576.0, last / 1048576.0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(CountFds(), fds);
    EXPECT_EQ(SettledThreadCount(threads), threads);
    if (kMemoryMeaningful && sessions > kSettled) {
        std::printf("[ soak     ] after %d sessions %.2f MiB; drift since: %+.1f KiB at the peak, %+.1f KiB at the end\n", kSettled,
                    settled / 1048576.0,
                    (static_cast<double>(peak) - static_cast<double>(settled)) / 1024.0,
                    (static_cast<double>(last) - static_cast<double>(settled)) / 1024.0);
        EXPECT_LE(peak, settled + kDriftLimit) << "resident memory grew after the first " << kSettled << " sessions";
    }
}

}  // namespace
}  // namespace kvo::reliability
