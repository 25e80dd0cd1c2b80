// The files a server offers: those under one folder with an extension the
// transcoder accepts, each known by an id derived from its path inside the
// folder. Requests name ids only; a path never comes from a request, and a
// file whose real location is outside the folder (through a link) is not
// offered.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::host {

struct CatalogEntry {
    std::string id;
    std::string relative;  // inside the folder, '/'-separated
    std::filesystem::path path;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds of the file clock
};

struct CatalogLimits {
    size_t maxFiles = 10000;
    int maxDepth = 16;
};

class FileCatalog {
public:
    // Throws std::runtime_error when root is not a readable folder.
    explicit FileCatalog(const std::filesystem::path& root, CatalogLimits limits = {});

    const std::filesystem::path& root() const { return m_root; }
    // Reads the folder again; the entries sorted by relative path.
    std::vector<CatalogEntry> Scan();
    // The entry of an id, when its file is still there and still inside the
    // folder. An unknown id makes one rescan (at most one a second), so that
    // files added since the last scan are found.
    std::optional<CatalogEntry> Find(std::string_view id);

    // 16 lower-case hex digits, stable for a relative path.
    static std::string IdFor(std::string_view relative);
    static bool IsWellFormedId(std::string_view id);
    // ".mp3", ".wav" or ".rmp" in any letter case.
    static bool HasAcceptedExtension(const std::filesystem::path& path);

private:
    bool Inside(const std::filesystem::path& path) const;
    std::optional<CatalogEntry> Describe(const std::filesystem::path& path) const;

    std::filesystem::path m_root;
    CatalogLimits m_limits;
    std::mutex m_lock;
    std::map<std::string, CatalogEntry, std::less<>> m_entries;
    std::chrono::steady_clock::time_point m_lastMissScan{};
};

}  // namespace kvo::host
