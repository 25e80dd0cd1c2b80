/*
 * Supplies the places log lines can go: nowhere, the debugger channel, or a file per channel. Each
 * factory creates the output and the writers that are set on top of it. For files, the folder and
 * base name are settled when the output is constructed, but the file is opened only by the first
 * write, which picks a free numbered name if the base name is taken. One lock per file output
 * guards its handle and current path and keeps a line together with its ending.
 */
#include "oplogsys/Outputs.h"

#include <cstdio>

#include <win/shell.h>

#include "oplogsys/Log.h"
#include "oplogsys/SystemHelpers.h"

namespace opLogSys {

namespace Null {

// The caller receives the creation reference; COutputChannel takes it over and releases it in its
// destructor.
ILogIO* COutputLogSystemFactory::CreateIO(LPCWSTR) { return new CNullIO; }
ILog* COutputLogSystemFactory::CreateLog(DWORD id, ILogIO* output) { return new CLog(id, output); }
// WriteError passes its own COutputErrorLogIO here, not an output made by CreateIO.
ILog* COutputLogSystemFactory::CreateErrorLog(ILogIO* output) { return new CErrorLog(output); }

}  // namespace Null

namespace Ods {

int32_t COutputLogSystemFactory::COutputDebugStringIO::WriteLine(LPCWSTR text) {
    // Null is sent as empty text, so the line ending still goes out.
    OutputDebugStringW(text ? text : u"");
    OutputDebugStringW(u"\n");
    return 0;
}

int32_t COutputLogSystemFactory::COutputDebugStringIO::Write(LPCWSTR text) {
    OutputDebugStringW(text ? text : u"");
    return 0;
}

ILogIO* COutputLogSystemFactory::CreateIO(LPCWSTR) { return new COutputDebugStringIO; }
ILog* COutputLogSystemFactory::CreateLog(DWORD id, ILogIO* output) { return new CLog(id, output); }
ILog* COutputLogSystemFactory::CreateErrorLog(ILogIO* output) { return new CErrorLog(output); }

}  // namespace Ods

namespace File {
namespace {

using Common::IsSlash;
using Common::PathParts;
using Common::SplitPath;

bool IsDirectory(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Reduces a run of closing slashes to one and adds one where there is none: "logs" and "logs//"
// both become "logs/". An empty path becomes "/".
std::u16string WithTrailingSlash(std::u16string path) {
    while (path.size() > 1 && IsSlash(path.back()) && IsSlash(path[path.size() - 2])) path.pop_back();
    if (path.empty() || !IsSlash(path.back())) path.push_back(u'/');
    return path;
}

}  // namespace

// A backslash in a location is a separator, so that a configuration written
// with Windows paths (".\log") means the same folder here.
std::u16string ResolveDirectory(const std::u16string& configured) {
    // Works on a copy, since the fallback message quotes the location as it was configured.
    std::u16string location = configured;
    for (char16_t& c : location)
        if (c == u'\\') c = u'/';
    // The keywords match only in this exact spelling. If the desktop folder cannot be obtained,
    // control drops to the fallback at the end.
    if (location == u"desktop") {
        WCHAR desktop[MAX_PATH] = {};
        if (SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, TRUE) && desktop[0]) {
            return WithTrailingSlash(desktop);
        }
    } else if (location == u"current" || location.empty()) {
        // "current" is the executable's directory, not the process's working directory.
        return WithTrailingSlash(Common::ExecutableDirectory());
    } else if (location[0] == u'.') {
        // The zero fill supplies the terminator that the copy below does not write, hence the
        // strict size test on the base. PathAppendW expects a buffer of MAX_PATH characters.
        WCHAR joined[MAX_PATH] = {};
        const std::u16string base = Common::ExecutableDirectory();
        if (base.size() < MAX_PATH) {
            std::char_traits<char16_t>::copy(joined, base.c_str(), base.size());
            if (PathAppendW(joined, location.c_str())) {
                const std::u16string directory = WithTrailingSlash(joined);
                // The result of the creation is not used; the second directory test decides, so a
                // folder that another process made in the meantime counts as well.
                if (!IsDirectory(directory)) SHCreateDirectoryExW(nullptr, directory.c_str(), nullptr);
                if (IsDirectory(directory)) return directory;
            }
        }
    } else {
        // The whole path is used: a path cut to a buffer would name another place.
        std::u16string path = location;
        while (path.size() > 1 && IsSlash(path.back())) path.pop_back();
        // Unlike a location starting with a dot, this one is not created when it is missing; it
        // leads to the fallback.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) return WithTrailingSlash(path);
            // An existing entry that is not a directory stands for the folder holding it:
            // "/data/app.log" gives "/data/". A bare file name has no folder part and gives "./".
            const PathParts parts = SplitPath(path);
            const std::u16string holder = parts.drive + parts.dir;
            return holder.empty() ? std::u16string(u"./") : WithTrailingSlash(holder);
        }
    }
    const std::u16string fallback = WithTrailingSlash(Common::ExecutableDirectory());
    const std::u16string message = u"opLogSys: log location " + configured + u" cannot be used; the log files go to " + fallback + u"\n";
    OutputDebugStringW(message.c_str());
    return fallback;
}

CFileIO::CFileIO(LPCWSTR channelName, bool autoFlush, const std::u16string& location)
    : m_autoFlush(autoFlush), m_location(location) {
    const std::u16string directory = ResolveDirectory(location);
    const SYSTEMTIME now = LocalNow();
    char stamp[64];
    const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d [%02d-%02d-%02d]", now.wYear, now.wMonth, now.wDay,
                                now.wHour, now.wMinute, now.wSecond);
    // The directory ends in a slash, so its last folder counts as part of dir rather than as a
    // file name. For channel "app" the name then reads "app-YYYY-MM-DD [hh-mm-ss].log".
    const PathParts parts = SplitPath(directory);
    m_basePath = parts.drive + parts.dir + (channelName ? channelName : u"") + u"-" +
                 Common::WidenAscii(std::string_view(stamp, n > 0 ? static_cast<size_t>(n) : 0)) + u".log";
    // Provisional until Open succeeds, which may replace it with a numbered name.
    m_path = m_basePath;
}

CFileIO::~CFileIO() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        // Flushed here whatever m_autoFlush says.
        FlushFileBuffers(m_hFile);
        CloseHandle(m_hFile);
    }
}

std::u16string CFileIO::Path() {
    Common::CLockGuard<Common::CCriticalSection> guard(m_lock);
    return m_path;
}

// Must run under m_lock, as it replaces the handle and m_path. Number 0 tries the plain base name;
// 1 to 99 put "[01]" to "[99]" before the extension.
bool CFileIO::Open() {
    if (m_hFile != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(m_hFile);
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    const PathParts parts = SplitPath(m_basePath);
    constexpr int kLastNumber = 99;
    for (int number = 0; number <= kLastNumber; ++number) {
        std::u16string candidate = m_basePath;
        if (number > 0) {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "[%02d]", number);
            candidate = parts.drive + parts.dir + parts.fname + Common::WidenAscii(suffix) + parts.ext;
        }
        const bool last = number == kLastNumber;
        // Only a shortcut past names seen to exist; the claim itself is decided by the create
        // call. The last number skips this test because it may be an existing file.
        if (!last && GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        // Every free name is claimed with CREATE_NEW: share modes are not
        // enforced here, so two processes must never both take one name.
        // When every name is taken, [99] is appended to.
        const HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, last ? OPEN_ALWAYS : CREATE_NEW,
                                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // An existing [99] is appended to; from anywhere but its end the writes would overwrite it.
            LARGE_INTEGER none{};
            if (!SetFilePointerEx(h, none, nullptr, FILE_END)) {
                CloseHandle(h);
                return false;
            }
            // Stored only once the position is set, so after a failure the output still counts as
            // closed and the next write tries again.
            m_hFile = h;
            m_path = std::move(candidate);
            return true;
        }
        const DWORD error = GetLastError();
        // A name taken between the test and the create moves on to the next number; any other
        // error ends the search.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

// The caller holds m_lock. Returns bytes, not characters: 0 when there is nothing to write, -1
// when no file could be opened.
int32_t CFileIO::WriteUnlocked(LPCWSTR text) {
    if (m_hFile == INVALID_HANDLE_VALUE && !Open()) return -1;
    char buffer[Common::kAnsiBufferBytes];
    const size_t bytes = Common::ToAnsiBuffer(text, buffer);
    DWORD written = 0;
    if (bytes > 0) WriteFile(m_hFile, buffer, static_cast<DWORD>(bytes), &written, nullptr);
    return static_cast<int32_t>(written);
}

// This is the same lock the writes take, so a caller can hold it across several lines; writes on
// that thread simply enter it again.
int32_t CFileIO::Lock() { return m_lock.Lock(); }
int32_t CFileIO::Unlock() { return m_lock.Unlock(); }

int32_t CFileIO::Write(LPCWSTR text) {
    Common::CLockGuard<Common::CCriticalSection> guard(m_lock);
    return WriteUnlocked(text);
}

int32_t CFileIO::WriteLine(LPCWSTR text) {
    Common::CLockGuard<Common::CCriticalSection> guard(m_lock);
    // Text and ending go out under one hold, so no other thread's text comes between them. "hello"
    // returns 5 + 2 = 7.
    const int32_t first = WriteUnlocked(text);
    if (first < 0) return -1;
    const int32_t second = WriteUnlocked(u"\r\n");
    return second < 0 ? first : first + second;
}

void CFileIO::Flush() {
    Common::CLockGuard<Common::CCriticalSection> guard(m_lock);
    // Does nothing before the first write has opened the file, or when automatic flushing is off.
    if (m_hFile != INVALID_HANDLE_VALUE && m_autoFlush) FlushFileBuffers(m_hFile);
}

// Constructing the output already resolves the location, and may create the folder, before
// anything is logged.
ILogIO* COutputLogSystemFactory::CreateIO(LPCWSTR channelName) { return new CFileIO(channelName, m_autoFlush, m_location); }
ILog* COutputLogSystemFactory::CreateLog(DWORD id, ILogIO* output) { return new CLog(id, output); }
ILog* COutputLogSystemFactory::CreateErrorLog(ILogIO* output) { return new CErrorLog(output); }

}  // namespace File
}  // namespace opLogSys
