#include "oplogsys/ErrorLogIO.h"

#include <algorithm>
#include <memory>

#include "oplogsys/SystemHelpers.h"

namespace opLogSys {

using Common::CLockGuard;
using Common::CMutex;

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// Trimming stops when this many bytes or fewer remain.
constexpr ULONGLONG kTrimFloor = 4;

bool SeekTo(HANDLE h, ULONGLONG offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != FALSE;
}

bool ReadAt(HANDLE h, ULONGLONG offset, char* buffer, DWORD count, DWORD* got) {
    *got = 0;
    return SeekTo(h, offset) && ReadFile(h, buffer, count, got, nullptr) && *got > 0;
}

// Opening the log never stands in another writer's way; the lock excludes them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kWholeFile = 0xFFFFFFFFu;
// A file rotated away under a waiter is followed to the new one at most this often.
constexpr int kOpenAttempts = 64;

enum class PathHolds { Yes, No, Unknown };

// Whether the path names the file open at the handle still.
PathHolds PathStillNames(const std::u16string& path, HANDLE open) {
    const HANDLE named = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathHolds::No : PathHolds::Unknown;
    }
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool known = GetFileInformationByHandle(open, &a) && GetFileInformationByHandle(named, &b);
    CloseHandle(named);
    if (!known) return PathHolds::Unknown;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow
               ? PathHolds::Yes
               : PathHolds::No;
}

}  // namespace

std::u16string COutputErrorLogIO::MutexNameFor(const std::u16string& path) {
    const Common::PathParts parts = Common::SplitPath(path);
    std::u16string fname = parts.fname;
    const std::u16string& ext = parts.ext;
    // An empty name would make an unnamed mutex that excludes nobody.
    if (fname.empty()) fname = ext.empty() ? std::u16string(u"errorlog") : ext;
    return fname;
}

COutputErrorLogIO::COutputErrorLogIO(std::u16string path, DWORD sizeLimit, bool trim)
    : m_path(std::move(path)), m_mutex(MutexNameFor(m_path)), m_sizeLimit(sizeLimit), m_trim(trim) {}

COutputErrorLogIO::~COutputErrorLogIO() {
    if (IsOpen()) {
        m_openDepth = 0;
        Close();
    }
}

int32_t COutputErrorLogIO::Lock() {
    m_mutex.Lock();
    if (m_openDepth == 0) Open();
    return ++m_openDepth;
}

int32_t COutputErrorLogIO::Unlock() {
    if (m_openDepth > 0 && --m_openDepth == 0) Close();
    m_mutex.Unlock();
    return m_openDepth;
}

int32_t COutputErrorLogIO::WriteLine(LPCWSTR text) {
    CLockGuard<CMutex> exclusive(m_mutex);
    CLockGuard<ILogIO> open(*this);
    if (!IsOpen()) return 0;
    const int32_t first = WriteUnlocked(text);
    return first + WriteUnlocked(u"\r\n");
}

int32_t COutputErrorLogIO::Write(LPCWSTR text) {
    CLockGuard<CMutex> exclusive(m_mutex);
    CLockGuard<ILogIO> open(*this);
    return WriteUnlocked(text);
}

int32_t COutputErrorLogIO::WriteUnlocked(LPCWSTR text) {
    // After a failed write nothing more goes in until the close has cut the broken line off.
    if (!IsOpen() || m_writeFailed) return 0;
    char buffer[Common::kAnsiBufferBytes];
    const size_t bytes = Common::ToAnsiBuffer(text, buffer);
    if (bytes == 0) return 0;
    DWORD written = 0;
    const BOOL ok = WriteFile(m_hFile, buffer, static_cast<DWORD>(bytes), &written, nullptr);
    m_position += written;
    if (!ok || written != bytes) {
        m_writeFailed = true;
    } else if (buffer[bytes - 1] == '\n') {
        m_lineEnd = m_position;
    }
    return static_cast<int32_t>(written);
}

// Every process that can write the file meets at a lock on the file itself,
// whatever its user, environment or working directory, and nothing of the
// lock outlives its holder. The lock is taken on the file opened, which may
// have been rotated away meanwhile: then the new file at the path is tried.
void COutputErrorLogIO::Open() {
    if (IsOpen() || m_path.empty()) return;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Appending: a writer that bypasses the lock cannot overwrite a line either.
        const HANDLE h = CreateFileW(m_path.c_str(), GENERIC_READ | FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return;
        OVERLAPPED whole{};
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, kWholeFile, kWholeFile, &whole)) {
            CloseHandle(h);
            return;
        }
        const PathHolds holds = PathStillNames(m_path, h);
        if (holds != PathHolds::Yes) {
            CloseHandle(h);
            if (holds == PathHolds::Unknown) return;
            continue;
        }
        LARGE_INTEGER end{};
        LARGE_INTEGER none{};
        if (!SetFilePointerEx(h, none, &end, FILE_END)) {
            CloseHandle(h);
            return;
        }
        m_hFile = h;
        m_position = m_lineEnd = end.QuadPart > 0 ? static_cast<ULONGLONG>(end.QuadPart) : 0;
        m_writeFailed = false;
        if (!StartOnAFreshLine()) {
            CloseHandle(h);
            m_hFile = INVALID_HANDLE_VALUE;
        }
        return;
    }
}

// A writer killed inside a line left it without its CR LF: the next line
// must not be glued onto that fragment, which stays as it is.
bool COutputErrorLogIO::StartOnAFreshLine() {
    if (m_position == 0) return true;
    char tail[2] = {};
    const DWORD want = m_position >= 2 ? 2 : 1;
    DWORD got = 0;
    if (!ReadAt(m_hFile, m_position - want, tail, want, &got) || got != want) return false;
    if (want == 2 && tail[0] == '\r' && tail[1] == '\n') return true;
    DWORD written = 0;
    const BOOL ok = WriteFile(m_hFile, "\r\n", 2, &written, nullptr);
    m_position += written;
    if (!ok || written != 2) return false;
    m_lineEnd = m_position;
    return true;
}

// A handle that writes where it is told, for cutting and trimming; only
// while the lock is held, when no other writer moves the file.
HANDLE COutputErrorLogIO::OpenForRewrite() const {
    return CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs from the scope guards' Unlock, so nothing may escape it: a trim or
// rotation that cannot get its memory is left for the next close. The
// rotation happens before the handle closes, while the lock still holds.
void COutputErrorLogIO::Close() noexcept {
    if (!IsOpen()) return;
    if (m_writeFailed) {
        const HANDLE rewrite = OpenForRewrite();
        if (rewrite != INVALID_HANDLE_VALUE) {
            if (SeekTo(rewrite, m_lineEnd)) SetEndOfFile(rewrite);
            CloseHandle(rewrite);
        }
    }
    LARGE_INTEGER size{};
    // The whole 64-bit size: a file past 4 GiB must not pass for a small one.
    const ULONGLONG bytes = GetFileSizeEx(m_hFile, &size) && size.QuadPart > 0 ? static_cast<ULONGLONG>(size.QuadPart) : 0;
    const bool oversized = bytes > m_sizeLimit;
    try {
        if (oversized && m_trim) {
            const HANDLE rewrite = OpenForRewrite();
            if (rewrite != INVALID_HANDLE_VALUE) {
                Trim(rewrite, bytes);
                CloseHandle(rewrite);
            }
        } else if (oversized && GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            const std::u16string backup = m_path + u".bak";
            if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
                SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(backup.c_str());
            }
            // A failed rename leaves the file as it is; the next close tries again.
            MoveFileW(m_path.c_str(), backup.c_str());
        }
    } catch (...) {
    }
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
}

// Drops whole lines from the front until what remains fits the limit. A line
// ends with CR LF; in the ANSI code page here (UTF-8) neither byte occurs
// inside a multibyte character, so the scan needs no step over byte pairs.
// The file is worked on in pieces, never whole in memory; the cut is the end
// of the first line that ends at or after size - limit, found by scanning only
// from there. A failure while moving the kept lines cuts the file after the
// last whole line moved, so it is never left holding a broken line.
void COutputErrorLogIO::Trim(HANDLE file, ULONGLONG size) {
    const ULONGLONG threshold = size - m_sizeLimit;
    const ULONGLONG scanStart = threshold >= 2 ? threshold - 2 : 0;
    // Both the scan and the kept lines lie in [scanStart, size); no more buffer than that.
    const size_t bufferBytes = static_cast<size_t>(std::min<ULONGLONG>(kChunkBytes, size - scanStart + 1));
    const std::unique_ptr<char[]> buffer(new char[bufferBytes]);
    ULONGLONG cut = size;
    bool found = false;
    if (size > kTrimFloor) {
        // A line end counts only while more than kTrimFloor bytes follow its CR.
        const ULONGLONG lastCr = size - kTrimFloor - 1;
        ULONGLONG at = scanStart;
        bool previousCr = false;
        while (!found && at <= lastCr + 1) {
            const ULONGLONG want = std::min<ULONGLONG>(bufferBytes, lastCr + 2 - at);
            DWORD got = 0;
            if (!ReadAt(file, at, buffer.get(), static_cast<DWORD>(want), &got)) return;
            for (DWORD i = 0; i < got; ++i) {
                const ULONGLONG position = at + i;
                if (previousCr && buffer[i] == '\n' && position - 1 <= lastCr && position + 1 >= threshold) {
                    cut = position + 1;
                    found = true;
                    break;
                }
                previousCr = buffer[i] == '\r';
            }
            at += got;
        }
    }
    const ULONGLONG keep = found ? size - cut : 0;
    ULONGLONG moved = 0;
    ULONGLONG lastLineEnd = 0;
    bool touched = false;
    bool failed = false;
    if (keep > kTrimFloor) {
        bool previousCr = false;  // the byte before the chunk
        while (moved < keep) {
            const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(bufferBytes, keep - moved));
            DWORD got = 0;
            if (!ReadAt(file, cut + moved, buffer.get(), want, &got) || !SeekTo(file, moved)) {
                failed = true;
                break;
            }
            DWORD written = 0;
            const BOOL ok = WriteFile(file, buffer.get(), got, &written, nullptr);
            touched = touched || written > 0;
            // The last line end among the bytes in place, searched from their end.
            for (DWORD i = written; i > 0; --i) {
                const char before = i >= 2 ? buffer[i - 2] : (previousCr ? '\r' : '\0');
                if (buffer[i - 1] == '\n' && before == '\r') {
                    lastLineEnd = moved + i;
                    break;
                }
            }
            if (written > 0) previousCr = buffer[written - 1] == '\r';
            moved += written;
            if (!ok || written != got) {
                failed = true;
                break;
            }
        }
    }
    // Nothing overwritten yet: the file is whole as it is, and the next close tries again.
    if (failed && !touched) return;
    const ULONGLONG end = keep <= kTrimFloor ? 0 : failed ? lastLineEnd : keep;
    // Tried twice: moved lines left in front of the old ones would be doubled.
    if (SeekTo(file, end) || SeekTo(file, end)) SetEndOfFile(file);
}

}  // namespace opLogSys
