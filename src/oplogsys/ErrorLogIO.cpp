#include "oplogsys/ErrorLogIO.h"

#include <algorithm>
#include <memory>

#include <win/shell.h>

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

}  // namespace

std::u16string COutputErrorLogIO::MutexNameFor(const std::u16string& path) {
    const size_t size = path.size() + 1;
    std::u16string fname(size, u'\0'), ext(size, u'\0');
    if (_wsplitpath_s(path.c_str(), nullptr, 0, nullptr, 0, fname.data(), size, ext.data(), size) != 0) return path;
    fname.resize(std::char_traits<char16_t>::length(fname.c_str()));
    ext.resize(std::char_traits<char16_t>::length(ext.c_str()));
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

void COutputErrorLogIO::Open() {
    if (IsOpen() || m_path.empty()) return;
    const HANDLE h = CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER end{};
    LARGE_INTEGER none{};
    // Writing from anywhere but the end would overwrite other lines: no seek, no line.
    if (!SetFilePointerEx(h, none, &end, FILE_END)) {
        CloseHandle(h);
        return;
    }
    m_hFile = h;
    m_position = m_lineEnd = end.QuadPart > 0 ? static_cast<ULONGLONG>(end.QuadPart) : 0;
    m_writeFailed = false;
}

// Runs from the scope guards' Unlock, so nothing may escape it: a trim or
// rotation that cannot get its memory is left for the next close.
void COutputErrorLogIO::Close() noexcept {
    if (!IsOpen()) return;
    if (m_writeFailed && SeekTo(m_hFile, m_lineEnd)) SetEndOfFile(m_hFile);
    LARGE_INTEGER size{};
    // The whole 64-bit size: a file past 4 GiB must not pass for a small one.
    const ULONGLONG bytes = GetFileSizeEx(m_hFile, &size) && size.QuadPart > 0 ? static_cast<ULONGLONG>(size.QuadPart) : 0;
    const bool oversized = bytes > m_sizeLimit;
    try {
        if (oversized && m_trim) Trim(bytes);
    } catch (...) {
    }
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    if (!oversized || m_trim) return;
    try {
        if (GetFileAttributesW(m_path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
        const std::u16string backup = m_path + u".bak";
        if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
            SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(backup.c_str());
        }
        // A failed rename leaves the file as it is; the next close tries again.
        MoveFileW(m_path.c_str(), backup.c_str());
    } catch (...) {
    }
}

// Drops whole lines from the front until what remains fits the limit. A line
// ends with CR LF; in the ANSI code page here (UTF-8) neither byte occurs
// inside a multibyte character, so the scan needs no step over byte pairs.
// The file is worked on in pieces, never whole in memory; the cut is the end
// of the first line that ends at or after size - limit, found by scanning only
// from there. A failure while moving the kept lines cuts the file after the
// last whole line moved, so it is never left holding a broken line.
void COutputErrorLogIO::Trim(ULONGLONG size) {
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
            if (!ReadAt(m_hFile, at, buffer.get(), static_cast<DWORD>(want), &got)) return;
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
            if (!ReadAt(m_hFile, cut + moved, buffer.get(), want, &got) || !SeekTo(m_hFile, moved)) {
                failed = true;
                break;
            }
            DWORD written = 0;
            const BOOL ok = WriteFile(m_hFile, buffer.get(), got, &written, nullptr);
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
    if (SeekTo(m_hFile, end) || SeekTo(m_hFile, end)) SetEndOfFile(m_hFile);
}

}  // namespace opLogSys
