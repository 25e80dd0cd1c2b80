/*
 * Joins the folder's catalog with what the transcoding server says of each file and keeps the
 * answers in a cache keyed by file id. List and Find both go through View, which reuses a cached
 * entry as long as size, time and path are unchanged and otherwise calls Describe. Views are
 * shared as const objects, so a caller may go on using one after it has been replaced or evicted.
 */
#include "MediaLibrary.h"

namespace kvo::host {

const ProfileView* FileView::Find(std::string_view token) const {
    for (const ProfileView& p : profiles)
        if (ProfileToken(p.profile) == token) return &p;
    return nullptr;
}

const ProfileView* FileView::Playable() const {
    for (const ProfileView& p : profiles)
        if (!IsPcmProfile(p.profile) && !p.profile.converted) return &p;
    return nullptr;
}

std::string StreamPath(std::string_view id, const Profile& profile) {
    return "/media/" + std::string(id) + "/" + ProfileToken(profile);
}

MediaLibrary::MediaLibrary(const std::filesystem::path& root, const ServerClient& server) : m_catalog(root), m_server(server) {}

std::vector<std::shared_ptr<const FileView>> MediaLibrary::List() {
    std::vector<std::shared_ptr<const FileView>> out;
    for (const CatalogEntry& e : m_catalog.Scan()) out.push_back(View(e));
    // Taken only after the loop above, since View locks the same non-recursive mutex. Entries
    // whose file the scan no longer found are then dropped, or the cache would keep growing.
    std::lock_guard lock(m_lock);
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        bool listed = false;
        for (const auto& v : out) listed = listed || v->entry.id == it->first;
        it = listed ? std::next(it) : m_cache.erase(it);
    }
    return out;
}

std::shared_ptr<const FileView> MediaLibrary::Find(std::string_view id) {
    std::optional<CatalogEntry> e = m_catalog.Find(id);
    return e ? View(*e) : nullptr;
}

std::shared_ptr<const FileView> MediaLibrary::View(const CatalogEntry& e) {
    {
        std::lock_guard lock(m_lock);
        auto it = m_cache.find(e.id);
        if (it != m_cache.end() && it->second->entry.size == e.size && it->second->entry.modified == e.modified &&
            it->second->entry.path == e.path)
            return it->second;
    }
    // Runs without the lock, so that slow questions to the server do not hold up other threads.
    // Two threads may describe the same file at once; the later result replaces the earlier.
    std::shared_ptr<const FileView> view = Describe(e);
    std::lock_guard lock(m_lock);
    m_cache[e.id] = view;
    return view;
}

std::shared_ptr<const FileView> MediaLibrary::Describe(const CatalogEntry& e) const {
    auto view = std::make_shared<FileView>();
    view->entry = e;
    if (m_known)
        if (std::optional<std::vector<ProfileView>> known = m_known(e)) {
            view->profiles = std::move(*known);
            if (view->profiles.empty()) view->error = "the server offers no profile for this file";
            return view;
        }
    const std::string path = e.path.string();
    try {
        for (Profile& p : m_server.ProfilesForFile(path)) {
            ProfileView pv;
            pv.profile = std::move(p);
            // A failure here costs only this profile's properties: it stays listed with its
            // infoError. A failure of the outer call sets the file's error.
            try {
                pv.info = m_server.MediaInfo(path, pv.profile);
            } catch (const ComFailure& f) {
                pv.infoError = f.what();
            }
            view->profiles.push_back(std::move(pv));
        }
    } catch (const ComFailure& f) {
        view->error = f.what();
    }
    if (view->profiles.empty() && view->error.empty()) view->error = "the server offers no profile for this file";
    return view;
}

}  // namespace kvo::host
