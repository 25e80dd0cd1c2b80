// A number of the calling thread's own, for counters and tables kept in a
// few cache lines, each thread working in its own: threads that run side by
// side then do not pass one line between their cores at every call.
#pragma once

#include <atomic>

namespace kvo {

// Given out in the order threads first ask, so that the first threads to
// ask get different ones; never changes for a thread.
inline unsigned ThisThreadsSlot() noexcept {
    static constinit std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace kvo
