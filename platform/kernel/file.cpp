// Files over POSIX descriptors, with the Windows results callers test for.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win/faults.h>

#include "kernel/internal.h"

using kvo::kernel::Fail;
using kvo::kernel::ObjectKind;

namespace {

// Rights that allow writing at any position. FILE_APPEND_DATA is left out because alone it allows
// only adding at the end; kAnyWrite includes it for checks where either kind of writing will do.
constexpr DWORD kWriteAtPosition = GENERIC_WRITE | FILE_WRITE_DATA;
constexpr DWORD kAnyWrite = kWriteAtPosition | FILE_APPEND_DATA;

// Appends only: every write goes to the end, whatever the position.
bool AppendsOnly(DWORD access) { return (access & FILE_APPEND_DATA) && !(access & kWriteAtPosition); }

// The file pointer is the handle's own, kept here: reads and writes go to it
// with pread and pwrite, so that a seek is no system call (the file scans
// seek before nearly every read) and a read takes no lock of the kernel's
// on the position. The lock keeps a read and its move of the pointer one
// step, as Windows does for a handle opened for synchronous use.
struct FileObject final : kvo::kernel::KernelObject {
    FileObject(int d, DWORD a) : KernelObject(ObjectKind::File), fd(d), access(a) {}
    ~FileObject() override { close(fd); }
    const int fd;
    const DWORD access;
    std::mutex lock;
    LONGLONG position = 0;  // guarded by lock
};

// Null when the handle is unknown or belongs to another kind of object, such as a mutex; callers
// report both as ERROR_INVALID_HANDLE. The cast behind it is unchecked and relies on the kind
// alone, so ObjectKind::File must stay reserved for FileObject.
std::shared_ptr<FileObject> LookupFile(HANDLE h) {
    return kvo::kernel::Lookup<FileObject>(h, ObjectKind::File);
}

// A descriptor opened without the needed access reports EBADF; Windows calls that access denied.
DWORD IoError(int err, DWORD ioFault) {
    // The handle has already been found and its object holds the descriptor open, so EBADF here
    // speaks of the open mode and not of a stale handle. The general translation would answer
    // ERROR_INVALID_HANDLE.
    if (err == EBADF) return ERROR_ACCESS_DENIED;
    // The general translation knows EIO only as a read fault; the caller passes the fault that
    // fits its direction.
    if (err == EIO) return ioFault;
    return KvoWin32ErrorFromErrno(err);
}

// What one read(2) returns at most on Linux.
constexpr DWORD kLongestRead = 0x7ffff000;

int OpenFlags(DWORD access) {
    const bool read = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    const bool write = (access & kAnyWrite) != 0;
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (AppendsOnly(access)) flags |= O_APPEND;
    return flags;
}

// A range of LockFileEx: a length reaching past the largest offset covers the rest of the file.
bool LockRange(const OVERLAPPED* where, DWORD low, DWORD high, struct flock& fl) {
    if (!where) return Fail(ERROR_INVALID_PARAMETER, false);
    // The halves are widened before the shift. OffsetHigh 1 and Offset 5 give 0x100000005.
    const ULONGLONG start = (static_cast<ULONGLONG>(where->OffsetHigh) << 32) | where->Offset;
    const ULONGLONG length = (static_cast<ULONGLONG>(high) << 32) | low;
    // A zero length has to be refused here because fcntl reads l_len 0 as "to the end of the
    // file", which would lock far more than was asked for. The start must fit the signed off_t.
    if (length == 0 || start > static_cast<ULONGLONG>(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER, false);
    // Clearing the structure also zeroes l_pid, which the open-file-description lock commands
    // require. The caller still has to set l_type.
    fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    // The comparison subtracts instead of adding, so it cannot overflow. Start 100 with length
    // 0xFFFFFFFFFFFFFFFF exceeds INT64_MAX - 100 and becomes 0, meaning to the end; start 100 with
    // length 50 stays 50.
    fl.l_len = length > static_cast<ULONGLONG>(INT64_MAX) - start ? 0 : static_cast<off_t>(length);
    return true;
}

// Opens the existing file or, when allowed, creates it; existed tells which.
// Creation uses O_EXCL so that a racing creator is seen as an existing file.
int OpenOrCreate(const std::string& path, int flags, bool mayCreate, bool mayOpen, mode_t mode, bool& existed) {
    for (;;) {
        if (mayOpen) {
            const int fd = open(path.c_str(), flags);
            if (fd >= 0) {
                existed = true;
                return fd;
            }
            // Only a missing file leads on to creation. Other failures, such as a refused
            // permission, return with errno untouched for the caller to translate.
            if (errno != ENOENT || !mayCreate) return -1;
        }
        const int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            existed = false;
            return fd;
        }
        if (errno != EEXIST || !mayOpen) return -1;
    }
}

// Where a move would land, without moving: Windows leaves the position alone
// when the move fails. The object's lock is held.
bool Target(const FileObject& f, LONGLONG distance, DWORD method, LONGLONG& target) {
    LONGLONG base;
    switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = f.position; break;
    case FILE_END: {
        struct stat st;
        if (fstat(f.fd, &st) != 0) return Fail(KvoWin32ErrorFromErrno(errno), false);
        base = st.st_size;
        break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER, false);
    }
    if (__builtin_add_overflow(base, distance, &target)) return Fail(ERROR_INVALID_PARAMETER, false);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, false);
    return true;
}

}  // namespace

KVO_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/, void* /*lpSecurityAttributes*/,
                           DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (KvoFaultHit(KVO_FAULT_FILE_OPEN)) return Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
    if (hTemplateFile) return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    std::string path;
    if (!kvo::kernel::PathFromWide(lpFileName, path)) return INVALID_HANDLE_VALUE;

    bool mayCreate = false, mayOpen = true, truncate = false;
    switch (dwCreationDisposition) {
    case CREATE_NEW: mayCreate = true; mayOpen = false; break;
    case CREATE_ALWAYS: mayCreate = true; truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mayCreate = true; break;
    case TRUNCATE_EXISTING: truncate = true; break;
    default: return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    if (truncate && !(dwDesiredAccess & kWriteAtPosition)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    bool existed = false;
    // O_NONBLOCK keeps a FIFO or device from blocking the open; such files are refused below.
    const int flags = OpenFlags(dwDesiredAccess);
    const int fd = OpenOrCreate(path, flags, mayCreate, mayOpen, mode, existed);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
        // A FIFO without reader opened for writing, or a device without driver.
        if (err == ENXIO || err == ENODEV || err == EWOULDBLOCK) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        return Fail(kvo::kernel::PathError(path, err), INVALID_HANDLE_VALUE);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    // F_SETFL takes the status flags alone and ignores the rest of the open's.
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (truncate && existed && ftruncate(fd, 0) != 0)) {
        const int err = errno;
        close(fd);
        return Fail(KvoWin32ErrorFromErrno(err), INVALID_HANDLE_VALUE);
    }
    HANDLE h;
    try {
        h = kvo::kernel::InsertHandle(std::make_shared<FileObject>(fd, dwDesiredAccess));
    } catch (...) {
        close(fd);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    // Windows reports an existing file for the dispositions that may create one.
    SetLastError(existed && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

KVO_API BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, void* lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (KvoFaultHit(KVO_FAULT_FILE_READ)) return Fail(ERROR_READ_FAULT, FALSE);
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    auto* p = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    std::lock_guard moving(f->lock);
    // Whatever was read before a failure moved the pointer past it.
    struct Advance {
        FileObject& f;
        DWORD& done;
        ~Advance() { f.position += done; }
    } advance{*f, done};
    while (done < nNumberOfBytesToRead) {
        const ssize_t n = pread(f->fd, p + done, nNumberOfBytesToRead - done, static_cast<off_t>(f->position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
            return Fail(IoError(err, ERROR_READ_FAULT), FALSE);
        }
        if (n == 0) break;  // end of file: what was read so far is the result
        const DWORD asked = nNumberOfBytesToRead - done;
        done += static_cast<DWORD>(n);
        // Only regular files are opened: less than asked is the end of the
        // file, unless the request was beyond what one read returns.
        if (static_cast<DWORD>(n) < asked && asked <= kLongestRead) break;
    }
    KvoCountFileBytesRead(done);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return TRUE;
}

KVO_API BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
                       void* lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const auto* p = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    std::lock_guard moving(f->lock);
    // An append leaves the pointer at the end it wrote to, as the kernel's.
    const bool appends = AppendsOnly(f->access);
    struct Advance {
        FileObject& f;
        DWORD& done;
        bool appends;
        ~Advance() {
            if (!appends) {
                f.position += done;
            } else if (done > 0) {
                if (const off_t end = lseek(f.fd, 0, SEEK_CUR); end >= 0) f.position = end;
            }
        }
    } advance{*f, done, appends};
    while (done < nNumberOfBytesToWrite) {
        const ssize_t n = appends ? write(f->fd, p + done, nNumberOfBytesToWrite - done)
                                  : pwrite(f->fd, p + done, nNumberOfBytesToWrite - done, static_cast<off_t>(f->position + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            return Fail(IoError(err, ERROR_WRITE_FAULT), FALSE);
        }
        if (n == 0) {
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            return Fail(ERROR_DISK_FULL, FALSE);
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

KVO_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    if (KvoFaultHit(KVO_FAULT_FILE_SEEK)) return Fail(ERROR_SEEK, INVALID_SET_FILE_POINTER);
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    // Without a high part the distance is a signed 32-bit value; with one, the
    // two halves form a signed 64-bit distance.
    const LONGLONG distance = lpDistanceToMoveHigh
                                  ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                                          static_cast<DWORD>(lDistanceToMove))
                                  : static_cast<LONGLONG>(lDistanceToMove);
    LONGLONG target;
    {
        std::lock_guard moving(f->lock);
        if (!Target(*f, distance, dwMoveMethod, target)) return INVALID_SET_FILE_POINTER;
        // Without a high part the result must fit the 32-bit return value.
        if (!lpDistanceToMoveHigh && target > static_cast<LONGLONG>(UINT32_MAX))
            return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
        f->position = target;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<ULONGLONG>(target) >> 32);
    // INVALID_SET_FILE_POINTER can be a real position; a zero last error says so.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(target);
}

KVO_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer, DWORD dwMoveMethod) {
    if (KvoFaultHit(KVO_FAULT_FILE_SEEK)) return Fail(ERROR_SEEK, FALSE);
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    LONGLONG target;
    {
        std::lock_guard moving(f->lock);
        if (!Target(*f, liDistanceToMove.QuadPart, dwMoveMethod, target)) return FALSE;
        f->position = target;
    }
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
    return TRUE;
}

KVO_API DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
    LARGE_INTEGER size;
    // GetFileSizeEx has set the last error by then, which is how a caller tells this failure from
    // a real size with the same low part.
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
    // INVALID_FILE_SIZE can be the low part of a real size; a zero last error says so.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart);
}

KVO_API BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize) {
    if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return Fail(KvoWin32ErrorFromErrno(errno), FALSE);
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

KVO_API BOOL FlushFileBuffers(HANDLE hFile) {
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // fsync itself would accept a read-only descriptor, so the refusal Windows gives has to be
    // made here.
    if (!(f->access & kAnyWrite)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (fsync(f->fd) != 0) return Fail(IoError(errno, ERROR_WRITE_FAULT), FALSE);
    return TRUE;
}

KVO_API BOOL SetEndOfFile(HANDLE hFile) {
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(f->access & kWriteAtPosition)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::lock_guard moving(f->lock);
    if (ftruncate(f->fd, static_cast<off_t>(f->position)) != 0) return Fail(IoError(errno, ERROR_WRITE_FAULT), FALSE);
    return TRUE;
}

KVO_API DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    std::string path;
    if (!kvo::kernel::PathFromWide(lpFileName, path)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Fail(kvo::kernel::PathError(path, errno), INVALID_FILE_ATTRIBUTES);
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // Only the owner's write bit decides, which is the same bit SetFileAttributesW sets and
    // DeleteFileW tests.
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

KVO_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    std::string path;
    if (!kvo::kernel::PathFromWide(lpFileName, path)) return FALSE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Fail(kvo::kernel::PathError(path, errno), FALSE);
    // Only the read-only attribute has a meaning here; a directory keeps its
    // write bits, as a read-only directory on Windows still takes new files.
    if (S_ISDIR(st.st_mode)) return TRUE;
    // The file type bits are masked off, leaving the permissions. Setting read-only turns 0664
    // into 0444; clearing it again gives 0644, as only the owner's bit is put back.
    mode_t mode = st.st_mode & 07777;
    if (dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        mode |= S_IWUSR;
    }
    // chmod is skipped when nothing would change, so a caller who does not own the file still
    // succeeds if it is already in the wanted state.
    if (mode != (st.st_mode & 07777) && chmod(path.c_str(), mode) != 0) return Fail(KvoWin32ErrorFromErrno(errno), FALSE);
    return TRUE;
}

KVO_API BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::string path;
    if (!kvo::kernel::PathFromWide(lpFileName, path)) return FALSE;
    struct stat st;
    // lstat looks at a symbolic link itself, as unlink removes the link and not its target. The
    // read-only test below is needed because unlink checks the directory's permissions and ignores
    // the file's own mode.
    if (lstat(path.c_str(), &st) != 0) return Fail(kvo::kernel::PathError(path, errno), FALSE);
    // Windows refuses to delete a read-only file or a directory.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (unlink(path.c_str()) != 0) return Fail(kvo::kernel::PathError(path, errno), FALSE);
    return TRUE;
}

KVO_API BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    std::string from, to;
    if (!kvo::kernel::PathFromWide(lpExistingFileName, from) || !kvo::kernel::PathFromWide(lpNewFileName, to)) return FALSE;
    // Unlike rename(2), MoveFile never replaces an existing target.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
    // Kept in a variable because the lstat calls below overwrite errno.
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without RENAME_NOREPLACE: a hard link refuses an existing target.
        struct stat st;
        if (lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (link(from.c_str(), to.c_str()) == 0) {
                unlink(from.c_str());
                return TRUE;
            }
            err = errno;
        } else if (lstat(to.c_str(), &st) != 0 && errno == ENOENT) {
            if (rename(from.c_str(), to.c_str()) == 0) return TRUE;
            err = errno;
        } else {
            err = EEXIST;
        }
    }
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    struct stat st;
    // ENOENT with the source still present means that the target's directory is missing. PathError
    // looks only at the source path and would miss that.
    if (err == ENOENT && lstat(from.c_str(), &st) == 0) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    return Fail(kvo::kernel::PathError(from, err), FALSE);
}

KVO_API BOOL CreateDirectoryW(LPCWSTR lpPathName, void* /*lpSecurityAttributes*/) {
    std::string path;
    if (!kvo::kernel::PathFromWide(lpPathName, path)) return FALSE;
    if (mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        // The last component is what is being created, so ENOENT points to a missing parent and
        // PathError is not needed.
        if (err == ENOENT) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
        return Fail(KvoWin32ErrorFromErrno(err), FALSE);
    }
    return TRUE;
}

// Open-file-description locks: shared by all processes, owned by the handle
// (not the process, so closing another handle of the file keeps them), and
// dropped by the kernel with the last descriptor of their holder.
KVO_API BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD /*dwReserved*/, DWORD nNumberOfBytesToLockLow,
                        DWORD nNumberOfBytesToLockHigh, OVERLAPPED* lpOverlapped) {
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    struct flock fl;
    if (!LockRange(lpOverlapped, nNumberOfBytesToLockLow, nNumberOfBytesToLockHigh, fl)) return FALSE;
    const bool exclusive = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
    // The kernel wants the access the lock is for: write for an exclusive one, read for a shared one.
    if (!(f->access & (exclusive ? kAnyWrite : GENERIC_READ | FILE_READ_DATA))) return Fail(ERROR_ACCESS_DENIED, FALSE);
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    const bool wait = (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) == 0;
    // Without LOCKFILE_FAIL_IMMEDIATELY the thread sleeps here until the range is free; a signal
    // merely restarts the wait. The reference in f keeps the descriptor open during that time.
    while (fcntl(f->fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        // A lock held by someone else may be reported under either errno.
        if (errno == EAGAIN || errno == EACCES) return Fail(ERROR_LOCK_VIOLATION, FALSE);
        return Fail(KvoWin32ErrorFromErrno(errno), FALSE);
    }
    return TRUE;
}

KVO_API BOOL UnlockFileEx(HANDLE hFile, DWORD /*dwReserved*/, DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh,
                          OVERLAPPED* lpOverlapped) {
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    struct flock fl;
    if (!LockRange(lpOverlapped, nNumberOfBytesToUnlockLow, nNumberOfBytesToUnlockHigh, fl)) return FALSE;
    fl.l_type = F_UNLCK;
    // Releasing a lock never has to wait, so the nonblocking command is enough.
    if (fcntl(f->fd, F_OFD_SETLK, &fl) != 0) return Fail(KvoWin32ErrorFromErrno(errno), FALSE);
    return TRUE;
}

KVO_API BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation) {
    if (!lpFileInformation) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto f = LookupFile(hFile);
    if (!f) return Fail(ERROR_INVALID_HANDLE, FALSE);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return Fail(KvoWin32ErrorFromErrno(errno), FALSE);
    *lpFileInformation = {};
    // Directories need no case here, since CreateFileW hands out handles to regular files only.
    lpFileInformation->dwFileAttributes = (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // The device number folded into 32 bits, as a volume serial number is.
    const ULONGLONG dev = static_cast<ULONGLONG>(st.st_dev);
    // Both halves take part: device 0x100000803 becomes 0x803 ^ 1 = 0x802. Different devices can
    // therefore share a number.
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    const ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    lpFileInformation->nFileSizeLow = static_cast<DWORD>(size);
    lpFileInformation->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    // The inode number serves as the file index. Two handles to the same file get the same index
    // and volume number, even if opened under different names.
    const ULONGLONG index = static_cast<ULONGLONG>(st.st_ino);
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}
