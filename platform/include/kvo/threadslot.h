// A number of the calling thread's own, for counters and tables kept in a
// few cache lines, each thread working in its own: threads that run side by
// side then do not pass one line between their cores at every call.
#pragma once

#include <atomic>
#include <climits>

namespace kvo {

namespace detail {

// Numbers go back when their thread ends and are given out again, so that
// the threads living at once hold different numbers, and small ones,
// however many came and went before them. A stream's threads come and go
// with the stream: numbered for ever upwards, the threads living at once
// met on the same lines by chance.
class ThreadSlots {
public:
    static ThreadSlots& Get() noexcept {
        static constinit ThreadSlots slots;  // trivially destroyed: threads that end after exit begins still give theirs back
        return slots;
    }

    // The lowest number free. Without a lock, so that a child forked while
    // another thread took or gave one never waits for a lock nobody holds.
    unsigned Take() noexcept {
        for (unsigned i = 0; i < kReused; ++i)
            if (!m_taken[i].load(std::memory_order_relaxed) && !m_taken[i].exchange(true, std::memory_order_acquire)) return i;
        return m_beyond.fetch_add(1, std::memory_order_relaxed);
    }

    void Give(unsigned slot) noexcept {
        if (slot < kReused) m_taken[slot].store(false, std::memory_order_release);
    }

private:
    static constexpr unsigned kReused = 256;
    std::atomic<bool> m_taken[kReused] = {};
    std::atomic<unsigned> m_beyond{kReused};  // past as many threads living at once, numbers are not given again
};

struct ThreadSlotReturn {
    unsigned slot;
    ~ThreadSlotReturn() { ThreadSlots::Get().Give(slot); }
};

}  // namespace detail

// Never changes for a thread. A thread's other objects destroyed after its
// number went back still read the same number, which another thread may
// then hold too: a shared line for a moment, nothing worse.
inline unsigned ThisThreadsSlot() noexcept {
    constexpr unsigned kNone = UINT_MAX;
    thread_local unsigned mine = kNone;  // trivially destroyed: readable to the end of the thread
    if (mine == kNone) [[unlikely]] {
        mine = detail::ThreadSlots::Get().Take();
        thread_local const detail::ThreadSlotReturn giveBack{mine};
    }
    return mine;
}

}  // namespace kvo
