// 32 clients at once against one "kvohost serve", streaming LPCM and MP3 in
// rounds bounded in count and time: all 32 streams open together, every
// stream complete and equal to the command line's, and the server's threads
// and descriptors back where they started once the clients are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "support/Host.h"

namespace kvo::e2e {
namespace {

using test::ReadFileBytes;

// Holds each arriving thread until all have arrived, or timeout has passed.
class Gate {
public:
    explicit Gate(int count) : m_left(count) {}
    void ArriveAndWait(std::chrono::seconds timeout) {
        std::unique_lock lock(m_lock);
        if (--m_left <= 0) m_all.notify_all();
        m_all.wait_for(lock, timeout, [&] { return m_left <= 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_all;
    int m_left;
};

TEST(Load, ThirtyTwoClientsStreamCompleteAndCorrectAndLeaveNothingBehind) {
    HostEnvironment host;
    const fs::path media = host.dir() / "media";
    // Longer than a connection buffers even as stored bytes, so that a
    // stream cannot end while its client is held.
    const fs::path tone = host.WriteTone("tone.mp3", Tone(60000), {}, media);
    const fs::path high = host.WriteTone("high.mp3", Tone(60000, 48000, 550), {}, media);

    struct Target {
        std::string path;
        std::vector<uint8_t> expected;
    };
    std::vector<Target> targets;
    for (const fs::path& file : {tone, high}) {
        for (const char* profile : {"MP3", "LPCM"}) {
            const fs::path out = host.dir() / "reference";
            const ProcessResult r = host.Kvohost({"stream", file.string(), "--profile", profile, "-o", out.string()});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            targets.push_back({ServedFolder::MediaPath(file.filename().string(), profile == std::string("MP3") ? "mp3" : "lpcm"),
                               ReadFileBytes(out)});
        }
    }

    constexpr int kClients = 32;
    ServedFolder server(host, media, {"--max-streams", std::to_string(kClients), "--quiet"});
    // Every kind of stream once, so that what stays loaded for good is loaded.
    for (const Target& t : targets) ASSERT_TRUE(server.Client()->Get(t.path));
    ASSERT_TRUE(server.WaitIdle());
    const ProcessCounts before = SettledCountsOf(server.pid());
    ASSERT_GT(before.threads, 0);

    constexpr int kRounds = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::atomic<int> good{0}, bad{0}, rounds{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    std::latch start(kClients);
    // In the first round every client holds its stream after the first
    // bytes until all 32 have theirs: all streams are open at once.
    Gate together(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto client = server.Client(std::chrono::seconds(60));
            start.arrive_and_wait();
            for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
                const Target& t = targets[static_cast<size_t>(c + round) % targets.size()];
                std::string body;
                bool held = round > 0;
                auto r = client->Get(t.path, [&](const char* data, size_t n) {
                    body.append(data, n);
                    if (!held) {
                        held = true;
                        together.ArriveAndWait(std::chrono::seconds(120));
                    }
                    return true;
                });
                ++rounds;
                if (r && r->status == 200 && Bytes(body) == t.expected) {
                    ++good;
                } else {
                    ++bad;
                    failures[static_cast<size_t>(c)] =
                        t.path + ": " + (r ? std::to_string(r->status) + ", " + std::to_string(body.size()) + " bytes" : httplib::to_string(r.error()));
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    for (const std::string& f : failures) EXPECT_TRUE(f.empty()) << f;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(good, rounds.load());
    EXPECT_GE(rounds, kClients) << "every client streamed at least once";
    EXPECT_EQ(server.Status("refused"), 0);
    EXPECT_EQ(server.Status("peakStreams"), kClients);

    ASSERT_TRUE(server.WaitIdle());
    const ProcessCounts after = SettledCountsOf(server.pid());
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
}

}  // namespace
}  // namespace kvo::e2e
