// The wake-up a waiter under a mutex sleeps on: no Wake is lost, whether it
// comes before the waiter sleeps or after, with the mutex held or let go,
// and one Wake reaches every waiter. A lost Wake leaves a thread asleep, so
// such a fault shows as a test that does not end.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>
#include <kvo/wakesignal.h>

namespace {

// Two threads hand a counter back and forth, each waking the other after
// letting the mutex go, the way a streaming thread wakes its reader; or
// with the mutex held.
void PingPong(bool wakeUnderTheLock) {
    constexpr int kTurns = 20000;
    std::mutex lock;
    kvo::WakeSignal toEven, toOdd;
    int value = 0;
    std::vector<int> seenByOdd;
    auto play = [&](int parity, kvo::WakeSignal& mine, kvo::WakeSignal& other, std::vector<int>* seen) {
        std::unique_lock guard(lock);
        for (;;) {
            while (value % 2 != parity && value < kTurns) mine.Wait(guard);
            if (value >= kTurns) break;
            if (seen) seen->push_back(value);
            ++value;
            if (wakeUnderTheLock) {
                other.Wake();
            } else {
                guard.unlock();
                other.Wake();
                guard.lock();
            }
        }
        guard.unlock();
        other.Wake();
    };
    std::thread odd(play, 1, std::ref(toOdd), std::ref(toEven), &seenByOdd);
    play(0, toEven, toOdd, nullptr);
    odd.join();
    EXPECT_EQ(value, kTurns);
    ASSERT_EQ(seenByOdd.size(), static_cast<size_t>(kTurns / 2));
    for (size_t i = 0; i < seenByOdd.size(); ++i) ASSERT_EQ(seenByOdd[i], static_cast<int>(2 * i + 1)) << i;
}

TEST(WakeSignal, HandOversWithTheWakeAfterTheUnlockAreNeverLost) { PingPong(false); }

TEST(WakeSignal, HandOversWithTheWakeUnderTheLockAreNeverLost) { PingPong(true); }

TEST(WakeSignal, OneWakeReachesEveryWaiter) {
    constexpr int kWaiters = 6;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::mutex lock;
        kvo::WakeSignal signal;
        bool open = false;
        int waiting = 0, done = 0;
        kvo::WakeSignal arrived;
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                std::unique_lock guard(lock);
                ++waiting;
                arrived.Wake();
                while (!open) signal.Wait(guard);
                ++done;
            });
        {
            // Every waiter has found the gate shut before it opens.
            std::unique_lock guard(lock);
            while (waiting < kWaiters) arrived.Wait(guard);
            open = true;
        }
        signal.Wake();
        for (std::thread& t : waiters) t.join();
        EXPECT_EQ(done, kWaiters);
    }
}

}  // namespace
