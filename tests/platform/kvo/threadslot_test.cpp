// The threads living at once hold different slots, however many threads came
// and went before them; a thread keeps its slot for its whole life.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>
#include <vector>
#include <kvo/threadslot.h>

namespace {

// Slots of count threads that all live at once; each checks that its slot
// does not change.
std::vector<unsigned> SlotsOfThreadsLivingTogether(size_t count) {
    std::vector<unsigned> slots(count);
    std::barrier meet(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            slots[i] = kvo::ThisThreadsSlot();
            meet.arrive_and_wait();
            if (kvo::ThisThreadsSlot() != slots[i]) slots[i] = ~0u;
        });
    }
    for (std::thread& t : threads) t.join();
    return slots;
}

TEST(ThreadSlot, ThreadsLivingAtOnceHoldDifferentSlotsAfterManyCameAndWent) {
    // Many short lives first, the way a stream's threads come and go.
    for (int round = 0; round < 200; ++round) {
        std::thread a([] { kvo::ThisThreadsSlot(); });
        std::thread b([] { kvo::ThisThreadsSlot(); });
        a.join();
        b.join();
    }
    constexpr size_t kThreads = 40;
    const std::vector<unsigned> slots = SlotsOfThreadsLivingTogether(kThreads);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), ~0u), 0) << "a thread's slot changed";
    EXPECT_EQ(std::set<unsigned>(slots.begin(), slots.end()).size(), kThreads);
    // Given back and given again: the numbers stay below the most threads
    // that ever lived at once (this one, the 40 and none left over).
    EXPECT_LE(*std::max_element(slots.begin(), slots.end()), kThreads + 2);
}

}  // namespace
