// Interlocked counters: their results one call at a time, at the ends of the
// 32-bit range, and under threads that race on one counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>
#include <win/kernel.h>

namespace {

// Checks the interlocked operations first on one thread, where each result and the stored value
// can be compared exactly, and then with eight threads on shared counters. The width matters
// because the edge cases expect wrapping at 32 bits.
static_assert(sizeof(LONG) == 4, "interlocked counters are 32 bits, as on Windows");

TEST(Interlocked, IncrementAndDecrementReturnTheValueTheyLeave) {
    struct Case {
        LONG start;
        LONG afterIncrement;
        LONG afterDecrement;
    };
    // The ends wrap without an error: INT32_MAX plus one gives INT32_MIN, and INT32_MIN minus one
    // gives INT32_MAX.
    const Case cases[] = {
        {0, 1, -1},
        {-1, 0, -2},
        {41, 42, 40},
        {INT32_MAX, INT32_MIN, INT32_MAX - 1},
        {INT32_MIN, INT32_MIN + 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        LONG volatile value = c.start;
        EXPECT_EQ(c.afterIncrement, InterlockedIncrement(&value));
        EXPECT_EQ(c.afterIncrement, value);
        // Starts over, since the increment has changed the value.
        value = c.start;
        EXPECT_EQ(c.afterDecrement, InterlockedDecrement(&value));
        EXPECT_EQ(c.afterDecrement, value);
    }
}

TEST(Interlocked, ExchangeFormsReturnTheValueTheyFound) {
    LONG volatile value = 10;
    EXPECT_EQ(10, InterlockedExchangeAdd(&value, 5));
    EXPECT_EQ(15, value);
    // A negative amount subtracts: 15 - 20 leaves -5, while the call returns the 15 it found.
    EXPECT_EQ(15, InterlockedExchangeAdd(&value, -20));
    EXPECT_EQ(-5, value);
    EXPECT_EQ(-5, InterlockedExchange(&value, 7));
    EXPECT_EQ(7, value);
    // Replaces only when the comparand matches; returns what was there either way.
    EXPECT_EQ(7, InterlockedCompareExchange(&value, 99, 8));
    EXPECT_EQ(7, value);
    // The new value comes before the comparand: 99 is stored because 7 matches.
    EXPECT_EQ(7, InterlockedCompareExchange(&value, 99, 7));
    EXPECT_EQ(99, value);
}

TEST(Interlocked, RacingThreadsLoseNoStep) {
    constexpr int kThreads = 8;
    constexpr int kSteps = 200000;
    LONG volatile counter = 0;
    LONG volatile spent = 0;
    // Every value an increment returns is seen by exactly one thread.
    std::vector<std::vector<LONG>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is copied because the loop goes on changing it; the rest is captured by
        // reference and lives until the joins.
        threads.emplace_back([&, t] {
            // Each thread fills only its own inner vector, so the lists need no lock.
            seen[t].reserve(kSteps);
            for (int i = 0; i < kSteps; ++i) {
                seen[t].push_back(InterlockedIncrement(&counter));
                if (i % 2 == 0) InterlockedDecrement(&spent);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads * kSteps, counter);
    // Every second step decrements: 8 threads times 100000 give -800000.
    EXPECT_EQ(-kThreads * kSteps / 2, spent);
    // One slot more than the 1600000 steps, because the values run from 1. With as many values as
    // slots in use, no duplicate also means none missing.
    std::vector<bool> returned(kThreads * kSteps + 1, false);
    for (const auto& values : seen) {
        for (LONG v : values) {
            ASSERT_GE(v, 1);
            ASSERT_LE(v, kThreads * kSteps);
            ASSERT_FALSE(returned[v]) << v << " returned twice";
            returned[v] = true;
        }
    }
}

}  // namespace
