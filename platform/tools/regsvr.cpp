// kvoregsvr: registers or unregisters a COM server module, as the system's
// server-registration command does: loads the module by path and calls its
// DllRegisterServer or DllUnregisterServer.
//
//   kvoregsvr [-u] [--registry FILE] MODULE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <win/comutil.h>
#include <win/platform.h>

namespace {

enum ExitCode { kOk = 0, kFailed = 1, kUsage = 2 };

int Usage() {
    std::fprintf(stderr,
                 "usage: kvoregsvr [-u] [--registry FILE] MODULE...\n"
                 "  -u               unregister instead of register\n"
                 "  --registry FILE  the registry file to write (default: $KVO_REGISTRY, else the user's own, else the machine's)\n");
    return kUsage;
}

std::string Describe(HRESULT hr) {
    char code[16];
    // The longest text is "0x" plus eight digits and the terminator, 11 of the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
    return std::string(code) + " " + kvo::ToUtf8(_com_error(hr).ErrorMessage());
}

// Handles one module from path check to unload. Each failure is reported on stderr and returned as
// kFailed, so the caller can go on with the next module.
int Run(const std::string& path, bool unregister) {
    std::error_code ec;
    // LOAD_WITH_ALTERED_SEARCH_PATH needs an absolute path; with it, the module's dependencies are
    // looked up beside the module itself.
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::is_regular_file(absolute)) {
        std::fprintf(stderr, "kvoregsvr: %s: no such module file\n", path.c_str());
        return kFailed;
    }
    std::u16string wide = kvo::FromUtf8(absolute.string());
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        std::fprintf(stderr, "kvoregsvr: %s: cannot be loaded: %s\n", path.c_str(),
                     Describe(HRESULT_FROM_WIN32(GetLastError())).c_str());
        return kFailed;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto function = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(module, entry));
    int result = kOk;
    if (!function) {
        std::fprintf(stderr, "kvoregsvr: %s: exports no %s\n", path.c_str(), entry);
        result = kFailed;
    } else if (HRESULT hr = function(); FAILED(hr)) {
        std::fprintf(stderr, "kvoregsvr: %s: %s failed: %s\n", path.c_str(), entry, Describe(hr).c_str());
        result = kFailed;
    } else {
        std::printf("%s: %s succeeded\n", path.c_str(), entry);
    }
    // The module must stay loaded until its entry point has returned, and it is released on the
    // failure paths after loading too.
    FreeLibrary(module);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    std::vector<std::string> modules;
    // Options are all read before any module runs, so their position does not matter: "a.so -u"
    // unregisters a.so just as "-u a.so" does.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-u" || arg == "/u") {
            unregister = true;
        } else if (arg == "--registry") {
            if (++i >= argc) return Usage();
            // Set in this process's environment before the first module is loaded, so the choice
            // holds for all modules of the run.
            setenv("KVO_REGISTRY", argv[i], 1);
        } else if (arg == "-h" || arg == "--help") {
            // Asking for help prints the same text to stderr but exits with 0 instead of kUsage.
            Usage();
            return kOk;
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage();
        } else {
            modules.push_back(arg);
        }
    }
    if (modules.empty()) return Usage();
    // A failed module does not stop the rest; one failure among several still makes the exit code
    // 1.
    int result = kOk;
    for (const std::string& m : modules)
        if (Run(m, unregister) != kOk) result = kFailed;
    return result;
}
