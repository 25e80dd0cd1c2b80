// The task allocator: memory one module allocates and another frees.
#include <cstdlib>
#include <win/faults.h>
#include <win/objbase.h>

KVO_API void* CoTaskMemAlloc(size_t cb) {
    if (KvoFaultHit(KVO_FAULT_ALLOC)) return nullptr;
    // A zero-byte block is still a distinct block the caller may free.
    return std::malloc(cb ? cb : 1);
}

KVO_API void* CoTaskMemRealloc(void* pv, size_t cb) {
    if (pv && cb == 0) {
        std::free(pv);
        return nullptr;
    }
    if (KvoFaultHit(KVO_FAULT_ALLOC)) return nullptr;
    // On failure the old block stays valid, as realloc leaves it.
    return std::realloc(pv, cb ? cb : 1);
}

KVO_API void CoTaskMemFree(void* pv) { std::free(pv); }
