/*
 * Walks one folder into a table of entries keyed by id, and answers lookups from that table. Scan
 * builds a new table without the lock and swaps it in at the end; Find reads the table, falls back
 * to a rate-limited Scan, and checks the file on disk again before returning it. Both rely on
 * Describe, which refuses whatever resolves to a place outside the root.
 */
#include "FileCatalog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace kvo::host {

namespace fs = std::filesystem;

FileCatalog::FileCatalog(const fs::path& root, CatalogLimits limits) : m_limits(limits) {
    std::error_code ec;
    // Links in the root itself are resolved once here, because Inside compares resolved paths with
    // it piece by piece.
    m_root = fs::canonical(root, ec);
    if (ec || !fs::is_directory(m_root, ec)) throw std::runtime_error(root.string() + ": not a folder");
    // Opening the folder is the test for read permission; is_directory alone would accept an
    // unreadable one.
    fs::directory_iterator probe(m_root, ec);
    if (ec) throw std::runtime_error(root.string() + ": cannot be read: " + ec.message());
}

// 64-bit FNV-1a over the path's bytes. Ids depend on the exact bytes, so a renamed or moved file
// gets another id.
std::string FileCatalog::IdFor(std::string_view relative) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : relative) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // 16 digits and the terminating zero; %016llx pads small hashes to the length IsWellFormedId
    // demands.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool FileCatalog::IsWellFormedId(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool FileCatalog::HasAcceptedExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".mp3" || ext == ".wav" || ext == ".rmp";
}

// Compares whole path components, not characters: with root /music, /music/a.mp3 passes and
// /musical/a.mp3 fails. The root itself is not inside, and a path that cannot be resolved counts
// as outside.
bool FileCatalog::Inside(const fs::path& path) const {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    auto r = m_root.begin();
    auto p = real.begin();
    for (; r != m_root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return p != real.end();
}

std::optional<CatalogEntry> FileCatalog::Describe(const fs::path& path) const {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !Inside(path)) return std::nullopt;
    CatalogEntry e;
    e.path = path;
    // Lexically: a link inside the folder keeps its own name.
    e.relative = path.lexically_relative(m_root).generic_string();
    if (e.relative.empty() || e.relative.rfind("..", 0) == 0) return std::nullopt;
    e.size = static_cast<int64_t>(fs::file_size(path, ec));
    if (ec) return std::nullopt;
    e.modified = static_cast<int64_t>(fs::last_write_time(path, ec).time_since_epoch().count());
    if (ec) return std::nullopt;
    e.id = IdFor(e.relative);
    return e;
}

std::vector<CatalogEntry> FileCatalog::Scan() {
    std::map<std::string, CatalogEntry, std::less<>> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(m_root, fs::directory_options::skip_permission_denied, ec);
    // maxFiles counts accepted files, not everything visited. An error while advancing ends the
    // walk, and what was found so far becomes the table.
    for (; !ec && it != fs::recursive_directory_iterator() && found.size() < m_limits.maxFiles; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Hidden files and folders are not offered.
        if (!name.empty() && name[0] == '.') {
            // Without this the iterator would still descend into a hidden folder after the
            // continue.
            it.disable_recursion_pending();
            continue;
        }
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            // Depth is 0 for entries directly in the root. With maxDepth 16, a folder at depth 15
            // is entered and one at depth 16 is not.
            if (it.depth() >= m_limits.maxDepth) it.disable_recursion_pending();
            continue;
        }
        if (!HasAcceptedExtension(path)) continue;
        // If two paths hash to the same id, emplace keeps the first one met.
        if (auto entry = Describe(path)) found.emplace(entry->id, std::move(*entry));
    }
    std::vector<CatalogEntry> list;
    for (const auto& [id, entry] : found) list.push_back(entry);
    // The map is ordered by id, which is a hash, so the list needs its own sort by path.
    std::sort(list.begin(), list.end(), [](const CatalogEntry& a, const CatalogEntry& b) { return a.relative < b.relative; });
    std::lock_guard lock(m_lock);
    m_entries = std::move(found);
    return list;
}

std::optional<CatalogEntry> FileCatalog::Find(std::string_view id) {
    if (!IsWellFormedId(id)) return std::nullopt;
    std::optional<CatalogEntry> known;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_entries.find(id); it != m_entries.end()) known = it->second;
    }
    if (!known) {
        {
            // The time is checked and claimed in one locked step, so of several simultaneous
            // misses one scans and the others return at once. The lock must be released before
            // Scan, which takes the same mutex.
            std::lock_guard lock(m_lock);
            const auto now = std::chrono::steady_clock::now();
            if (now - m_lastMissScan < std::chrono::seconds(1)) return std::nullopt;
            m_lastMissScan = now;
        }
        Scan();
        std::lock_guard lock(m_lock);
        if (auto it = m_entries.find(id); it != m_entries.end()) known = it->second;
        if (!known) return std::nullopt;
    }
    // The file may have gone or been replaced by a link out of the folder
    // since the scan.
    std::optional<CatalogEntry> now = Describe(known->path);
    if (!now || now->id != known->id) {
        std::lock_guard lock(m_lock);
        m_entries.erase(known->id);
        return std::nullopt;
    }
    // The fresh description is returned, so size and time are those of the file now, not of the
    // last scan.
    return now;
}

}  // namespace kvo::host
