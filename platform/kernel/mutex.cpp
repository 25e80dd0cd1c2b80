// Machine-wide named mutexes.
//
// Each name is a lock file in a per-user runtime directory, locked with
// open-file-description byte-range locks, which the kernel drops when the
// holding process dies, so a dead holder never blocks the next waiter:
//   byte 0  owned by the process whose thread owns the mutex; the file's first
//           byte of content says whether that owner released it ('0') or died
//           holding it ('1'), which the next owner reports as WAIT_ABANDONED;
//   byte 1  guard around the existence check and the removal of the file;
//   byte 2  read-locked by every process that has the mutex open: a name
//           exists while some process holds this read lock.
// Inside one process, threads share the process's lock file and meet at a
// condition variable; the owning thread may wait again (recursion), as with
// Windows mutexes.
//
// The directory is $XDG_RUNTIME_DIR/kvo-locks, else /tmp/kvo-locks-<uid>.
// Like a Windows session's namespace, it is shared by the processes of one
// user session.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <win/comutil.h>

#include "kernel/internal.h"

using kvo::kernel::Fail;
using kvo::kernel::ObjectKind;

namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kGuardByte = 1;
constexpr off_t kPresenceByte = 2;
constexpr char kHeld = '1';
constexpr char kReleased = '0';
// Windows object names are limited to MAX_PATH characters.
constexpr size_t kMaxNameLength = MAX_PATH;
// Longer encoded names are shortened with a hash to stay within NAME_MAX.
constexpr size_t kMaxEncodedLength = 160;

// 0 on success, else the errno; a non-waiting request on a held range gives EAGAIN.
int RangeLock(int fd, short type, off_t start, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES ? EAGAIN : errno;
    }
}

// The owner's mark in the lock file. A failed write costs only the report of
// an abandonment; the lock itself still serialises.
char ReadMark(int fd) {
    char c = kReleased;
    return pread(fd, &c, 1, 0) == 1 ? c : kReleased;
}

bool WriteMark(int fd, char c) { return pwrite(fd, &c, 1, 0) == 1; }

uid_t Me() {
    static const uid_t me = geteuid();
    return me;
}

// The lock directory, open; shared by the mutexes whose files lie in it.
struct LockDirectory {
    ~LockDirectory() { close(fd); }
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct MutexState {
    ~MutexState();

    std::string key;  // the lock file's name; empty for an unnamed mutex
    std::shared_ptr<LockDirectory> dir;
    int fd = -1;      // the lock file; -1 for an unnamed mutex
    size_t handles = 0;  // guarded by the table's lock

    std::mutex m;
    std::condition_variable cv;
    pid_t owner = 0;          // the owning thread, or the one taking the file lock
    uint32_t recursion = 0;
    bool abandoned = false;   // unnamed: the last owner ended without releasing
    bool dead = false;        // the descriptors were closed in a forked child
};

// Threads ending while they own mutexes abandon them, as on Windows.
struct OwnedMutexes {
    ~OwnedMutexes();
    std::vector<std::weak_ptr<MutexState>> list;
};
thread_local OwnedMutexes t_owned;

struct Table {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<MutexState>> named;
};

Table& GetTable() {
    static Table* table = new Table;  // threads may still end after static destruction
    return *table;
}

pid_t ThreadId() { return static_cast<pid_t>(GetCurrentThreadId()); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file at the name is still the one the descriptor holds (nobody removed it meanwhile).
bool StillLinked(int dirfd, const std::string& key, int fd) {
    struct stat byFd, byName;
    return fstat(fd, &byFd) == 0 && byFd.st_nlink > 0 && fstatat(dirfd, key.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(byFd, byName);
}

// Removes the lock file when no other process has it open and nobody owns it.
// The caller holds the guard byte.
void RemoveIfUnused(int dirfd, const std::string& key, int fd) {
    if (RangeLock(fd, F_WRLCK, kPresenceByte, false) == 0 && RangeLock(fd, F_WRLCK, kOwnerByte, false) == 0 &&
        StillLinked(dirfd, key, fd)) {
        unlinkat(dirfd, key.c_str(), 0);
    }
}

MutexState::~MutexState() {
    if (fd >= 0) {
        if (RangeLock(fd, F_WRLCK, kGuardByte, true) == 0) RemoveIfUnused(dir->fd, key, fd);
        close(fd);  // drops every lock this process held on it
    }
}

OwnedMutexes::~OwnedMutexes() {
    const pid_t me = ThreadId();
    for (auto& weak : list) {
        auto s = weak.lock();
        if (!s) continue;
        std::lock_guard lk(s->m);
        if (s->owner != me) continue;
        s->recursion = 0;
        s->owner = 0;
        // The file keeps saying "held", so the next owner learns of the abandonment.
        if (s->fd >= 0 && !s->dead) {
            RangeLock(s->fd, F_UNLCK, kOwnerByte, false);
        } else {
            s->abandoned = true;
        }
        s->cv.notify_one();
    }
}

void RememberOwned(const std::shared_ptr<MutexState>& s) {
    auto& l = t_owned.list;
    l.erase(std::remove_if(l.begin(), l.end(), [](const auto& w) { return w.expired(); }), l.end());
    l.push_back(s);
}

void ForgetOwned(const MutexState* s) {
    auto& l = t_owned.list;
    l.erase(std::remove_if(l.begin(), l.end(), [s](const auto& w) {
                auto p = w.lock();
                return !p || p.get() == s;
            }),
            l.end());
}

struct MutexHandle final : kvo::kernel::KernelObject {
    explicit MutexHandle(std::shared_ptr<MutexState> s) : KernelObject(ObjectKind::Mutex), state(std::move(s)) {}
    ~MutexHandle() override;
    std::shared_ptr<MutexState> state;
};

MutexHandle::~MutexHandle() {
    if (state->key.empty()) return;
    std::shared_ptr<MutexState> last;
    Table& t = GetTable();
    std::lock_guard guard(t.lock);
    if (--state->handles == 0) {
        auto it = t.named.find(state->key);
        if (it != t.named.end() && it->second == state) {
            last = std::move(it->second);
            t.named.erase(it);
        }
    }
    // A thread still waiting on it keeps the state; the file goes with the last reference.
}

// Percent-encoding of everything outside [A-Za-z0-9._-] (and of a leading
// '.'), so that no name becomes a path of its own: "../x" and "a/b" stay
// single file names inside the lock directory.
std::string EncodeName(std::u16string_view name) {
    const std::string utf8 = kvo::ToUtf8(name);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                           (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (out.size() <= kMaxEncodedLength) return out;
    // Two independent 64-bit FNV-1a hashes of the whole name keep distinct long names apart.
    uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    for (const unsigned char c : utf8) {
        h1 = (h1 ^ c) * 0x100000001b3ull;
        h2 = (h2 ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    std::string shortened = out.substr(0, kMaxEncodedLength - 33);
    shortened.push_back('~');
    for (const uint64_t h : {h1, h2})
        for (int shift = 60; shift >= 0; shift -= 4) shortened.push_back(kHex[(h >> shift) & 15]);
    return shortened;
}

// A directory usable for lock files: ours, not a symbolic link, closed to others.
int OpenPrivateDirectory(const std::string& path, struct stat& st) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link or a file in the directory's place is not ours to use.
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != Me()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

std::string LockDirectoryPath() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == Me())
        return std::string(runtime) + "/kvo-locks";
    return "/tmp/kvo-locks-" + std::to_string(Me());
}

// The directory stays open between mutexes; it is opened again when the
// environment names another or the one at its path was replaced. The
// caller holds the table's lock.
DWORD CurrentLockDirectory(std::shared_ptr<LockDirectory>& out) {
    static std::shared_ptr<LockDirectory>* cached = new std::shared_ptr<LockDirectory>;
    static std::string* cachedPath = new std::string;
    const std::string path = LockDirectoryPath();
    struct stat st;
    if (*cached && path == *cachedPath && lstat(path.c_str(), &st) == 0 && st.st_dev == (*cached)->dev &&
        st.st_ino == (*cached)->ino) {
        out = *cached;
        return ERROR_SUCCESS;
    }
    auto dir = std::make_shared<LockDirectory>();
    dir->fd = OpenPrivateDirectory(path, st);
    if (dir->fd < 0) return KvoWin32ErrorFromErrno(errno);
    dir->dev = st.st_dev;
    dir->ino = st.st_ino;
    *cached = dir;
    *cachedPath = path;
    out = std::move(dir);
    return ERROR_SUCCESS;
}

// Lock files of mutexes that no process has open any more: left by processes
// that died. Runs once per process, before its first named mutex.
void SweepStaleLockFiles(int dirfd) {
    const int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    DIR* dir = fdopendir(dup);
    if (!dir) {
        close(dup);
        return;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        const std::string key = e->d_name;
        const int fd = openat(dirfd, key.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && RangeLock(fd, F_WRLCK, kGuardByte, false) == 0)
            RemoveIfUnused(dirfd, key, fd);
        close(fd);
    }
    closedir(dir);
}

// Opens the lock file for the name and joins the processes that have it open.
DWORD OpenNamed(MutexState& s, bool& existed) {
    if (const DWORD err = CurrentLockDirectory(s.dir)) return err;
    static std::once_flag swept;
    std::call_once(swept, SweepStaleLockFiles, s.dir->fd);
    for (;;) {
        const int fd = openat(s.dir->fd, s.key.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) return KvoWin32ErrorFromErrno(errno);
        if (const int err = RangeLock(fd, F_WRLCK, kGuardByte, true)) {
            close(fd);
            return KvoWin32ErrorFromErrno(err);
        }
        struct stat st, byName;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != Me()) {
            close(fd);
            return ERROR_ACCESS_DENIED;
        }
        // Removed by its last user between our open and our guard: start over.
        if (st.st_nlink == 0 || fstatat(s.dir->fd, s.key.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, byName)) {
            close(fd);
            continue;
        }
        const int probe = RangeLock(fd, F_WRLCK, kPresenceByte, false);
        if (probe != 0 && probe != EAGAIN) {
            close(fd);
            return KvoWin32ErrorFromErrno(probe);
        }
        existed = probe == EAGAIN;
        // A mutex nobody has open starts afresh, whatever its last owner left in the file.
        if (!existed && st.st_size != 0 && ftruncate(fd, 0) != 0) {
            const int err = errno;
            close(fd);
            return KvoWin32ErrorFromErrno(err);
        }
        const int joined = RangeLock(fd, F_RDLCK, kPresenceByte, false);
        RangeLock(fd, F_UNLCK, kGuardByte, false);
        if (joined != 0) {
            close(fd);
            return KvoWin32ErrorFromErrno(joined);
        }
        s.fd = fd;
        return ERROR_SUCCESS;
    }
}

// Takes the owner byte, waiting at most until the deadline (none: forever).
int LockOwnerByte(int fd, const std::chrono::steady_clock::time_point* deadline) {
    if (!deadline) return RangeLock(fd, F_WRLCK, kOwnerByte, true);
    // The kernel has no timed wait for file locks: poll, backing off to 10 ms.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const int err = RangeLock(fd, F_WRLCK, kOwnerByte, false);
        if (err != EAGAIN) return err;
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

DWORD Acquire(const std::shared_ptr<MutexState>& sp, DWORD timeoutMs) {
    MutexState& s = *sp;
    const pid_t me = ThreadId();
    const bool infinite = timeoutMs == INFINITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    std::unique_lock lk(s.m);
    if (s.dead) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if (s.owner == me) {
        ++s.recursion;
        return WAIT_OBJECT_0;
    }
    while (s.owner != 0) {
        if (infinite) {
            s.cv.wait(lk);
        } else if (s.cv.wait_until(lk, deadline) == std::cv_status::timeout && s.owner != 0) {
            return WAIT_TIMEOUT;
        }
    }
    if (s.dead) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    s.owner = me;
    bool abandoned = false;
    if (s.fd < 0) {
        abandoned = std::exchange(s.abandoned, false);
    } else {
        // Other threads of this process wait at the condition variable meanwhile.
        lk.unlock();
        const int err = LockOwnerByte(s.fd, infinite ? nullptr : &deadline);
        if (err == 0) {
            abandoned = ReadMark(s.fd) == kHeld;
            WriteMark(s.fd, kHeld);
        }
        lk.lock();
        if (err != 0) {
            s.owner = 0;
            s.cv.notify_one();
            if (err == ETIMEDOUT) return WAIT_TIMEOUT;
            return Fail(KvoWin32ErrorFromErrno(err), WAIT_FAILED);
        }
    }
    s.recursion = 1;
    try {
        RememberOwned(sp);
    } catch (...) {
        // Ownership still holds; only the abandonment at thread end is lost.
    }
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

void CloseForkedDescriptors() {
    // The child must not keep the parent's locks alive: a lock held through a
    // shared description would outlive the parent's death.
    Table& t = GetTable();
    for (auto& [key, s] : t.named) {
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
        s->dead = true;
    }
    t.named.clear();
    t.lock.unlock();
}

struct ForkGuard {
    ForkGuard() {
        pthread_atfork([] { GetTable().lock.lock(); }, [] { GetTable().lock.unlock(); }, CloseForkedDescriptors);
    }
} g_forkGuard;

}  // namespace

KVO_API HANDLE CreateMutexW(void* /*lpMutexAttributes*/, BOOL bInitialOwner, LPCWSTR lpName) {
    try {
        std::shared_ptr<MutexState> state;
        bool existed = false;
        const std::u16string_view name = lpName ? std::u16string_view(lpName) : std::u16string_view();
        if (name.size() > kMaxNameLength) return Fail(ERROR_FILENAME_EXCED_RANGE, static_cast<HANDLE>(nullptr));
        if (!kvo::kernel::IsWellFormedUtf16(name.data(), name.size())) return Fail(ERROR_INVALID_NAME, static_cast<HANDLE>(nullptr));
        if (name.empty()) {
            state = std::make_shared<MutexState>();
        } else {
            std::string key = EncodeName(name);
            Table& t = GetTable();
            std::lock_guard guard(t.lock);
            auto it = t.named.find(key);
            if (it != t.named.end()) {
                state = it->second;
                existed = true;
            } else {
                state = std::make_shared<MutexState>();
                state->key = std::move(key);
                if (const DWORD err = OpenNamed(*state, existed)) {
                    state->key.clear();  // never opened: nothing to remove
                    return Fail(err, static_cast<HANDLE>(nullptr));
                }
                t.named.emplace(state->key, state);
            }
            ++state->handles;
        }
        auto handleObject = std::make_shared<MutexHandle>(state);
        HANDLE h = kvo::kernel::InsertHandle(handleObject);
        if (bInitialOwner && !existed) Acquire(state, INFINITE);
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return h;
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    }
}

KVO_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto h = kvo::kernel::Lookup<MutexHandle>(hHandle, ObjectKind::Mutex);
    if (!h) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    try {
        return Acquire(h->state, dwMilliseconds);
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, WAIT_FAILED);
    }
}

KVO_API BOOL ReleaseMutex(HANDLE hMutex) {
    auto h = kvo::kernel::Lookup<MutexHandle>(hMutex, ObjectKind::Mutex);
    if (!h) return Fail(ERROR_INVALID_HANDLE, FALSE);
    MutexState& s = *h->state;
    std::lock_guard lk(s.m);
    if (s.owner != ThreadId() || s.recursion == 0) return Fail(ERROR_NOT_OWNER, FALSE);
    if (--s.recursion > 0) return TRUE;
    if (s.fd >= 0 && !s.dead) {
        WriteMark(s.fd, kReleased);
        RangeLock(s.fd, F_UNLCK, kOwnerByte, false);
    }
    s.owner = 0;
    ForgetOwned(&s);
    s.cv.notify_one();
    return TRUE;
}
