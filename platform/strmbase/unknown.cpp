/*
 * Keeps the module's lock count in one atomic and copies names into fixed-size buffers.
 */
#include <strmbase/unknown.h>

#include <algorithm>

namespace kvo::strm {
namespace {
std::atomic<LONG> g_moduleLocks{0};
}

void LockModule() { g_moduleLocks.fetch_add(1, std::memory_order_relaxed); }
void UnlockModule() { g_moduleLocks.fetch_sub(1, std::memory_order_acq_rel); }
LONG ModuleLockCount() { return g_moduleLocks.load(std::memory_order_acquire); }

void CopyName(WCHAR* dst, size_t capacity, std::u16string_view name) {
    if (capacity == 0) return;
    // One unit is kept for the terminator: capacity 4 takes three characters of "abcde".
    const size_t n = std::min(name.size(), capacity - 1);
    std::copy_n(name.data(), n, dst);
    dst[n] = 0;
}

}  // namespace kvo::strm
