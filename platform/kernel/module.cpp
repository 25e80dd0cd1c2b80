// Modules over the dynamic loader. A module handle is the loader's own handle,
// so LoadLibrary and FreeLibrary count references exactly as dlopen and
// dlclose do.
#include <utility>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win/comutil.h>
#include <win/faults.h>

#include "kernel/internal.h"

using kvo::kernel::Fail;

namespace {

std::string ExecutablePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

HMODULE MainProgram() {
    // The main program's handle is never unloaded; one lookup serves every call.
    static HMODULE main = dlopen(nullptr, RTLD_NOW);
    return main;
}

// A relative path made full against the working directory, its "." steps dropped.
std::string AbsolutePath(std::string_view relative) {
    std::string full;
    if (char* cwd = getcwd(nullptr, 0)) {
        full = cwd;
        free(cwd);
    }
    while (relative.starts_with("./")) {
        relative.remove_prefix(2);
        while (relative.starts_with('/')) relative.remove_prefix(1);
    }
    if (full.empty()) return std::string(relative);
    if (full.back() != '/') full += '/';
    return full + std::string(relative);
}

// The loader's name for a module: the path it was opened by.
bool ModulePath(HMODULE h, std::string& path) {
    if (!h || h == MainProgram()) {
        path = ExecutablePath();
        return !path.empty() || Fail(ERROR_GEN_FAILURE, false);
    }
    link_map* map = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return Fail(ERROR_MOD_NOT_FOUND, false);
    if (map->l_name[0] == '\0') {
        path = ExecutablePath();
    } else if (map->l_name[0] == '/') {
        path = map->l_name;
    } else {
        // Opened by a relative path past this platform's loader (its own load
        // fixes the full path): the best answer left is the one it resolves to now.
        char* full = realpath(map->l_name, nullptr);
        path = full ? full : map->l_name;
        free(full);
    }
    return true;
}

}  // namespace

namespace {
// Set by a module's load-time constructors, on the thread that loads it.
thread_local bool t_loadRefused = false;
}  // namespace

KVO_API void KvoRefuseModuleLoad() { t_loadRefused = true; }

KVO_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD /*dwFlags*/) {
    if (KvoFaultHit(KVO_FAULT_MODULE_LOAD)) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    if (hFile) return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    std::string path;
    if (!kvo::kernel::PathFromWide(lpLibFileName, path)) return nullptr;
    // The loader keeps the name a module was opened by, and a relative one
    // would name another file once the process changes directory: the full
    // path is fixed now, as the module's file name.
    if (path.find('/') != std::string::npos && path[0] != '/') path = AbsolutePath(path);
    // Dependencies beside the module come from its $ORIGIN run path, which is
    // what LOAD_WITH_ALTERED_SEARCH_PATH asks for.
    t_loadRefused = false;
    HMODULE h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
        // The module's entry notification refused the load while it ran.
        if (std::exchange(t_loadRefused, false)) {
            dlclose(h);
            return Fail(ERROR_DLL_INIT_FAILED, static_cast<HMODULE>(nullptr));
        }
        return h;
    }
    // A named file that exists but does not load is a bad image; anything else
    // (the file or one of its dependencies missing) is a missing module.
    struct stat st;
    const bool present = path.find('/') != std::string::npos && stat(path.c_str(), &st) == 0;
    if (present && S_ISREG(st.st_mode)) {
        const char* why = dlerror();
        const bool missingDependency = why && std::string_view(why).find("cannot open shared object file") != std::string_view::npos;
        return Fail(missingDependency ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT, static_cast<HMODULE>(nullptr));
    }
    if (present) return Fail(ERROR_ACCESS_DENIED, static_cast<HMODULE>(nullptr));
    return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

KVO_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

KVO_API BOOL FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (dlclose(hLibModule) != 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

KVO_API FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    if (!hModule || !lpProcName) return Fail(ERROR_INVALID_PARAMETER, static_cast<FARPROC>(nullptr));
    dlerror();
    void* p = dlsym(hModule, lpProcName);
    if (!p) return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    return reinterpret_cast<FARPROC>(p);
}

KVO_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!lpFilename && nSize) return Fail(ERROR_INVALID_PARAMETER, 0u);
    std::string path;
    if (!ModulePath(hModule, path)) return 0;
    const std::u16string wide = kvo::FromUtf8(path);
    if (nSize == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, 0u);
    if (wide.size() < nSize) {
        wide.copy(lpFilename, wide.size());
        lpFilename[wide.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(wide.size());
    }
    // Cut to nSize - 1 characters, never between the halves of a surrogate pair.
    size_t n = nSize - 1;
    if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    wide.copy(lpFilename, n);
    lpFilename[n] = 0;
    return Fail(ERROR_INSUFFICIENT_BUFFER, nSize);
}

KVO_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) return MainProgram();
    std::string name;
    if (!kvo::kernel::PathFromWide(lpModuleName, name)) return nullptr;
    HMODULE h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    // GetModuleHandle adds no reference; the module stays loaded by its other ones.
    dlclose(h);
    return h;
}

KVO_API HMODULE KvoModuleFromAddress(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
        return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    if (!map->l_name || map->l_name[0] == '\0') return MainProgram();
    HMODULE h = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    dlclose(h);
    return h;
}
