// Shell and path helpers: the desktop folder, directory trees and the path
// string functions, on '/' paths.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <win/comutil.h>
#include <win/shell.h>

#include "kernel/internal.h"

using kvo::kernel::Fail;

namespace {

constexpr INT CSIDL_FLAG_CREATE = 0x8000;
// Handed back directly as return values by _wsplitpath_s, which reports that way and leaves the
// last error alone.
constexpr INT kEINVAL = 22;
constexpr INT kERANGE = 34;

std::string HomeDirectory() {
    if (const char* home = getenv("HOME"); home && home[0] == '/') return home;
    // Holds the strings that pw points into, so pw_dir must be copied into the returned string
    // before this goes out of scope. An entry too large for it makes getpwuid_r fail, and the
    // result is then empty.
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return std::string();
}

// XDG_DESKTOP_DIR from the environment, else from the user's user-dirs.dirs
// (XDG_DESKTOP_DIR="$HOME/Desktop"), else ~/Desktop.
std::string DesktopDirectory() {
    if (const char* env = getenv("XDG_DESKTOP_DIR"); env && env[0] == '/') return env;
    const std::string home = HomeDirectory();
    if (home.empty()) return std::string();
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config. If the file cannot be opened,
    // the first getline fails and the default below applies.
    const std::string dirs = (config && config[0] == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
    std::ifstream in(dirs);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With home "/home/u", "$HOME/Desktop" loses its first 5 characters and becomes
        // "/home/u/Desktop". A value that is still not absolute after this is passed over and the
        // search goes on.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
    }
    return home + "/Desktop";
}

// The size check keeps the root: "///" shrinks to "/", not to an empty string.
void StripTrailingSlashes(std::string& p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
}

// ERROR_SUCCESS when created, ERROR_ALREADY_EXISTS when the directory was
// there, ERROR_FILE_EXISTS when something else is, else the failure.
DWORD MakeDirectories(std::string path) {
    // Without this, the parent of "/a/b/" would come out as "/a/b", the same directory again,
    // instead of "/a".
    StripTrailingSlashes(path);
    if (mkdir(path.c_str(), 0777) == 0) return ERROR_SUCCESS;
    const int err = errno;
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as an existing directory, while
    // a dangling link counts as something else in the way.
    if (err == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    if (err != ENOENT) return err == ENOTDIR ? ERROR_PATH_NOT_FOUND : KvoWin32ErrorFromErrno(err);
    // Only a missing parent gets here. For "/a/b/c" with just "/a" present, the call recurses once
    // for "/a/b" and then retries "c". Each recursion gets a shorter path, and it stops when no
    // parent other than the root is left to create.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return ERROR_PATH_NOT_FOUND;
    const DWORD parent = MakeDirectories(path.substr(0, slash));
    // A non-directory in the parent's place, such as a dangling link, means the path cannot be
    // reached, so the caller does not see it as a clash at the final name.
    if (parent != ERROR_SUCCESS && parent != ERROR_ALREADY_EXISTS) return parent == ERROR_FILE_EXISTS ? ERROR_PATH_NOT_FOUND : parent;
    if (mkdir(path.c_str(), 0777) == 0) return ERROR_SUCCESS;
    // Another process may have made it in between.
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ALREADY_EXISTS;
    return KvoWin32ErrorFromErrno(errno);
}

// Resolves "." and ".." segments without touching the file system, as the
// shell's path functions do; ".." never climbs above the root.
std::u16string Canonical(const std::u16string& p) {
    const bool absolute = !p.empty() && p[0] == u'/';
    const bool trailing = p.size() > 1 && p.back() == u'/';
    std::vector<std::u16string> parts;
    size_t i = 0;
    // The bound is inclusive so that an empty last segment simply passes through; i = j + 1 then
    // exceeds the size and ends the loop, also for an empty path.
    while (i <= p.size()) {
        size_t j = p.find(u'/', i);
        if (j == std::u16string::npos) j = p.size();
        std::u16string seg = p.substr(i, j - i);
        if (seg == u"..") {
            // "/a/../../b" pops "a", drops the second "..", and gives "/b". In a relative path,
            // leading ".." segments are kept, and one never cancels another: "../../x" stays as it
            // is.
            if (!parts.empty() && parts.back() != u"..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(seg);
            }
        } else if (!seg.empty() && seg != u".") {
            parts.push_back(std::move(seg));
        }
        i = j + 1;
    }
    std::u16string out = absolute ? u"/" : u"";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += u'/';
        out += parts[k];
    }
    // With no parts left, adding the slash would turn the relative "a/../" into the root, or
    // double the slash of an absolute path.
    if (trailing && !parts.empty()) out += u'/';
    return out;
}

}  // namespace

KVO_API BOOL SHGetSpecialFolderPathW(void* /*hwnd*/, LPWSTR pszPath, INT csidl, BOOL fCreate) {
    if (!pszPath) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Emptied before the remaining checks, so every later failure leaves the caller an empty
    // string.
    pszPath[0] = 0;
    // The flag inside csidl asks for the same as fCreate; it must be masked off before the
    // comparison below.
    if (csidl & CSIDL_FLAG_CREATE) fCreate = TRUE;
    csidl &= ~CSIDL_FLAG_CREATE;
    if (csidl != CSIDL_DESKTOP && csidl != CSIDL_DESKTOPDIRECTORY) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    try {
        std::string dir = DesktopDirectory();
        if (dir.empty()) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
        StripTrailingSlashes(dir);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) {
            if (!fCreate) return Fail(kvo::kernel::PathError(dir, errno), FALSE);
            const DWORD made = MakeDirectories(dir);
            // The directory may have appeared since the stat above, so finding it already there is
            // a success too.
            if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return Fail(made, FALSE);
        } else if (!S_ISDIR(st.st_mode)) {
            return Fail(ERROR_DIRECTORY, FALSE);
        }
        const std::u16string wide = kvo::FromUtf8(dir);
        // The caller's buffer is taken to hold MAX_PATH characters, terminator included, hence >=
        // rather than >.
        if (wide.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
        wide.copy(pszPath, wide.size());
        pszPath[wide.size()] = 0;
        return TRUE;
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

KVO_API INT SHCreateDirectoryExW(void* /*hwnd*/, LPCWSTR pszPath, void* /*psa*/) {
    std::string path;
    if (!kvo::kernel::PathFromWide(pszPath, path)) {
        const DWORD err = GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_BAD_PATHNAME : GetLastError();
        return static_cast<INT>(Fail(err, err));
    }
    // As on Windows, only a full path is accepted: a relative one would depend
    // on the process's current directory.
    if (path[0] != '/') return static_cast<INT>(Fail(ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME));
    DWORD result;
    try {
        result = MakeDirectories(path);
    } catch (...) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    // The result is both returned and left as the last error, on success as well.
    SetLastError(result);
    return static_cast<INT>(result);
}

KVO_API BOOL PathFileExistsW(LPCWSTR pszPath) {
    std::string path;
    if (!kvo::kernel::PathFromWide(pszPath, path)) return FALSE;
    struct stat st;
    // stat follows links, so a dangling link is reported as missing.
    if (stat(path.c_str(), &st) != 0) return Fail(kvo::kernel::PathError(path, errno), FALSE);
    return TRUE;
}

KVO_API BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (!pszPath || !pszMore) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    try {
        std::u16string base(pszPath);
        std::u16string_view more(pszMore);
        // The second part is always appended, even when it starts with a separator.
        while (!more.empty() && more.front() == u'/') more.remove_prefix(1);
        // Built apart from the caller's buffer, which stays untouched if anything fails. "/a/b"
        // with "/../c" becomes "/a/b/../c" and ends as "/a/c". An empty second part still gets the
        // first one canonicalised.
        std::u16string joined = base;
        if (!more.empty()) {
            if (!joined.empty() && joined.back() != u'/') joined += u'/';
            joined += more;
        }
        const std::u16string result = Canonical(joined);
        // The limit applies to the resolved path, so a longer joined string passes if its ".."
        // segments shorten it enough.
        if (result.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE, FALSE);
        result.copy(pszPath, result.size());
        pszPath[result.size()] = 0;
        return TRUE;
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

KVO_API INT _wsplitpath_s(LPCWSTR path, LPWSTR drive, size_t driveSize, LPWSTR dir, size_t dirSize, LPWSTR fname,
                          size_t fnameSize, LPWSTR ext, size_t extSize) {
    struct Out {
        LPWSTR buf;
        size_t size;
    };
    const Out outs[] = {{drive, driveSize}, {dir, dirSize}, {fname, fnameSize}, {ext, extSize}};
    auto clearAll = [&] {
        for (const Out& o : outs)
            if (o.buf && o.size) o.buf[0] = 0;
    };
    // A buffer without a size, or a size without a buffer, is a caller's error.
    for (const Out& o : outs) {
        // A null buffer with size 0 is valid and means that the caller does not want that part.
        if ((o.buf == nullptr) != (o.size == 0)) {
            clearAll();
            return kEINVAL;
        }
    }
    if (!path) {
        clearAll();
        return kEINVAL;
    }
    const std::u16string_view p(path);
    const size_t slash = p.find_last_of(u'/');
    const size_t nameStart = slash == std::u16string_view::npos ? 0 : slash + 1;
    const std::u16string_view name = p.substr(nameStart);
    // Searched in the last segment only, so the dot in "/a.b/c" does not start an extension.
    const size_t dot = name.find_last_of(u'.');
    // Same order as outs, since the loops below pair them by index. The drive is empty on '/'
    // paths. "/a/b.tar.gz" splits into "/a/", "b.tar" and ".gz"; ".profile" is all extension with
    // an empty name.
    const std::u16string_view parts[] = {
        std::u16string_view(),
        p.substr(0, nameStart),
        dot == std::u16string_view::npos ? name : name.substr(0, dot),
        dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot),
    };
    // Every size is checked before anything is copied, so a failure never leaves some parts
    // filled. "b.tar" needs 6 characters with its terminator.
    for (size_t i = 0; i < 4; ++i) {
        if (outs[i].buf && parts[i].size() + 1 > outs[i].size) {
            clearAll();
            return kERANGE;
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        if (!outs[i].buf) continue;
        parts[i].copy(outs[i].buf, parts[i].size());
        outs[i].buf[parts[i].size()] = 0;
    }
    return 0;
}
