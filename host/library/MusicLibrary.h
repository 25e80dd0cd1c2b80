// The music library of one served folder: its files found by a walk that
// only reads folder entries and file times, those new or changed since the
// index last saw them analysed on a pool of threads (the server's classes
// for profiles and media info, TagLib for tags and cover), the index kept up
// to date, and a watcher that follows the folder while it is served.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Client.h"
#include "LibraryIndex.h"

namespace kvo::library {

struct AnalysisProgress {
    size_t done = 0;
    size_t total = 0;
    double filesPerSecond = 0;
    double secondsLeft = -1;  // -1 until a rate is known
};

// "analysing 1200/10000 files, 850 files/s, 10 s left"
std::string RenderProgress(const AnalysisProgress& p);

struct LibraryOptions {
    unsigned threads = 0;  // 0: one per core
    // Called from the thread that runs Refresh, a few times a second and once
    // at the end, while files are analysed.
    std::function<void(const AnalysisProgress&)> progress;
    // How long the folder must be quiet after a change before it is walked again.
    std::chrono::milliseconds settle{300};
    int maxDepth = 16;
};

struct RefreshReport {
    size_t files = 0;                    // found in the folder
    std::vector<std::string> analysed;   // relative paths, new or changed
    std::vector<std::string> removed;    // no longer there
    ChangeSet changes;
    double seconds = 0;
    // Ended by Cancel: what was analysed is in the index, the rest and the
    // removals wait for the next refresh.
    bool cancelled = false;
};

// Thumbnails already made from a picture, by the picture's bytes: the tracks
// of an album mostly carry the same cover, and scaling it is the dearest
// part of analysing a short track. Any thread may use it, and a picture is
// scaled once: a folder's tracks are analysed side by side, so they all
// meet its cover at once.
class ThumbnailCache {
public:
    // Null when the picture is no image this library decodes.
    using Made = std::shared_ptr<const Thumbnail>;

    // Made by this call, unless another thread has made it or is making it:
    // then that one, which may not be ready yet.
    std::shared_future<Made> Share(const std::vector<uint8_t>& picture);
    Made Get(const std::vector<uint8_t>& picture) { return Share(picture).get(); }

private:
    // A picture's length and a hash of its bytes read a word at a time: a
    // cover may be hundreds of kilobytes, and every track of its album
    // carries it.
    using Key = std::pair<size_t, size_t>;
    static Key KeyOf(const std::vector<uint8_t>& picture);

    std::mutex m_lock;  // guards m_made
    std::map<Key, std::shared_future<Made>> m_made;
};

// What the server's classes and the tags say of one file. Without a stamp
// the file is stamped as it is opened. Given coverInTheMaking, a cover
// another thread is still scaling is left there instead of waited for, and
// the analysis has none yet.
FileAnalysis AnalyseFile(const host::ServerClient& server, const std::filesystem::path& root, const std::string& relative, std::optional<FileStamp> stamp,
                         ThumbnailCache* thumbnails = nullptr, std::shared_future<ThumbnailCache::Made>* coverInTheMaking = nullptr);

class MusicLibrary {
public:
    // Opens the index in stateFolder; throws std::runtime_error when root is
    // not a readable folder or stateFolder cannot hold an index.
    MusicLibrary(const std::filesystem::path& root, const std::filesystem::path& stateFolder, const host::ServerClient& server,
                 LibraryOptions options = {});
    ~MusicLibrary();
    MusicLibrary(const MusicLibrary&) = delete;
    MusicLibrary& operator=(const MusicLibrary&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    LibraryIndex& index() { return m_index; }

    // Walks the folder and brings the index up to date. Files whose size
    // and time the index holds are not opened.
    RefreshReport Refresh();
    // From any thread: a refresh under way ends after the files in hand, and
    // later ones do nothing (for a server that stops).
    void Cancel();

    // Follows the folder from another thread: each change that reaches the
    // index is handed to listener (on the watcher's thread). Started before
    // a refresh, it misses nothing made after it started: a change meanwhile
    // brings another refresh once that one is done. Throws
    // std::runtime_error when inotify cannot be set up.
    using ChangeListener = std::function<void(const ChangeSet&)>;
    void StartWatching(ChangeListener listener);
    // Idempotent; waits for a refresh under way.
    void StopWatching();

private:
    class Watcher;

    std::filesystem::path m_root;
    const host::ServerClient& m_server;
    LibraryOptions m_options;
    LibraryIndex m_index;
    std::mutex m_refreshLock;  // one Refresh at a time
    std::atomic<bool> m_cancelled{false};
    std::unique_ptr<Watcher> m_watcher;
};

}  // namespace kvo::library
