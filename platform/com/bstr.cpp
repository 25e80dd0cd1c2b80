// BSTR: a DWORD byte length, then the characters, then a two-byte terminator.
// The pointer handed out points at the characters. Lengths are checked before
// any arithmetic so that no request can wrap into a short allocation.
#include <cstdlib>
#include <cstring>
#include <win/faults.h>
#include <win/oleauto.h>

namespace {

constexpr size_t kPrefix = sizeof(DWORD);
constexpr size_t kTerminator = sizeof(OLECHAR);
// The prefix holds the byte length, so it bounds every BSTR.
constexpr size_t kMaxBytes = 0xFFFFFFFFu - kPrefix - kTerminator;

BSTR AllocBytes(const void* src, size_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    if (KvoFaultHit(KVO_FAULT_ALLOC)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + kTerminator));
    if (!block) return nullptr;
    const DWORD len = static_cast<DWORD>(bytes);
    std::memcpy(block, &len, kPrefix);
    if (src) {
        std::memcpy(block + kPrefix, src, bytes);
    } else {
        std::memset(block + kPrefix, 0, bytes);
    }
    std::memset(block + kPrefix + bytes, 0, kTerminator);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

size_t Length(const OLECHAR* psz) {
    size_t n = 0;
    while (psz[n] != 0) ++n;
    return n;
}

}  // namespace

KVO_API BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    const size_t n = Length(psz);
    if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(psz, n * sizeof(OLECHAR));
}

// A null source gives a zero-filled string of that length rather than
// uninitialised memory.
KVO_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(strIn, size_t{ui} * sizeof(OLECHAR));
}

KVO_API BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocBytes(psz, len); }

// The old string survives a failed allocation, and psz may point into it.
KVO_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    BSTR fresh = nullptr;
    if (psz) {
        fresh = SysAllocString(psz);
        if (!fresh) return FALSE;
    }
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

KVO_API void SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(reinterpret_cast<unsigned char*>(bstrString) - kPrefix);
}

KVO_API UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    DWORD len;
    std::memcpy(&len, reinterpret_cast<const unsigned char*>(bstr) - kPrefix, kPrefix);
    return len;
}

KVO_API UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }
