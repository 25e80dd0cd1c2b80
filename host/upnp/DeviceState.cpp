/*
 * Keeps a device's identity on disk across restarts, one folder per library, and builds a name to
 * show for it. A state folder, such as DefaultStateFolder gives, goes to LibraryStateFolder, which
 * makes the library's own folder; that folder then goes to DeviceUdn. The order matters, because
 * WriteFile creates no folders. Nothing is cached in memory: each call reads the disk again.
 */
#include "DeviceState.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "FileCatalog.h"

namespace kvo::host::upnp {

namespace fs = std::filesystem;

// Only absolute values count: an empty or relative XDG_STATE_HOME falls through to HOME, so the
// state never depends on the working directory.
fs::path DefaultStateFolder() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "kvohost";
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local" / "state" / "kvohost";
    throw std::runtime_error("no state folder: neither XDG_STATE_HOME nor HOME is set; name one with --state DIR");
}

namespace {

// Written beside, then renamed into place: a reader never sees half a file.
void WriteFile(const fs::path& path, const std::string& text) {
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system; the process id keeps two processes off each other's file.
    const fs::path temp = path.string() + ".partial-" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test, so that a failure to flush the last bytes, as on a full disk, is
        // seen too.
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw std::runtime_error(path.string() + ": cannot be written");
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error(path.string() + ": cannot be put in place: " + ec.message());
    }
}

// A missing or empty file gives "", which the callers treat as nothing kept.
std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

fs::path LibraryStateFolder(const fs::path& stateFolder, const fs::path& library) {
    std::error_code ec;
    // Symbolic links and ".." are resolved before the id is made, so two spellings of one path
    // share a folder.
    const fs::path absolute = fs::weakly_canonical(fs::absolute(library, ec), ec);
    const fs::path folder = stateFolder / ("library-" + FileCatalog::IdFor(absolute.string()));
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) throw std::runtime_error(folder.string() + ": cannot make the state folder: " + ec.message());
    if (ReadLine(folder / "library") != absolute.string()) WriteFile(folder / "library", absolute.string() + "\n");
    return folder;
}

// 41 is the 5 of "uuid:" plus 36; the dashes fall at 5+8=13, then 18, 23 and 28.
bool IsWellFormedUdn(const std::string& udn) {
    if (udn.size() != 41 || udn.compare(0, 5, "uuid:") != 0) return false;
    for (size_t i = 5; i < udn.size(); ++i) {
        const char c = udn[i];
        const bool dash = i == 13 || i == 18 || i == 23 || i == 28;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string DeviceUdn(const fs::path& folder) {
    const fs::path file = folder / "udn";
    const std::string kept = ReadLine(file);
    if (IsWellFormedUdn(kept)) return kept;
    std::random_device random;
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // 0xff becomes 0x3f, then 0xbf: the top two bits are always 10.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[42];
    std::snprintf(text, sizeof text, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13],
                  bytes[14], bytes[15]);
    // Saved before it is returned: if the write throws, no UDN is handed out that the next start
    // would not know.
    WriteFile(file, std::string(text) + "\n");
    return text;
}

std::string DefaultFriendlyName(const fs::path& library) {
    char host[256] = {};
    // One byte less than the buffer is offered, so a cut-off host name still ends in a zero.
    if (gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "this machine");
    std::error_code ec;
    fs::path absolute = fs::weakly_canonical(fs::absolute(library, ec), ec);
    std::string name = absolute.filename().string();
    // The root folder "/" has no last component, so the whole path stands in.
    if (name.empty()) name = absolute.string();
    return name + " on " + host;
}

}  // namespace kvo::host::upnp
