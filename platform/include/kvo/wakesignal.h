// A wake-up for threads that wait, under a mutex of the caller's, for a
// condition that another thread makes true: what a condition variable does,
// for a wait that happens on every hand-over between two threads.
//
// With glibc a condition variable takes the mutex back after its wait marked
// as contended, so the waiter's next unlock makes a futex call whether or not
// anyone waits for the mutex. Here the waiter sleeps on a word of its own and
// takes the mutex back the usual way, and a Wake with nobody asleep makes no
// system call at all. Like a condition variable's, a wait may return without
// a Wake: the caller checks its condition again under the mutex.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace kvo {

class WakeSignal {
public:
    // The caller holds `lock` (a std::unique_lock) and has found its condition
    // false; the lock is let go while it sleeps and held again on return. A
    // Wake by a thread that changed the condition under the same mutex is
    // never missed, even one made after that thread let the mutex go.
    template <class Lock>
    void Wait(Lock& lock) {
        sleepers_.fetch_add(1);
        const uint32_t seen = generation_.load();
        lock.unlock();
        // A sleep cut short or a word already changed is no error of the caller's.
        const int error = errno;
        while (generation_.load(std::memory_order_acquire) == seen)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        errno = error;
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        lock.lock();
    }

    // Wakes every waiter; the mutex need not be held, so that a woken thread
    // does not at once wait for it.
    void Wake() noexcept {
        generation_.fetch_add(1);
        if (sleepers_.load() != 0)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
                  "the futex word is the atomic's own");
    // Changes with every Wake: a waiter sleeps only while it is the value it
    // saw under the mutex.
    std::atomic<uint32_t> generation_{0};
    // Waiters between taking their ticket and waking; a Wake with none makes no call.
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace kvo
