// The library's lasting index: one SQLite database in the library's state
// folder holding, per file, its path, size and time, what the server's
// classes said of it (profiles, media info) and its tags and cover; the
// containers the views browse (folders, artists, albums, genres) and their
// update ids. A damaged or foreign database is moved aside and rebuilt.
//
// Thread use: one writer at a time (Apply), any number of readers; each side
// has its own connection and lock, and WAL lets readers go on while a write
// is under way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Client.h"
#include "CoverArt.h"
#include "SearchCriteria.h"
#include "Tags.h"

namespace kvo::library {

namespace sql {
class Database;
class Statement;
}  // namespace sql

// What the server's classes said of one profile of a file.
struct ProfileRecord {
    host::ProfileFacts facts;
    std::vector<host::MediaProperty> info;
    std::string infoError;  // why GetMediaInfo failed, when it did
};

struct FileStamp {
    int64_t size = 0;
    int64_t modified = 0;  // the file's modification time, nanoseconds since 1970
    bool operator==(const FileStamp&) const = default;
};

// One file as analysed: the index stores it as it stands.
struct FileAnalysis {
    std::string relative;  // inside the library's folder, '/'-separated
    FileStamp stamp;
    std::vector<ProfileRecord> profiles;
    std::string error;  // why the server offers no profile, when it does not
    TrackTags tags;
    // Shared by the tracks whose pictures are the same (an album's), made once.
    std::shared_ptr<const Thumbnail> cover;
};

enum class ContainerKind : int {
    Root = 0,
    Folder = 1,  // id: a folder; the library's own folder is RootFolderId()
    AllTracks = 2,
    Artists = 3,
    Artist = 4,
    Albums = 5,
    Album = 6,
    Genres = 7,
    Genre = 8,
};

struct ContainerRef {
    ContainerKind kind = ContainerKind::Root;
    int64_t id = 0;  // 0 for the kinds that exist once
    bool operator==(const ContainerRef&) const = default;
};

struct ContainerUpdate {
    ContainerRef container;
    uint32_t updateId = 0;
};

// What one Apply changed: the new system update id and every container whose
// content moved, with its new update id. Empty when nothing changed.
struct ChangeSet {
    uint32_t systemUpdateId = 0;
    std::vector<ContainerUpdate> containers;
    bool empty() const { return containers.empty(); }
};

struct Page {
    int64_t offset = 0;
    int64_t count = 0;  // 0: all from offset on
};

template <class T>
struct Paged {
    std::vector<T> items;
    int64_t total = 0;  // of the whole list, whatever the page
};

struct TrackRecord {
    int64_t id = 0;
    std::string fileId;  // the streaming server's id of the file
    std::string relative;
    int64_t folderId = 0;
    int64_t albumId = 0;  // 0: none
    FileStamp stamp;
    TrackTags tags;
    int64_t durationMs = -1;  // -1: not known
    int64_t bitrate = 0;      // bit/s of the stored stream; 0: not known
    int64_t coverId = 0;      // 0: none
};

struct FolderRecord {
    int64_t id = 0;
    int64_t parentId = 0;  // 0 for the library's own folder
    std::string relative;  // "" for the library's own folder
    std::string name;
    int64_t childCount = 0;  // sub-folders and tracks
};

struct GroupRecord {  // an artist, album or genre
    int64_t id = 0;
    std::string name;
    std::string artist;  // albums: the album artist, else the tracks' artist
    int64_t childCount = 0;
    int64_t coverId = 0;  // albums: a cover of one of its tracks
};

struct FolderChild {  // exactly one is set
    std::optional<FolderRecord> folder;
    std::optional<TrackRecord> track;
};

class LibraryIndex {
public:
    static constexpr const char* kFileName = "library.db";
    static constexpr int kSchemaVersion = 3;

    // Opens or creates stateFolder/library.db (the folder is made when
    // missing). A database that cannot be used is renamed aside
    // ("library.db.damaged-<time>") and a new one begun; throws
    // std::runtime_error only when the folder itself cannot hold one.
    explicit LibraryIndex(const std::filesystem::path& stateFolder);
    ~LibraryIndex();
    LibraryIndex(const LibraryIndex&) = delete;
    LibraryIndex& operator=(const LibraryIndex&) = delete;

    const std::filesystem::path& file() const { return m_file; }
    // Where a database that could not be used was moved, and why.
    const std::optional<std::filesystem::path>& setAside() const { return m_setAside; }
    const std::string& setAsideReason() const { return m_setAsideReason; }

    // Every indexed file's size and time, by relative path.
    std::unordered_map<std::string, FileStamp> Stamps();
    // Stores the analyses and forgets the removed paths in one transaction.
    ChangeSet Apply(const std::vector<FileAnalysis>& analysed, const std::vector<std::string>& removed);

    uint32_t SystemUpdateId();
    uint32_t ContainerUpdateId(const ContainerRef& container);
    int64_t RootFolderId();
    int64_t TrackCount();

    // What a listing of tracks reads of each.
    enum class TrackFields {
        All,
        Keys,  // id, fileId and folderId; the rest left as made
    };

    // Views. Tracks come in the order the view implies (a folder by file
    // name, an album by disc and track number, the rest by artist, album,
    // disc and track) unless sort criteria ("+dc:title,-upnp:artist") say
    // otherwise; a malformed sort throws CriteriaError.
    Paged<FolderChild> FolderChildren(int64_t folderId, Page page, std::string_view sort = {}, TrackFields fields = TrackFields::All);
    Paged<GroupRecord> Artists(Page page);
    Paged<GroupRecord> ArtistAlbums(int64_t artistId, Page page);
    Paged<GroupRecord> Albums(Page page);
    Paged<GroupRecord> Genres(Page page);
    // Tracks of an Artist, Album, Genre, AllTracks or (directly in it) Folder.
    Paged<TrackRecord> Tracks(const ContainerRef& container, Page page, std::string_view sort = {}, TrackFields fields = TrackFields::All);
    // The tracks under a container (a folder with all below it) that meet
    // the criteria; throws CriteriaError for malformed criteria or sort.
    Paged<TrackRecord> Search(const ContainerRef& within, std::string_view criteria, std::string_view sort, Page page,
                              TrackFields fields = TrackFields::All);

    std::optional<TrackRecord> Track(int64_t trackId);
    std::optional<TrackRecord> TrackByFileId(std::string_view fileId);
    std::optional<FolderRecord> Folder(int64_t folderId);
    std::optional<GroupRecord> Group(const ContainerRef& container);
    std::vector<ProfileRecord> Profiles(int64_t trackId);
    // Those of several tracks, in their order, read at one moment.
    std::vector<std::vector<ProfileRecord>> Profiles(const std::vector<int64_t>& trackIds);
    std::optional<Thumbnail> Cover(int64_t coverId);

private:
    struct Writer;
    struct Reader;

    void Open();
    std::vector<ProfileRecord> ProfilesLocked(int64_t trackId);  // m_readLock held
    Paged<TrackRecord> TrackList(const std::string& where, const std::vector<SqlValue>& params, std::string_view sort,
                                 const std::string& defaultOrder, Page page, TrackFields fields);
    Paged<GroupRecord> GroupList(const std::string& countSql, const std::string& listSql, const std::vector<SqlValue>& params, Page page);

    std::filesystem::path m_file;
    std::optional<std::filesystem::path> m_setAside;
    std::string m_setAsideReason;
    std::mutex m_writeLock;  // guards m_writer
    std::unique_ptr<Writer> m_writer;
    std::mutex m_readLock;  // guards m_reader
    std::unique_ptr<Reader> m_reader;
};

// "folder/12", "album/3", "all", "artists", ... and back: how the views name
// containers to the outside. nullopt for a text that names none.
std::string ContainerName(const ContainerRef& container);
std::optional<ContainerRef> ParseContainerName(std::string_view name);

}  // namespace kvo::library
