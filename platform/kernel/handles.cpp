// The last error, the errno translation and the one handle table shared by
// files and mutexes.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <kvo/threadslot.h>
#include <win/comutil.h>

#include "kernel/internal.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// Every file read looks its handle up, and every open and close changes the
// table: with one lock for all, threads reading different files queue on it
// (and wake each other through the kernel). Handles are spread over shards,
// each with its own lock on its own cache line, and a thread makes its
// handles in a shard of its own, so that the lines it touches for them stay
// in its core's cache instead of moving between cores at every call.
struct alignas(64) HandleShard {
    std::shared_mutex lock;
    uintptr_t made = 0;  // guarded by lock: handles this shard has given out
    std::unordered_map<uintptr_t, std::shared_ptr<kvo::kernel::KernelObject>> objects;
};

constexpr uintptr_t kShards = 64;
// Multiples of 4 as on Windows, far from small integers and from the process
// pseudo-handle (-1); a multiple of 4 x kShards, so that a handle's shard is
// its number's rest.
constexpr uintptr_t kFirstHandle = 0x1000;
static_assert(kFirstHandle % (4 * kShards) == 0);

struct HandleTable {
    HandleShard shards[kShards];

    static uintptr_t ShardIndex(uintptr_t value) { return (value >> 2) % kShards; }
    HandleShard& ShardOf(uintptr_t value) { return shards[ShardIndex(value)]; }
    static uintptr_t ThisThreadsShard() { return kvo::ThisThreadsSlot() % kShards; }
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor that closes a handle
    return *table;
}

// Windows paths are limited to 32767 UTF-16 units.
constexpr size_t kMaxPathUnits = 32767;

}  // namespace

KVO_API DWORD GetLastError() { return t_lastError; }

KVO_API void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

KVO_API DWORD KvoWin32ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EIO: return ERROR_READ_FAULT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    case ESPIPE: return ERROR_SEEK;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EOPNOTSUPP:
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    case EFAULT: return ERROR_NOACCESS;
    case ENOEXEC: return ERROR_BAD_FORMAT;
    default: return ERROR_GEN_FAILURE;
    }
}

KVO_API BOOL CloseHandle(HANDLE hObject) {
    // The process pseudo-handle is not a real handle; closing it does nothing.
    if (hObject == GetCurrentProcess()) return TRUE;
    std::shared_ptr<kvo::kernel::KernelObject> doomed;
    {
        HandleShard& shard = Table().ShardOf(reinterpret_cast<uintptr_t>(hObject));
        std::unique_lock guard(shard.lock);
        auto it = shard.objects.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == shard.objects.end()) return kvo::kernel::Fail(ERROR_INVALID_HANDLE, FALSE);
        doomed = std::move(it->second);
        shard.objects.erase(it);
    }
    // The object goes when the last call still using it returns, outside the table's lock.
    doomed.reset();
    return TRUE;
}

namespace kvo::kernel {

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& t = Table();
    const uintptr_t index = t.ThisThreadsShard();
    HandleShard& shard = t.shards[index];
    std::unique_lock guard(shard.lock);
    // Never reused: each shard counts up, and the rest tells the shards apart.
    const uintptr_t value = kFirstHandle + ((shard.made * kShards + index) << 2);
    shard.objects.emplace(value, std::move(object));
    ++shard.made;
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h, ObjectKind kind) {
    HandleShard& shard = Table().ShardOf(reinterpret_cast<uintptr_t>(h));
    std::shared_lock guard(shard.lock);
    auto it = shard.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == shard.objects.end() || it->second->kind != kind) return nullptr;
    return it->second;
}

bool IsWellFormedUtf16(const char16_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool PathFromWide(LPCWSTR path, std::string& out) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER, false);
    const std::u16string_view p(path);
    if (p.empty()) return Fail(ERROR_PATH_NOT_FOUND, false);
    if (p.size() > kMaxPathUnits) return Fail(ERROR_FILENAME_EXCED_RANGE, false);
    if (!IsWellFormedUtf16(p.data(), p.size())) return Fail(ERROR_INVALID_NAME, false);
    out = kvo::ToUtf8(p);
    return true;
}

DWORD PathError(const std::string& path, int err) {
    if (err != ENOENT) return KvoWin32ErrorFromErrno(err);
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    const std::string parent = path.substr(0, slash);
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace kvo::kernel
