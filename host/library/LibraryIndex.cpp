#include "LibraryIndex.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "FileCatalog.h"
#include "Sqlite.h"

namespace kvo::library {

namespace fs = std::filesystem;

namespace {

// "KVOL": tells our database from any other SQLite file.
constexpr int64_t kApplicationId = 0x4b564f4c;

// A profile's media properties as one value: each name, then its value, as
// its length in bytes, ':' and the bytes.
std::string PackInfo(const std::vector<host::MediaProperty>& info) {
    // Sized once: grown a property at a time, the text's reallocations were
    // most of what a profile cost the writer.
    constexpr size_t kLongestLength = 20;
    size_t most = 0;
    for (const host::MediaProperty& m : info) most += m.name.size() + m.value.size() + 2 * (kLongestLength + 1);
    std::string out;
    out.reserve(most);
    auto put = [&](const std::string& text) {
        char digits[kLongestLength];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, text.size());
        out.append(digits, end);
        out += ':';
        out += text;
    };
    for (const host::MediaProperty& m : info) {
        put(m.name);
        put(m.value);
    }
    return out;
}

// What PackInfo made; a damaged value gives the properties before the damage.
std::vector<host::MediaProperty> UnpackInfo(std::string_view packed) {
    std::vector<host::MediaProperty> out;
    auto take = [&](std::string& text) {
        size_t length = 0;
        const auto [end, ec] = std::from_chars(packed.data(), packed.data() + packed.size(), length);
        const size_t digits = static_cast<size_t>(end - packed.data());
        if (ec != std::errc() || digits == packed.size() || *end != ':' || length > packed.size() - digits - 1) return false;
        text.assign(packed.substr(digits + 1, length));
        packed.remove_prefix(digits + 1 + length);
        return true;
    };
    for (host::MediaProperty m; !packed.empty() && take(m.name) && take(m.value);) out.push_back(std::move(m));
    return out;
}

// Version 1 kept one row a property; they move into their profile's row.
void PackMediaInfo(sql::Database& db) {
    sql::Statement read(db, "SELECT track, position, name, value FROM media_info ORDER BY track, position, ord");
    sql::Statement write(db, "UPDATE profiles SET info = ? WHERE track = ? AND position = ?");
    std::vector<host::MediaProperty> info;
    int64_t track = 0, position = 0;
    auto flush = [&] {
        if (info.empty()) return;
        const std::string packed = PackInfo(info);
        write.Reset().Bind(std::span(reinterpret_cast<const uint8_t*>(packed.data()), packed.size())).Bind(track).Bind(position).Run();
        info.clear();
    };
    while (read.Step()) {
        if (read.Int(0) != track || read.Int(1) != position) {
            flush();
            track = read.Int(0);
            position = read.Int(1);
        }
        info.push_back({read.Text(2), read.Text(3)});
    }
    flush();
    read.Reset();
    db.Exec("DROP TABLE media_info");
}

// Each step brings a database from the version before it to its own;
// step i makes version i + 1: its statements, then its code, if any.
struct Migration {
    const char* statements;
    void (*code)(sql::Database&) = nullptr;
};

const Migration kMigrations[] = {
    {R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE folders(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, relative TEXT NOT NULL UNIQUE, name TEXT NOT NULL);
CREATE INDEX folders_parent ON folders(parent, name COLLATE NOCASE);
CREATE TABLE artists(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE albums(id INTEGER PRIMARY KEY, title TEXT NOT NULL, artist TEXT NOT NULL, UNIQUE(title, artist));
CREATE TABLE genres(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE covers(id INTEGER PRIMARY KEY, hash INTEGER NOT NULL UNIQUE, mime TEXT NOT NULL, profile TEXT NOT NULL,
                    width INTEGER NOT NULL, height INTEGER NOT NULL, data BLOB NOT NULL);
CREATE TABLE tracks(id INTEGER PRIMARY KEY, relative TEXT NOT NULL UNIQUE, file_id TEXT NOT NULL, folder INTEGER NOT NULL,
                    size INTEGER NOT NULL, mtime INTEGER NOT NULL, playable INTEGER NOT NULL, error TEXT NOT NULL,
                    title TEXT NOT NULL, artist TEXT NOT NULL, album_artist TEXT NOT NULL, album TEXT NOT NULL,
                    genre TEXT NOT NULL, track_no INTEGER NOT NULL, disc_no INTEGER NOT NULL, year INTEGER NOT NULL,
                    duration_ms INTEGER NOT NULL, bitrate INTEGER NOT NULL,
                    artist_id INTEGER, album_id INTEGER, genre_id INTEGER, cover INTEGER);
CREATE INDEX tracks_folder ON tracks(folder, relative COLLATE NOCASE);
CREATE INDEX tracks_album ON tracks(album_id, disc_no, track_no);
CREATE INDEX tracks_artist ON tracks(artist_id);
CREATE INDEX tracks_genre ON tracks(genre_id);
CREATE INDEX tracks_cover ON tracks(cover);
CREATE INDEX tracks_file ON tracks(file_id);
CREATE INDEX tracks_order ON tracks(playable, artist COLLATE NOCASE, album COLLATE NOCASE, disc_no, track_no, title COLLATE NOCASE);
CREATE TABLE profiles(track INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL, media_type TEXT NOT NULL,
                      converted INTEGER NOT NULL, time_seekable INTEGER NOT NULL, byte_seekable INTEGER NOT NULL,
                      info_error TEXT NOT NULL, PRIMARY KEY(track, position)) WITHOUT ROWID;
CREATE TABLE media_info(track INTEGER NOT NULL, position INTEGER NOT NULL, ord INTEGER NOT NULL, name TEXT NOT NULL,
                        value TEXT NOT NULL, PRIMARY KEY(track, position, ord)) WITHOUT ROWID;
CREATE TABLE containers(kind INTEGER NOT NULL, id INTEGER NOT NULL, update_id INTEGER NOT NULL,
                        PRIMARY KEY(kind, id)) WITHOUT ROWID;
INSERT INTO meta VALUES('system_update_id', 0);
)sql"},
    // A profile's properties in its own row: a new track writes one row a
    // profile instead of one a property, a third of the rows it wrote.
    {"ALTER TABLE profiles ADD COLUMN info BLOB NOT NULL DEFAULT x''", PackMediaInfo},
    // A page of an album, a folder or all tracks listed by the tracks' keys
    // is read from its index alone, already in the view's order (the id
    // before the keys, as the order ends with it).
    {R"sql(
DROP INDEX tracks_album;
CREATE INDEX tracks_album ON tracks(album_id, disc_no, track_no, title COLLATE NOCASE, id, playable, file_id, folder);
DROP INDEX tracks_folder;
CREATE INDEX tracks_folder ON tracks(folder, relative COLLATE NOCASE, id, playable, file_id);
DROP INDEX tracks_order;
CREATE INDEX tracks_order ON tracks(playable, artist COLLATE NOCASE, album COLLATE NOCASE, disc_no, track_no, title COLLATE NOCASE, id,
                                    file_id, folder);
)sql"},
};
constexpr int kLatestVersion = static_cast<int>(std::size(kMigrations));
static_assert(kLatestVersion == LibraryIndex::kSchemaVersion);

// ReadTrack takes these columns by position, so the two must change together. IFNULL turns a
// missing album or cover into 0, which stands for "none" in a TrackRecord.
constexpr const char* kTrackColumns =
    "t.id, t.file_id, t.relative, t.folder, IFNULL(t.album_id, 0), t.size, t.mtime, t.title, t.artist, t.album_artist, t.album, "
    "t.genre, t.track_no, t.disc_no, t.year, t.duration_ms, t.bitrate, IFNULL(t.cover, 0)";

constexpr const char* kTrackKeyColumns = "t.id, t.file_id, t.folder";

TrackRecord ReadTrackKeys(const sql::Statement& s) {
    TrackRecord t;
    t.id = s.Int(0);
    t.fileId = s.Text(1);
    t.folderId = s.Int(2);
    return t;
}

TrackRecord ReadTrack(const sql::Statement& s, int first = 0) {
    TrackRecord t;
    t.id = s.Int(first + 0);
    t.fileId = s.Text(first + 1);
    t.relative = s.Text(first + 2);
    t.folderId = s.Int(first + 3);
    t.albumId = s.Int(first + 4);
    t.stamp = {s.Int(first + 5), s.Int(first + 6)};
    t.tags.title = s.Text(first + 7);
    t.tags.artist = s.Text(first + 8);
    t.tags.albumArtist = s.Text(first + 9);
    t.tags.album = s.Text(first + 10);
    t.tags.genre = s.Text(first + 11);
    t.tags.track = static_cast<int>(s.Int(first + 12));
    t.tags.disc = static_cast<int>(s.Int(first + 13));
    t.tags.year = static_cast<int>(s.Int(first + 14));
    t.durationMs = s.Int(first + 15);
    t.bitrate = s.Int(first + 16);
    t.coverId = s.Int(first + 17);
    return t;
}

// WAL lets the reader connection go on reading its snapshot while the writer commits. A negative
// cache_size is counted in KiB, so -2048 means 2 MiB.
void Configure(sql::Database& db) {
    db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-2048");
}

// "Rock/Live/a.mp3" gives "Rock/Live", and "a.mp3" gives "", the path of the root folder. The root
// gives itself again, so a climb up the tree has to stop there.
std::string FolderOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// "hh:mm:ss.mmm" as the server writes it (hours may have more digits); -1
// for anything else.
int64_t ParseDuration(const std::string& text) {
    int fields[4] = {};
    const char* at = text.data();
    const char* const end = at + text.size();
    for (int i = 0; i < 4; ++i) {
        const auto [next, ec] = std::from_chars(at, end, fields[i]);
        if (ec != std::errc() || fields[i] < 0) return -1;
        at = next;
        if (i == 3) break;
        if (at == end || *at != (i == 2 ? '.' : ':')) return -1;
        ++at;
    }
    const auto [h, m, sec, ms] = fields;
    return ((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * 1000 + ms;
}

// from_chars may stop early, so the end pointer is compared too: "320" gives 320, while "320k", an
// empty text and a number too large for 64 bits give 0. Apply takes 0 as not known yet.
int64_t ParseNumber(const std::string& text) {
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && ptr == text.data() + text.size() ? n : 0;
}

// prefix must not be empty, since its last character is the one raised.
std::string PrefixEnd(std::string prefix) {
    // The first text after every text that begins with prefix ("a/" -> "a0").
    prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

}  // namespace

namespace {

// Copies what the write-ahead log holds into the database on a thread and
// connection of its own, once the log has grown by a thousand pages:
// SQLite would do it inside the commit that grew it, and the writer would
// wait for the copy and its sync (a passive checkpoint lets the writer go
// on meanwhile). What is committed is durable in the log as before.
class Checkpointer {
public:
    explicit Checkpointer(const fs::path& file) : m_db(file), m_thread(Start()) {}
    ~Checkpointer() {
        {
            std::lock_guard l(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // The writer connection's commit hook.
    static int Committed(void* self, sqlite3* db, const char* name, int pages) {
        // The log starts again from its beginning only when a write begins
        // with all of it copied; with the copy running beside the writer
        // that may not happen for a long refresh. Beyond a bound the writer
        // copies itself. A copy that fails leaves the log as it was: the
        // commit stands.
        if (pages >= kMostPages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        else if (pages >= kPages) static_cast<Checkpointer*>(self)->Request();
        return SQLITE_OK;
    }

private:
    // Four times SQLite's own autocheckpoint: a cold refresh rewrites the
    // same pages of the index batch after batch, and each copy took them all
    // again; at a thousand pages the copies of 10,000 new tracks ran nearly
    // throughout, on a core the workers wanted.
    static constexpr int kPages = 4000;
    static constexpr int kMostPages = 8000;  // 32 MiB of log

    void Request() {
        {
            std::lock_guard l(m_lock);
            m_due = true;
        }
        m_wake.notify_one();
    }

    // With every signal blocked from its first instruction: a process's
    // signals are for the threads that wait for them (serve's SIGTERM), and
    // one delivered here would end the process.
    std::thread Start() {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        struct Restore {
            const sigset_t& mask;
            ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
        } restore{previous};
        return std::thread([this] { Run(); });
    }

    void Run() {
        // A connection sees the log once it has read the database.
        m_db.QueryInt("SELECT count(*) FROM sqlite_schema");
        std::unique_lock l(m_lock);
        for (;;) {
            m_wake.wait(l, [&] { return m_due || m_stop; });
            if (m_stop) return;
            m_due = false;
            l.unlock();
            // Busy while another checkpoint runs: the next commit asks again.
            sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            l.lock();
        }
    }

    sql::Database m_db;
    std::mutex m_lock;  // guards m_due, m_stop
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stop = false;
    std::thread m_thread;  // last: it runs on the members above
};

}  // namespace

constexpr std::string_view kWrittenColumns =
    "relative, file_id, folder, size, mtime, playable, error, title, artist, album_artist, album, "
    "genre, track_no, disc_no, year, duration_ms, bitrate, artist_id, album_id, genre_id, cover";
constexpr std::string_view kWrittenValues = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";

struct LibraryIndex::Writer {
    sql::Database db;
    sql::Statement findTrack{db, "SELECT id, folder, artist_id, album_id, genre_id, cover FROM tracks WHERE relative = ?"};
    sql::Statement findFolder{db, "SELECT id FROM folders WHERE relative = ?"};
    sql::Statement addFolder{db, "INSERT INTO folders(parent, relative, name) VALUES(?, ?, ?) RETURNING id"};
    sql::Statement findArtist{db, "SELECT id FROM artists WHERE name = ?"};
    sql::Statement addArtist{db, "INSERT INTO artists(name) VALUES(?) RETURNING id"};
    sql::Statement findAlbum{db, "SELECT id FROM albums WHERE title = ? AND artist = ?"};
    sql::Statement addAlbum{db, "INSERT INTO albums(title, artist) VALUES(?, ?) RETURNING id"};
    sql::Statement findGenre{db, "SELECT id FROM genres WHERE name = ?"};
    sql::Statement addGenre{db, "INSERT INTO genres(name) VALUES(?) RETURNING id"};
    sql::Statement findCover{db, "SELECT id FROM covers WHERE hash = ?"};
    sql::Statement addCover{db, "INSERT INTO covers(hash, mime, profile, width, height, data) VALUES(?, ?, ?, ?, ?, ?) RETURNING id"};
    sql::Statement putTrack{db,
                            "INSERT INTO tracks(" + std::string(kWrittenColumns) + ") VALUES(" + std::string(kWrittenValues) +
                            ") ON CONFLICT(relative) DO UPDATE SET file_id = excluded.file_id, folder = excluded.folder, "
                            "size = excluded.size, mtime = excluded.mtime, playable = excluded.playable, error = excluded.error, "
                            "title = excluded.title, artist = excluded.artist, album_artist = excluded.album_artist, "
                            "album = excluded.album, genre = excluded.genre, track_no = excluded.track_no, disc_no = excluded.disc_no, "
                            "year = excluded.year, duration_ms = excluded.duration_ms, bitrate = excluded.bitrate, "
                            "artist_id = excluded.artist_id, album_id = excluded.album_id, genre_id = excluded.genre_id, "
                            "cover = excluded.cover RETURNING id"};
    sql::Statement nextTrackId{db, "SELECT coalesce(max(id), 0) + 1 FROM tracks"};
    sql::Statement deleteTrack{db, "DELETE FROM tracks WHERE id = ?"};
    sql::Statement deleteProfiles{db, "DELETE FROM profiles WHERE track = ?"};
    // Inserts of 1 to kRowsPerInsert rows, made when first needed: one
    // statement a row cost each new track about a third more.
    static constexpr size_t kRowsPerInsert = 16;
    std::map<size_t, std::unique_ptr<sql::Statement>> addTracks;
    std::map<size_t, std::unique_ptr<sql::Statement>> addProfiles;
    sql::Statement bump{db, "INSERT INTO containers VALUES(?, ?, ?) ON CONFLICT(kind, id) DO UPDATE SET update_id = excluded.update_id"};
    sql::Statement forget{db, "DELETE FROM containers WHERE kind = ? AND id = ?"};
    sql::Statement systemId{db, "SELECT value FROM meta WHERE key = 'system_update_id'"};
    sql::Statement setSystemId{db, "UPDATE meta SET value = ? WHERE key = 'system_update_id'"};

    // Destroyed first: no checkpoint runs once the connection closes.
    Checkpointer checkpointer;

    // Settings are the connection's own: the one that made the schema is gone.
    explicit Writer(const fs::path& file) : db(Prepared(file)), checkpointer(file) {
        Configure(db);
        sqlite3_wal_hook(db.get(), &Checkpointer::Committed, &checkpointer);
    }
    ~Writer() { sqlite3_wal_hook(db.get(), nullptr, nullptr); }

    // The schema must exist before the statements above can be prepared.
    static const fs::path& Prepared(const fs::path& file) {
        sql::Database db(file);
        const int64_t version = db.QueryInt("PRAGMA user_version");
        const int64_t application = db.QueryInt("PRAGMA application_id");
        const int64_t tables = db.QueryInt("SELECT count(*) FROM sqlite_schema");
        // A new index holds nothing a crash could lose: one left half made
        // is set aside and made again. It is made without syncing the file
        // (six syncs before a refresh could write its first batch).
        const bool fresh = version == 0 && tables == 0;
        // Off before Configure, for its switch to the write-ahead log, and
        // again after it, as it sets its own level.
        if (fresh) db.Exec("PRAGMA synchronous=OFF");
        Configure(db);
        if (fresh) db.Exec("PRAGMA synchronous=OFF");
        // Closed without copying its log into the database: the writer's
        // connection opens next and goes on from the log, and the copy
        // synced the file again.
        sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        if (application != kApplicationId && (version != 0 || tables != 0))
            throw sql::Failure(SQLITE_NOTADB, "another program's database");
        if (version > kLatestVersion) throw sql::Failure(SQLITE_NOTADB, "written by a newer version (schema " + std::to_string(version) + ")");
        if (version > 0) {
            sql::Statement check(db, "PRAGMA quick_check(1)");
            if (!check.Step() || check.Text(0) != "ok") throw sql::Failure(SQLITE_CORRUPT, "damaged: " + check.Text(0));
        }
        if (version < kLatestVersion) {
            sql::Transaction t(db);
            for (int64_t v = version; v < kLatestVersion; ++v) {
                db.Exec(kMigrations[v].statements);
                if (kMigrations[v].code) kMigrations[v].code(db);
            }
            db.Exec("PRAGMA application_id = " + std::to_string(kApplicationId));
            db.Exec("PRAGMA user_version = " + std::to_string(kLatestVersion));
            t.Commit();
        }
        return file;
    }

    // One statement for many rows costs little more than one for a row.
    sql::Statement& Rows(std::map<size_t, std::unique_ptr<sql::Statement>>& made, std::string_view insert, std::string_view row, size_t rows) {
        std::unique_ptr<sql::Statement>& slot = made[rows];
        if (!slot) {
            std::string text(insert);
            for (size_t i = 0; i < rows; ++i) {
                text += i ? ", " : " ";
                text += row;
            }
            slot = std::make_unique<sql::Statement>(db, text);
        }
        return *slot;
    }

    // Binds the keys to the placeholders in order and gives column 0 of the first row, or nullopt
    // when nothing matches. The last reset is needed as well: a statement left on a row would keep
    // its query open on the writer's connection.
    std::optional<int64_t> Find(sql::Statement& s, std::initializer_list<std::string_view> keys) {
        s.Reset();
        for (std::string_view k : keys) s.Bind(k);
        std::optional<int64_t> id;
        if (s.Step()) id = s.Int(0);
        s.Reset();
        return id;
    }

    // Expects a statement that is already bound and ends in RETURNING id. The id is read while the
    // statement stands on that row, before Run carries it on. An insert that yields no row is
    // treated as an error.
    int64_t Insert(sql::Statement& s) {
        if (!s.Step()) db.Throw(SQLITE_ERROR, "inserting a row");
        const int64_t id = s.Int(0);
        s.Run();
        return id;
    }
};

// The connection for queries; its users hold m_readLock while they work with it. db is declared
// before statements so that it is destroyed after them, as a prepared statement must not outlive
// its connection.
struct LibraryIndex::Reader {
    sql::Database db;
    std::map<std::string, std::unique_ptr<sql::Statement>, std::less<>> statements;

    explicit Reader(const fs::path& file) : db(file) { db.Exec("PRAGMA cache_size=-2048; PRAGMA temp_store=MEMORY"); }

    // A cached statement, reset when the use ends: a statement left on a row
    // would hold its read snapshot, and every later query would see the
    // index as it was then.
    class Use {
    public:
        explicit Use(sql::Statement& s) : m_s(s) { m_s.Reset(); }
        ~Use() { m_s.Reset(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        sql::Statement* operator->() const { return &m_s; }
        sql::Statement& operator*() const { return m_s; }

    private:
        sql::Statement& m_s;
    };

    // The SQL text is the key, so a query is prepared on its first use and found again later. The
    // unique_ptr keeps the returned reference valid while the map grows. Two uses of the same text
    // must not overlap: they would share one statement, its bindings and its current row.
    sql::Statement& Cached(const std::string& text) {
        auto it = statements.find(text);
        if (it == statements.end()) it = statements.emplace(text, std::make_unique<sql::Statement>(db, text)).first;
        return *it->second;
    }
};

LibraryIndex::LibraryIndex(const fs::path& stateFolder) {
    std::error_code ec;
    // The error from create_directories is not looked at, because the test below decides: a folder
    // that was already there passes, and a plain file at that path throws.
    fs::create_directories(stateFolder, ec);
    if (!fs::is_directory(stateFolder, ec)) throw std::runtime_error(stateFolder.string() + ": cannot hold the library's index");
    m_file = stateFolder / kFileName;
    Open();
}

LibraryIndex::~LibraryIndex() = default;

// Tries at most twice. When the first attempt ends in a sql::Failure, the file is renamed and the
// second attempt starts with a new one; a second failure throws. m_setAside and m_setAsideReason
// then tell where the old file went and why it was not used. A file written by a newer schema or
// by another program takes the same way as a damaged one.
void LibraryIndex::Open() {
    for (int attempt = 0;; ++attempt) {
        try {
            auto writer = std::make_unique<Writer>(m_file);
            {
                sql::Transaction t(writer->db);
                // The root folder has the empty path and parent 0. Apply relies on this row:
                // ensureFolder ends its climb there, and the pruning step takes its id without
                // testing for a missing row.
                if (!writer->Find(writer->findFolder, {""})) {
                    writer->addFolder.Reset().Bind(int64_t{0}).Bind(std::string_view()).Bind(std::string_view());
                    writer->Insert(writer->addFolder);
                }
                t.Commit();
            }
            // The members are filled once the root row is committed and both connections have
            // opened, so a failure in either leaves no half-open pair behind.
            m_reader = std::make_unique<Reader>(m_file);
            m_writer = std::move(writer);
            return;
        } catch (const sql::Failure& f) {
            // The writer was local to the try block and is already destroyed at this point. With
            // the reader let go too, this object has no connection left on the file that is
            // renamed below.
            m_reader.reset();
            if (attempt > 0) throw std::runtime_error(m_file.string() + ": cannot be created: " + f.what());
            m_setAsideReason = f.what();
        }
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        fs::path aside = m_file;
        aside += std::string(".damaged-") + stamp;
        std::error_code ec;
        fs::rename(m_file, aside, ec);
        if (ec) throw std::runtime_error(m_file.string() + ": cannot be set aside: " + ec.message());
        // SQLite finds these side files by the database's name plus the suffix, so they take the
        // new name along with it. Left behind, they would lie beside the fresh database under the
        // very names it uses itself.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path side = m_file;
            side += suffix;
            fs::path sideAside = aside;
            sideAside += suffix;
            if (fs::exists(side, ec)) fs::rename(side, sideAside, ec);
        }
        m_setAside = aside;
    }
}

// Unlike the browse queries, this takes in tracks that are not playable, so a file whose analysis
// gave no profiles is still known by its size and time.
std::unordered_map<std::string, FileStamp> LibraryIndex::Stamps() {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached("SELECT relative, size, mtime FROM tracks"));
    sql::Statement& s = *sUse;
    std::unordered_map<std::string, FileStamp> out;
    while (s.Step()) out.emplace(s.Text(0), FileStamp{s.Int(1), s.Int(2)});
    return out;
}

namespace {

// A track's row as Apply writes it; its texts are bound in place, from the
// analysis, which lives until the batch is written.
struct TrackRow {
    const FileAnalysis* analysis;
    std::string fileId;
    int64_t folder = 0;
    int64_t durationMs = -1;
    int64_t bitrate = 0;
    std::optional<int64_t> artist, album, genre, cover;
    int64_t id = 0;  // a new track's, given before it is written
};

struct ProfileRow {
    int64_t track = 0;
    size_t position = 0;
    const ProfileRecord* profile = nullptr;
    std::string packed;  // its properties
};

// Binds the columns of kWrittenColumns, in their order.
sql::Statement& BindTrack(sql::Statement& s, const TrackRow& t) {
    const FileAnalysis& a = *t.analysis;
    const TrackTags& tags = a.tags;
    auto bindOptional = [&](const std::optional<int64_t>& v) { v ? s.Bind(*v) : s.BindNull(); };
    s.BindKept(a.relative)
        .BindKept(t.fileId)
        .Bind(t.folder)
        .Bind(a.stamp.size)
        .Bind(a.stamp.modified)
        .Bind(int64_t{!a.profiles.empty()})
        .BindKept(a.error)
        .BindKept(tags.title)
        .BindKept(tags.artist)
        .BindKept(tags.albumArtist)
        .BindKept(tags.album)
        .BindKept(tags.genre)
        .Bind(int64_t{tags.track})
        .Bind(int64_t{tags.disc})
        .Bind(int64_t{tags.year})
        .Bind(t.durationMs)
        .Bind(t.bitrate);
    bindOptional(t.artist);
    bindOptional(t.album);
    bindOptional(t.genre);
    bindOptional(t.cover);
    return s;
}

}  // namespace

ChangeSet LibraryIndex::Apply(const std::vector<FileAnalysis>& analysed, const std::vector<std::string>& removed) {
    std::lock_guard lock(m_writeLock);
    Writer& w = *m_writer;
    sql::Transaction transaction(w.db);
    std::set<std::pair<int, int64_t>> touched;
    std::set<std::pair<int, int64_t>> gone;
    auto touch = [&](ContainerKind kind, int64_t id) {
        if (id) touched.emplace(static_cast<int>(kind), id);
    };
    auto touchRoot = [&](ContainerKind kind) { touched.emplace(static_cast<int>(kind), 0); };
    bool coversMayBeOrphaned = false;
    // Only a track forgotten can leave a group or a folder without tracks.
    bool forgotAny = false;

    auto forgetOld = [&](const std::string& relative, bool deleteRow) {
        w.findTrack.Reset().Bind(std::string_view(relative));
        if (!w.findTrack.Step()) {
            w.findTrack.Reset();
            return false;
        }
        const int64_t id = w.findTrack.Int(0);
        forgotAny = true;
        touch(ContainerKind::Folder, w.findTrack.Int(1));
        touch(ContainerKind::Artist, w.findTrack.Int(2));
        touch(ContainerKind::Album, w.findTrack.Int(3));
        touch(ContainerKind::Genre, w.findTrack.Int(4));
        coversMayBeOrphaned = coversMayBeOrphaned || !w.findTrack.IsNull(5);
        w.findTrack.Reset();
        w.deleteProfiles.Reset().Bind(id).Run();
        if (deleteRow) w.deleteTrack.Reset().Bind(id).Run();
        return true;
    };

    std::map<std::string, int64_t> folders;
    std::function<int64_t(const std::string&)> ensureFolder = [&](const std::string& relative) -> int64_t {
        if (auto it = folders.find(relative); it != folders.end()) return it->second;
        int64_t id;
        if (auto found = w.Find(w.findFolder, {relative})) {
            id = *found;
        } else {
            const int64_t parent = ensureFolder(FolderOf(relative));
            const size_t slash = relative.rfind('/');
            const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
            w.addFolder.Reset().Bind(parent).Bind(std::string_view(relative)).Bind(std::string_view(name));
            id = w.Insert(w.addFolder);
            touch(ContainerKind::Folder, parent);
        }
        folders.emplace(relative, id);
        return id;
    };
    // Artists, albums and genres as found or made in this batch, by their
    // keys: an album's tracks come together, and nothing is deleted before
    // the batch's end.
    using Groups = std::map<std::string, int64_t, std::less<>>;
    Groups artists, albums, genres;
    auto ensure = [&](Groups& known, sql::Statement& find, sql::Statement& add, ContainerKind root, std::initializer_list<std::string_view> keys) {
        std::string key;
        for (std::string_view k : keys) {
            key += k;
            key += '\0';
        }
        if (auto it = known.find(key); it != known.end()) return it->second;
        int64_t id;
        if (auto found = w.Find(find, keys)) {
            id = *found;
        } else {
            add.Reset();
            for (std::string_view k : keys) add.Bind(k);
            touchRoot(root);
            id = w.Insert(add);
        }
        known.emplace(std::move(key), id);
        return id;
    };

    // New tracks and the profiles of every track are written many rows to
    // a statement, once a statement's worth is waiting and at the end. A new
    // track's id is given here as SQLite gives it, one past the largest.
    // OR FAIL: a row that fails leaves the rows before it to the batch's
    // rollback, so SQLite keeps no journal of the statement to undo them
    // (that journal cost a new track a sixth of its writing).
    std::vector<TrackRow> newTracks;
    std::vector<ProfileRow> profileRows;
    std::optional<int64_t> nextId;
    // Paths met since the rows were last written: a path met twice in one
    // batch finds its first rows written, as it would one row at a time.
    std::unordered_set<std::string_view> waiting;
    auto writeWaiting = [&] {
        if (!newTracks.empty()) {
            sql::Statement& add = w.Rows(w.addTracks, "INSERT OR FAIL INTO tracks(id, " + std::string(kWrittenColumns) + ") VALUES",
                                         "(?, " + std::string(kWrittenValues) + ")", newTracks.size())
                                      .Reset();
            for (const TrackRow& t : newTracks) BindTrack(add.Bind(t.id), t);
            add.Run();
            newTracks.clear();
        }
        if (!profileRows.empty()) {
            sql::Statement& add = w.Rows(w.addProfiles, "INSERT OR FAIL INTO profiles VALUES", "(?, ?, ?, ?, ?, ?, ?, ?, ?)", profileRows.size()).Reset();
            for (const ProfileRow& r : profileRows) {
                const ProfileRecord& p = *r.profile;
                add.Bind(r.track)
                    .Bind(static_cast<int64_t>(r.position))
                    .BindKept(p.facts.name)
                    .BindKept(p.facts.mediaType)
                    .Bind(int64_t{p.facts.converted})
                    .Bind(int64_t{p.facts.timeSeekable})
                    .Bind(int64_t{p.facts.byteSeekable})
                    .BindKept(p.infoError)
                    .BindKept(std::span(reinterpret_cast<const uint8_t*>(r.packed.data()), r.packed.size()));
            }
            add.Run();
            profileRows.clear();
        }
        waiting.clear();
    };
    // The tracks of an album share one thumbnail: hashed and looked up once a batch.
    std::map<const Thumbnail*, int64_t> coverIds;
    for (const FileAnalysis& a : analysed) {
        if (a.relative.empty()) continue;
        if (!waiting.insert(a.relative).second) {
            writeWaiting();
            waiting.insert(a.relative);
        }
        const bool known = forgetOld(a.relative, false);
        if (!known) touchRoot(ContainerKind::AllTracks);
        const int64_t folder = ensureFolder(FolderOf(a.relative));
        const bool playable = !a.profiles.empty();
        const TrackTags& tags = a.tags;
        std::optional<int64_t> artist, album, genre, cover;
        if (playable && !tags.artist.empty()) artist = ensure(artists, w.findArtist, w.addArtist, ContainerKind::Artists, {tags.artist});
        if (playable && !tags.album.empty())
            album = ensure(albums, w.findAlbum, w.addAlbum, ContainerKind::Albums, {tags.album, tags.albumArtist.empty() ? tags.artist : tags.albumArtist});
        if (playable && !tags.genre.empty()) genre = ensure(genres, w.findGenre, w.addGenre, ContainerKind::Genres, {tags.genre});
        if (a.cover) {
            if (auto it = coverIds.find(a.cover.get()); it != coverIds.end()) cover = it->second;
        }
        if (a.cover && !cover) {
            const auto hash = static_cast<int64_t>(PictureHash(a.cover->bytes));
            w.findCover.Reset().Bind(hash);
            if (w.findCover.Step()) cover = w.findCover.Int(0);
            w.findCover.Reset();
            if (!cover) {
                w.addCover.Reset()
                    .Bind(hash)
                    .Bind(std::string_view(a.cover->mimeType))
                    .Bind(std::string_view(a.cover->dlnaProfile))
                    .Bind(int64_t{a.cover->width})
                    .Bind(int64_t{a.cover->height})
                    .Bind(std::span<const uint8_t>(a.cover->bytes));
                cover = w.Insert(w.addCover);
            }
            coverIds.emplace(a.cover.get(), *cover);
        }
        // The stored stream's bit rate, given in bytes per second, and the
        // duration from whichever profile has one.
        int64_t durationMs = -1;
        int64_t bitrate = 0;
        for (const ProfileRecord& p : a.profiles) {
            for (const host::MediaProperty& m : p.info) {
                if (m.name == "duration" && durationMs < 0) durationMs = ParseDuration(m.value);
                if (m.name == "bitrate" && bitrate == 0 && !p.facts.converted) bitrate = ParseNumber(m.value) * 8;
            }
        }
        TrackRow row{&a, host::FileCatalog::IdFor(a.relative), folder, durationMs, bitrate, artist, album, genre, cover};
        int64_t id;
        if (known) {
            id = w.Insert(BindTrack(w.putTrack.Reset(), row));
        } else {
            if (!nextId) nextId = *w.Find(w.nextTrackId, {});
            id = row.id = (*nextId)++;
            newTracks.push_back(std::move(row));
        }
        // Written while this path's rows still come: it stays waiting.
        auto writeAllButThis = [&] {
            writeWaiting();
            waiting.insert(a.relative);
        };
        if (newTracks.size() == Writer::kRowsPerInsert) writeAllButThis();
        for (size_t i = 0; i < a.profiles.size(); ++i) {
            profileRows.push_back({id, i, &a.profiles[i], PackInfo(a.profiles[i].info)});
            if (profileRows.size() == Writer::kRowsPerInsert) writeAllButThis();
        }
        touch(ContainerKind::Folder, folder);
        if (artist) touch(ContainerKind::Artist, *artist);
        if (album) touch(ContainerKind::Album, *album);
        if (genre) touch(ContainerKind::Genre, *genre);
        touchRoot(ContainerKind::AllTracks);
    }
    writeWaiting();
    for (const std::string& relative : removed)
        if (forgetOld(relative, true)) touchRoot(ContainerKind::AllTracks);

    // Groups left without tracks go, and so do folders left empty, up the tree.
    struct Orphans {
        ContainerKind kind;
        ContainerKind root;
        const char* check;
        const char* remove;
    };
    static constexpr Orphans kGroups[] = {
        {ContainerKind::Artist, ContainerKind::Artists, "SELECT NOT EXISTS(SELECT 1 FROM tracks WHERE artist_id = ?)", "DELETE FROM artists WHERE id = ?"},
        {ContainerKind::Album, ContainerKind::Albums, "SELECT NOT EXISTS(SELECT 1 FROM tracks WHERE album_id = ?)", "DELETE FROM albums WHERE id = ?"},
        {ContainerKind::Genre, ContainerKind::Genres, "SELECT NOT EXISTS(SELECT 1 FROM tracks WHERE genre_id = ?)", "DELETE FROM genres WHERE id = ?"},
    };
    if (forgotAny) {
        for (const Orphans& o : kGroups) {
            std::vector<int64_t> ids;
            for (const auto& [kind, id] : touched)
                if (kind == static_cast<int>(o.kind)) ids.push_back(id);
            if (ids.empty()) continue;
            sql::Statement check(w.db, o.check);
            sql::Statement remove(w.db, o.remove);
            for (int64_t id : ids) {
                check.Reset().Bind(id);
                const bool orphan = check.Step() && check.Int(0) != 0;
                check.Reset();
                if (!orphan) continue;
                remove.Reset().Bind(id).Run();
                gone.emplace(static_cast<int>(o.kind), id);
                touchRoot(o.root);
            }
        }
        const int64_t rootFolder = *w.Find(w.findFolder, {""});
        sql::Statement empty(w.db,
                             "SELECT parent FROM folders f WHERE id = ? AND NOT EXISTS(SELECT 1 FROM tracks WHERE folder = f.id) "
                             "AND NOT EXISTS(SELECT 1 FROM folders WHERE parent = f.id)");
        sql::Statement remove(w.db, "DELETE FROM folders WHERE id = ?");
        std::vector<int64_t> pending;
        for (const auto& [kind, id] : touched)
            if (kind == static_cast<int>(ContainerKind::Folder)) pending.push_back(id);
        while (!pending.empty()) {
            const int64_t id = pending.back();
            pending.pop_back();
            if (id == rootFolder || gone.count({static_cast<int>(ContainerKind::Folder), id})) continue;
            empty.Reset().Bind(id);
            if (!empty.Step()) {
                empty.Reset();
                continue;
            }
            const int64_t parent = empty.Int(0);
            empty.Reset();
            remove.Reset().Bind(id).Run();
            gone.emplace(static_cast<int>(ContainerKind::Folder), id);
            touch(ContainerKind::Folder, parent);
            pending.push_back(parent);
        }
    }
    if (coversMayBeOrphaned) w.db.Exec("DELETE FROM covers WHERE NOT EXISTS(SELECT 1 FROM tracks WHERE cover = covers.id)");

    ChangeSet changes;
    if (!touched.empty()) {
        w.systemId.Reset();
        const int64_t current = w.systemId.Step() ? w.systemId.Int(0) : 0;
        w.systemId.Reset();
        // Update ids are 32-bit and wrap, as renderers expect them to.
        const uint32_t next = static_cast<uint32_t>(current + 1);
        w.setSystemId.Reset().Bind(int64_t{next}).Run();
        changes.systemUpdateId = next;
        for (const auto& [kind, id] : touched) {
            if (gone.count({kind, id})) {
                w.forget.Reset().Bind(int64_t{kind}).Bind(id).Run();
                continue;
            }
            w.bump.Reset().Bind(int64_t{kind}).Bind(id).Bind(int64_t{next}).Run();
            changes.containers.push_back({{static_cast<ContainerKind>(kind), id}, next});
        }
    }
    transaction.Commit();
    return changes;
}

uint32_t LibraryIndex::SystemUpdateId() {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached("SELECT value FROM meta WHERE key = 'system_update_id'"));
    sql::Statement& s = *sUse;
    return s.Step() ? static_cast<uint32_t>(s.Int(0)) : 0;
}

// A container without a row gives 0: it has not been touched since the index was made, or it does
// not exist.
uint32_t LibraryIndex::ContainerUpdateId(const ContainerRef& container) {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached("SELECT update_id FROM containers WHERE kind = ? AND id = ?"));
    sql::Statement& s = *sUse;
    s.Bind(int64_t{static_cast<int>(container.kind)}).Bind(container.id);
    return s.Step() ? static_cast<uint32_t>(s.Int(0)) : 0;
}

int64_t LibraryIndex::RootFolderId() {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached("SELECT id FROM folders WHERE relative = ''"));
    sql::Statement& s = *sUse;
    return s.Step() ? s.Int(0) : 0;
}

int64_t LibraryIndex::TrackCount() {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached("SELECT count(*) FROM tracks WHERE playable = 1"));
    sql::Statement& s = *sUse;
    return s.Step() ? s.Int(0) : 0;
}

namespace {

// SQLite reads LIMIT -1 as no limit, so a count of 0 or less asks for all rows. A negative offset
// starts at the first row.
void BindPage(sql::Statement& s, Page page) { s.Bind(page.count > 0 ? page.count : int64_t{-1}).Bind(std::max<int64_t>(0, page.offset)); }

// The orders end in t.id so that tracks with equal names keep one fixed order; without it, a page
// could repeat a row of the page before or skip one.
const std::string kDefaultTrackOrder =
    "t.artist COLLATE NOCASE, t.album COLLATE NOCASE, t.disc_no, t.track_no, t.title COLLATE NOCASE, t.id";
const std::string kAlbumTrackOrder = "t.disc_no, t.track_no, t.title COLLATE NOCASE, t.id";
const std::string kFolderTrackOrder = "t.relative COLLATE NOCASE, t.id";

// Read by position in ReadFolder. The last column counts subfolders and playable tracks, the same
// sum that FolderChildren gives as its total.
const char* kFolderColumns =
    "f.id, f.parent, f.relative, f.name, "
    "(SELECT count(*) FROM folders c WHERE c.parent = f.id) + (SELECT count(*) FROM tracks c WHERE c.folder = f.id AND c.playable = 1)";

FolderRecord ReadFolder(const sql::Statement& s) { return {s.Int(0), s.Int(1), s.Text(2), s.Text(3), s.Int(4)}; }

// The group queries must give five columns in this order: id, name, a second text, a count and a
// cover id. They select '' or 0 where the kind has nothing to put there.
GroupRecord ReadGroup(const sql::Statement& s) { return {s.Int(0), s.Text(1), s.Text(2), s.Int(3), s.Int(4)}; }

// An album has no cover of its own: it takes that of one of its tracks, whichever SQLite finds
// first, or 0 when none has one.
const char* kAlbumColumns =
    "al.id, al.title, al.artist, (SELECT count(*) FROM tracks c WHERE c.album_id = al.id AND c.playable = 1), "
    "IFNULL((SELECT c.cover FROM tracks c WHERE c.album_id = al.id AND c.cover IS NOT NULL LIMIT 1), 0)";

}  // namespace

Paged<TrackRecord> LibraryIndex::TrackList(const std::string& where, const std::vector<SqlValue>& params, std::string_view sort,
                                           const std::string& defaultOrder, Page page, TrackFields fields) {
    const std::string sortSql = SortToSql(sort);
    const std::string order = sortSql.empty() ? defaultOrder : sortSql + ", t.id";
    std::lock_guard lock(m_readLock);
    Paged<TrackRecord> out;
    const bool keys = fields == TrackFields::Keys;
    const Reader::Use sUse(m_reader->Cached(std::string("SELECT ") + (keys ? kTrackKeyColumns : kTrackColumns) +
                                          " FROM tracks t WHERE t.playable = 1 AND " + where + " ORDER BY " + order + " LIMIT ? OFFSET ?"));
    sql::Statement& s = *sUse;
    s.Bind(params);
    // One row beyond the page tells whether the list ends within it: then
    // its length is the total, and nothing need count the matches again.
    BindPage(s, {page.offset, page.count > 0 ? page.count + 1 : 0});
    while (s.Step()) out.items.push_back(keys ? ReadTrackKeys(s) : ReadTrack(s));
    s.Reset();
    const bool more = page.count > 0 && static_cast<int64_t>(out.items.size()) > page.count;
    if (more) out.items.pop_back();
    const int64_t offset = std::max<int64_t>(0, page.offset);
    if (!more && (!out.items.empty() || offset == 0)) {
        out.total = offset + static_cast<int64_t>(out.items.size());
        return out;
    }
    const Reader::Use countUse(m_reader->Cached("SELECT count(*) FROM tracks t WHERE t.playable = 1 AND " + where));
    sql::Statement& count = *countUse;
    count.Bind(params);
    out.total = count.Step() ? count.Int(0) : 0;
    count.Reset();
    return out;
}

// Both queries are bound with the same params and so need the same placeholders in the same order.
// listSql has to end with its ORDER BY, as the LIMIT is added after it.
Paged<GroupRecord> LibraryIndex::GroupList(const std::string& countSql, const std::string& listSql, const std::vector<SqlValue>& params,
                                           Page page) {
    std::lock_guard lock(m_readLock);
    Paged<GroupRecord> out;
    const Reader::Use countUse(m_reader->Cached(countSql));
    sql::Statement& count = *countUse;
    count.Bind(params);
    out.total = count.Step() ? count.Int(0) : 0;
    count.Reset();
    const Reader::Use sUse(m_reader->Cached(listSql + " LIMIT ? OFFSET ?"));
    sql::Statement& s = *sUse;
    s.Bind(params);
    BindPage(s, page);
    while (s.Step()) out.items.push_back(ReadGroup(s));
    s.Reset();
    return out;
}

Paged<FolderChild> LibraryIndex::FolderChildren(int64_t folderId, Page page, std::string_view sort, TrackFields fields) {
    Paged<FolderChild> out;
    int64_t folderCount = 0;
    {
        std::lock_guard lock(m_readLock);
        const Reader::Use countUse(m_reader->Cached("SELECT count(*) FROM folders WHERE parent = ?"));
        sql::Statement& count = *countUse;
        count.Bind(folderId);
        folderCount = count.Step() ? count.Int(0) : 0;
        count.Reset();
        const int64_t offset = std::max<int64_t>(0, page.offset);
        if (offset < folderCount) {
            const Reader::Use sUse(m_reader->Cached(std::string("SELECT ") + kFolderColumns +
                                                  " FROM folders f WHERE f.parent = ? ORDER BY f.name COLLATE NOCASE, f.id LIMIT ? OFFSET ?"));
            sql::Statement& s = *sUse;
            s.Bind(folderId);
            BindPage(s, {offset, page.count > 0 ? std::min(page.count, folderCount - offset) : 0});
            while (s.Step()) out.items.push_back({ReadFolder(s), std::nullopt});
            s.Reset();
        }
    }
    const int64_t taken = static_cast<int64_t>(out.items.size());
    Page trackPage{std::max<int64_t>(0, page.offset - folderCount), page.count > 0 ? page.count - taken : 0};
    const bool wantTracks = page.count <= 0 || trackPage.count > 0;
    Paged<TrackRecord> tracks =
        TrackList("t.folder = ?", {folderId}, sort, kFolderTrackOrder, wantTracks ? trackPage : Page{0, 1}, fields);
    if (wantTracks)
        for (TrackRecord& t : tracks.items) out.items.push_back({std::nullopt, std::move(t)});
    out.total = folderCount + tracks.total;
    return out;
}

// count(DISTINCT ...) passes over NULL, so tracks without an album do not raise an artist's album
// count.
Paged<GroupRecord> LibraryIndex::Artists(Page page) {
    return GroupList("SELECT count(*) FROM artists",
                     "SELECT a.id, a.name, '', (SELECT count(DISTINCT c.album_id) FROM tracks c WHERE c.artist_id = a.id), 0 "
                     "FROM artists a ORDER BY a.name COLLATE NOCASE, a.id",
                     {}, page);
}

// Finds albums through their tracks and not through the album's own artist text, so a compilation
// is listed under each artist who has a track on it.
Paged<GroupRecord> LibraryIndex::ArtistAlbums(int64_t artistId, Page page) {
    const std::string where = " FROM albums al WHERE al.id IN (SELECT album_id FROM tracks WHERE artist_id = ? AND album_id IS NOT NULL)";
    return GroupList("SELECT count(*)" + where,
                     std::string("SELECT ") + kAlbumColumns + where + " ORDER BY al.title COLLATE NOCASE, al.artist COLLATE NOCASE, al.id",
                     {artistId}, page);
}

Paged<GroupRecord> LibraryIndex::Albums(Page page) {
    return GroupList("SELECT count(*) FROM albums",
                     std::string("SELECT ") + kAlbumColumns + " FROM albums al ORDER BY al.title COLLATE NOCASE, al.artist COLLATE NOCASE, al.id",
                     {}, page);
}

Paged<GroupRecord> LibraryIndex::Genres(Page page) {
    return GroupList("SELECT count(*) FROM genres",
                     "SELECT g.id, g.name, '', (SELECT count(*) FROM tracks c WHERE c.genre_id = g.id), 0 FROM genres g "
                     "ORDER BY g.name COLLATE NOCASE, g.id",
                     {}, page);
}

namespace {

// The condition on tracks "t" of everything under a container.
std::pair<std::string, std::vector<SqlValue>> Within(const ContainerRef& c, const std::optional<FolderRecord>& folder, bool recursive) {
    switch (c.kind) {
        case ContainerKind::Folder:
            if (!recursive) return {"t.folder = ?", {c.id}};
            // The folder is not in the index, so the condition is false and the search finds
            // nothing instead of failing.
            if (!folder) return {"0", {}};
            // The root's path is empty, and a prefix made from it would be just "/"; everything
            // lies under the root, so no condition is needed.
            if (folder->relative.empty()) return {"1", {}};
            // For "Rock" the range runs from "Rock/" up to, but without, "Rock0".
            // "Rock/Live/a.mp3" is inside, "Rockabilly/b.mp3" is not. A range also spares the
            // escaping that LIKE would need for a % or _ in a folder name.
            return {"(t.relative >= ? AND t.relative < ?)", {folder->relative + "/", PrefixEnd(folder->relative + "/")}};
        case ContainerKind::Artist: return {"t.artist_id = ?", {c.id}};
        case ContainerKind::Album: return {"t.album_id = ?", {c.id}};
        case ContainerKind::Genre: return {"t.genre_id = ?", {c.id}};
        case ContainerKind::Artists: return {"t.artist_id IS NOT NULL", {}};
        case ContainerKind::Albums: return {"t.album_id IS NOT NULL", {}};
        case ContainerKind::Genres: return {"t.genre_id IS NOT NULL", {}};
        case ContainerKind::Root:
        case ContainerKind::AllTracks: return {"1", {}};
    }
    return {"0", {}};
}

}  // namespace

Paged<TrackRecord> LibraryIndex::Tracks(const ContainerRef& container, Page page, std::string_view sort, TrackFields fields) {
    auto [where, params] = Within(container, std::nullopt, false);
    const std::string& order = container.kind == ContainerKind::Album    ? kAlbumTrackOrder
                               : container.kind == ContainerKind::Folder ? kFolderTrackOrder
                                                                         : kDefaultTrackOrder;
    return TrackList(where, params, sort, order, page, fields);
}

Paged<TrackRecord> LibraryIndex::Search(const ContainerRef& within, std::string_view criteria, std::string_view sort, Page page,
                                        TrackFields fields) {
    const std::unique_ptr<SearchNode> tree = ParseSearchCriteria(criteria);
    SqlFragment condition = SearchToSql(*tree);
    std::optional<FolderRecord> folder;
    if (within.kind == ContainerKind::Folder) folder = Folder(within.id);
    auto [where, params] = Within(within, folder, true);
    params.insert(params.end(), condition.params.begin(), condition.params.end());
    return TrackList(where + " AND " + condition.sql, params, sort, kDefaultTrackOrder, page, fields);
}

// A track that is stored but not playable gives nullopt, just as an unknown id does.
std::optional<TrackRecord> LibraryIndex::Track(int64_t trackId) {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached(std::string("SELECT ") + kTrackColumns + " FROM tracks t WHERE t.id = ? AND t.playable = 1"));
    sql::Statement& s = *sUse;
    s.Bind(trackId);
    std::optional<TrackRecord> out;
    if (s.Step()) out = ReadTrack(s);
    s.Reset();
    return out;
}

std::optional<TrackRecord> LibraryIndex::TrackByFileId(std::string_view fileId) {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached(std::string("SELECT ") + kTrackColumns + " FROM tracks t WHERE t.file_id = ? AND t.playable = 1"));
    sql::Statement& s = *sUse;
    s.Bind(fileId);
    std::optional<TrackRecord> out;
    if (s.Step()) out = ReadTrack(s);
    s.Reset();
    return out;
}

std::optional<FolderRecord> LibraryIndex::Folder(int64_t folderId) {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached(std::string("SELECT ") + kFolderColumns + " FROM folders f WHERE f.id = ?"));
    sql::Statement& s = *sUse;
    s.Bind(folderId);
    std::optional<FolderRecord> out;
    if (s.Step()) out = ReadFolder(s);
    s.Reset();
    return out;
}

std::optional<GroupRecord> LibraryIndex::Group(const ContainerRef& c) {
    std::string text;
    switch (c.kind) {
        case ContainerKind::Artist:
            text = "SELECT a.id, a.name, '', (SELECT count(DISTINCT x.album_id) FROM tracks x WHERE x.artist_id = a.id), 0 FROM artists a WHERE a.id = ?";
            break;
        case ContainerKind::Album: text = std::string("SELECT ") + kAlbumColumns + " FROM albums al WHERE al.id = ?"; break;
        case ContainerKind::Genre:
            text = "SELECT g.id, g.name, '', (SELECT count(*) FROM tracks x WHERE x.genre_id = g.id), 0 FROM genres g WHERE g.id = ?";
            break;
        // Folders and the list containers have no group row, so they leave before the lock is
        // taken.
        default: return std::nullopt;
    }
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached(text));
    sql::Statement& s = *sUse;
    s.Bind(c.id);
    std::optional<GroupRecord> out;
    if (s.Step()) out = ReadGroup(s);
    s.Reset();
    return out;
}

namespace {

// A row of "name, media_type, converted, time_seekable, byte_seekable, info_error, info".
ProfileRecord ReadProfile(const sql::Statement& s, int first = 0) {
    ProfileRecord r;
    r.facts.name = s.Text(first + 0);
    r.facts.mediaType = s.Text(first + 1);
    r.facts.converted = s.Int(first + 2) != 0;
    r.facts.timeSeekable = s.Int(first + 3) != 0;
    r.facts.byteSeekable = s.Int(first + 4) != 0;
    r.infoError = s.Text(first + 5);
    r.info = UnpackInfo(s.Bytes(first + 6));
    return r;
}

}  // namespace

std::vector<ProfileRecord> LibraryIndex::Profiles(int64_t trackId) {
    std::lock_guard lock(m_readLock);
    return ProfilesLocked(trackId);
}

std::vector<std::vector<ProfileRecord>> LibraryIndex::Profiles(const std::vector<int64_t>& trackIds) {
    std::vector<std::vector<ProfileRecord>> out(trackIds.size());
    if (trackIds.empty()) return out;
    // Each track's rows go to its first place in the list.
    std::unordered_map<int64_t, size_t> slot;
    slot.reserve(trackIds.size());
    int64_t low = trackIds[0], high = trackIds[0];
    std::string ids = "[";
    for (size_t i = 0; i < trackIds.size(); ++i)
        if (slot.emplace(trackIds[i], i).second) {
            ids += (ids.size() > 1 ? "," : "") + std::to_string(trackIds[i]);
            low = std::min(low, trackIds[i]);
            high = std::max(high, trackIds[i]);
        }
    ids += ']';
    // Tracks of one folder or album, or most of the library, lie close
    // together: their range is read whole and the rows of others passed
    // over; a scattered few are looked up one by one. The query does not
    // sort: the table has no index but its key, so a track's rows come in
    // its order, and the position read with each row places it.
    const bool dense = high - low < 4 * static_cast<int64_t>(slot.size());
    const std::string tracks = dense ? "track BETWEEN ? AND ?" : "track IN (SELECT value FROM json_each(?))";
    auto bind = [&](sql::Statement& s) {
        if (dense) s.Bind(low).Bind(high);
        else s.Bind(std::string_view(ids));
    };
    std::lock_guard lock(m_readLock);
    // One query for them all: one snapshot, and no statement run again per track.
    const Reader::Use pUse(m_reader->Cached("SELECT track, position, name, media_type, converted, time_seekable, byte_seekable, "
                                            "info_error, info FROM profiles WHERE " + tracks));
    sql::Statement& p = *pUse;
    bind(p);
    while (p.Step()) {
        const auto found = slot.find(p.Int(0));
        if (found == slot.end()) continue;
        std::vector<ProfileRecord>& profiles = out[found->second];
        const auto position = static_cast<size_t>(p.Int(1));
        if (position >= profiles.size()) profiles.resize(position + 1);
        profiles[position] = ReadProfile(p, 2);
    }
    p.Reset();
    for (size_t i = 0; i < trackIds.size(); ++i)
        if (const size_t first = slot.at(trackIds[i]); first != i) out[i] = out[first];
    return out;
}

std::vector<ProfileRecord> LibraryIndex::ProfilesLocked(int64_t trackId) {
    std::vector<ProfileRecord> out;
    const Reader::Use pUse(m_reader->Cached(
        "SELECT name, media_type, converted, time_seekable, byte_seekable, info_error, info FROM profiles WHERE track = ? ORDER BY position"));
    sql::Statement& p = *pUse;
    p.Bind(trackId);
    while (p.Step()) out.push_back(ReadProfile(p));
    p.Reset();
    return out;
}

std::optional<Thumbnail> LibraryIndex::Cover(int64_t coverId) {
    std::lock_guard lock(m_readLock);
    const Reader::Use sUse(m_reader->Cached("SELECT mime, profile, width, height, data FROM covers WHERE id = ?"));
    sql::Statement& s = *sUse;
    s.Bind(coverId);
    std::optional<Thumbnail> out;
    // The values follow the member order of Thumbnail, where the bytes come first, although data
    // is the last column selected.
    if (s.Step()) out = Thumbnail{s.Blob(4), s.Text(0), s.Text(1), static_cast<int>(s.Int(2)), static_cast<int>(s.Int(3))};
    s.Reset();
    return out;
}

namespace {

// Read in both directions, by ContainerName and ParseContainerName, so each kind needs one entry
// and no two kinds may share a name.
constexpr std::pair<ContainerKind, std::string_view> kContainerNames[] = {
    {ContainerKind::Root, "root"},       {ContainerKind::Folder, "folder"}, {ContainerKind::AllTracks, "all"},
    {ContainerKind::Artists, "artists"}, {ContainerKind::Artist, "artist"}, {ContainerKind::Albums, "albums"},
    {ContainerKind::Album, "album"},     {ContainerKind::Genres, "genres"}, {ContainerKind::Genre, "genre"},
};

bool HasId(ContainerKind k) { return k == ContainerKind::Folder || k == ContainerKind::Artist || k == ContainerKind::Album || k == ContainerKind::Genre; }

}  // namespace

// Album 12 becomes "album/12". A kind without an id gives the bare name, such as "albums",
// whatever id the reference carries.
std::string ContainerName(const ContainerRef& c) {
    for (const auto& [kind, name] : kContainerNames)
        if (kind == c.kind) return HasId(kind) ? std::string(name) + "/" + std::to_string(c.id) : std::string(name);
    return {};
}

// The reverse of ContainerName, accepting only what that function writes: "album/12" gives album
// 12, while "album", "albums/3" and "album/12x" give nullopt.
std::optional<ContainerRef> ParseContainerName(std::string_view text) {
    const size_t slash = text.find('/');
    const std::string_view head = text.substr(0, slash);
    for (const auto& [kind, name] : kContainerNames) {
        if (name != head) continue;
        if (!HasId(kind)) return slash == std::string_view::npos ? std::optional(ContainerRef{kind, 0}) : std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view digits = text.substr(slash + 1);
        int64_t id = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // Refusing a leading zero leaves one spelling per container, so "album/012" is not a
        // second name for "album/12". An empty id already fails in from_chars, which keeps
        // digits[0] from being read when there is no digit.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || id <= 0 || digits[0] == '0') return std::nullopt;
        return ContainerRef{kind, id};
    }
    return std::nullopt;
}

}  // namespace kvo::library
