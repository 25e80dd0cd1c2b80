// Fault injection. The site mask is loaded first and alone, so a disarmed
// switch costs each platform call one relaxed load and nothing else.
#include <atomic>
#include <kvo/threadslot.h>
#include <win/faults.h>
#include <win/kernel.h>

namespace {
// The mask, read by every platform call, on a cache line of its own: no
// write elsewhere takes it from the other cores' caches.
alignas(64) std::atomic<uint32_t> g_mask{0};
alignas(64) std::atomic<uint64_t> g_nth{0};
std::atomic<uint64_t> g_count{0};
std::atomic<bool> g_fired{false};
std::atomic<DWORD> g_firedThread{0};

// Counted in shards of a cache line each, a thread always in the same one,
// so that threads reading files at once do not take turns with one line.
struct alignas(64) ByteShard {
    std::atomic<uint64_t> bytes{0};
};
constexpr unsigned kByteShards = 64;
ByteShard g_fileBytesRead[kByteShards];

ByteShard& ThisThreadsShard() { return g_fileBytesRead[kvo::ThisThreadsSlot() % kByteShards]; }
}  // namespace

KVO_API void KvoFaultArm(uint32_t siteMask, uint64_t nth) {
    g_mask.store(0, std::memory_order_release);
    g_count.store(0, std::memory_order_relaxed);
    g_fired.store(false, std::memory_order_relaxed);
    g_firedThread.store(0, std::memory_order_relaxed);
    g_nth.store(nth, std::memory_order_relaxed);
    g_mask.store(nth == 0 ? 0 : siteMask, std::memory_order_release);
}

KVO_API void KvoFaultDisarm() { g_mask.store(0, std::memory_order_release); }

KVO_API uint64_t KvoFaultCallCount() { return g_count.load(std::memory_order_acquire); }

KVO_API bool KvoFaultFired() { return g_fired.load(std::memory_order_acquire); }

KVO_API DWORD KvoFaultFiredThreadId() { return KvoFaultFired() ? g_firedThread.load(std::memory_order_acquire) : 0; }

KVO_API bool KvoFaultHit(uint32_t site) {
    if ((g_mask.load(std::memory_order_relaxed) & site) == 0) return false;
    // Each counted call takes a distinct number, so exactly one call can be
    // the nth even when several threads pass here at once.
    const uint64_t n = g_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n != g_nth.load(std::memory_order_relaxed)) return false;
    g_firedThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
    g_fired.store(true, std::memory_order_release);
    return true;
}

KVO_API uint64_t KvoFileBytesRead() {
    uint64_t total = 0;
    for (const ByteShard& s : g_fileBytesRead) total += s.bytes.load(std::memory_order_acquire);
    return total;
}

KVO_API void KvoCountFileBytesRead(uint64_t bytes) {
    if (bytes != 0) ThisThreadsShard().bytes.fetch_add(bytes, std::memory_order_acq_rel);
}
