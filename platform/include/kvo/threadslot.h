// A number of the calling thread's own, for counters and tables kept in a
// few cache lines, each thread working in its own: threads that run side by
// side then do not pass one line between their cores at every call.
#pragma once

#include <climits>
#include <mutex>
#include <vector>

namespace kvo {

namespace detail {

// Numbers go back when their thread ends and are given out again, so that
// the threads living at once hold different numbers, and small ones,
// however many came and went before them. A stream's threads come and go
// with the stream: numbered for ever upwards, the threads living at once
// met on the same lines by chance.
class ThreadSlots {
public:
    static ThreadSlots& Get() {
        static ThreadSlots* const slots = new ThreadSlots;  // outlives the threads that end after exit begins
        return *slots;
    }

    unsigned Take() noexcept {
        std::lock_guard l(m_lock);
        if (m_free.empty()) return m_next++;
        const unsigned slot = m_free.back();
        m_free.pop_back();
        return slot;
    }

    void Give(unsigned slot) noexcept {
        std::lock_guard l(m_lock);
        try {
            m_free.push_back(slot);
        } catch (...) {
            // Without the memory to keep it, the number is not given again.
        }
    }

private:
    std::mutex m_lock;
    std::vector<unsigned> m_free;  // guarded by m_lock
    unsigned m_next = 0;           // guarded by m_lock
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
