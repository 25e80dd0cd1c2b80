// The files a server offers, each with the profiles the transcoder serves it
// in and the media properties of each: what the streaming server lists and
// streams, and what a directory of the served files (the UPnP device) shows.
#pragma once

#include <filesystem>
#include <map>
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

    // Every file of the folder, read again now, sorted by relative path.
    std::vector<std::shared_ptr<const FileView>> List();
    // The file of an id; null when there is none (any more).
    std::shared_ptr<const FileView> Find(std::string_view id);

private:
    std::shared_ptr<const FileView> View(const CatalogEntry& e);
    std::shared_ptr<const FileView> Describe(const CatalogEntry& e) const;

    FileCatalog m_catalog;
    const ServerClient& m_server;
    std::mutex m_lock;  // guards m_cache
    std::map<std::string, std::shared_ptr<const FileView>, std::less<>> m_cache;
};

}  // namespace kvo::host
