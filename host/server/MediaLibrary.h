// The files a server offers, each with the profiles the transcoder serves it
// in and the media properties of each: what the streaming server lists and
// streams, and what a directory of the served files (the UPnP device) shows.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Client.h"
#include "FileCatalog.h"

namespace kvo::host {

struct ProfileView {
    Profile profile;
    std::vector<MediaProperty> info;
    std::string infoError;
};

struct FileView {
    CatalogEntry entry;
    std::vector<ProfileView> profiles;
    std::string error;  // why the file is not served

    const ProfileView* Find(std::string_view token) const;
    // The profile a browser can play as it is: the stored MPEG audio.
    const ProfileView* Playable() const;
};

// The path of the stream of a file in a profile, below the server's base URL:
// "/media/<id>/<profile token>".
std::string StreamPath(std::string_view id, const Profile& profile);

// The catalog with what the server says about each file, asked again only
// when a file's size or time changes. Safe to use from several threads.
class MediaLibrary {
public:
    // Throws std::runtime_error when root is not a readable folder.
    MediaLibrary(const std::filesystem::path& root, const ServerClient& server);

    const std::filesystem::path& root() const { return m_catalog.root(); }

    // What is already known of a file as it stands (its size and time),
    // asked before the server is: the profiles, or nullopt to ask the server.
    using KnownProfiles = std::function<std::optional<std::vector<ProfileView>>(const CatalogEntry&)>;
    // Before the library is first used.
    void SetKnown(KnownProfiles known) { m_known = std::move(known); }

    // Every file of the folder, read again now, sorted by relative path.
    std::vector<std::shared_ptr<const FileView>> List();
    // The folder's files without asking anything of them, sorted by relative path.
    std::vector<CatalogEntry> Entries() { return m_catalog.Scan(); }
    // What the server says of one of them.
    std::shared_ptr<const FileView> View(const CatalogEntry& e);
    // The file of an id; null when there is none (any more).
    std::shared_ptr<const FileView> Find(std::string_view id);

private:
    std::shared_ptr<const FileView> Describe(const CatalogEntry& e) const;

    FileCatalog m_catalog;
    const ServerClient& m_server;
    KnownProfiles m_known;
    std::mutex m_lock;  // guards m_cache
    std::map<std::string, std::shared_ptr<const FileView>, std::less<>> m_cache;
};

}  // namespace kvo::host
