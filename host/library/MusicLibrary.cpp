#include "MusicLibrary.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>

#include "FileCatalog.h"

namespace kvo::library {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct FoundFile {
    std::string relative;
    std::optional<FileStamp> stamp;  // none for a file the index did not know: its analysis stamps it
};

// This also covers the entries "." and "..", which would otherwise lead Walk round in the same
// folder and up out of it.
bool Hidden(const char* name) { return name[0] == '.'; }

// Matches no file's: its analysis could not open it.
constexpr FileStamp kUnknownStamp{-1, -1};

FileStamp StampOf(const struct stat& st) {
    return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// An accepted file as the walk met it. It is stat'ed only when asked: a file
// the index does not know needs no stamp to be compared with, and a stat
// was most of the walk's time, which at as many workers as cores is taken
// from them.
class FoundEntry {
public:
    FoundEntry(int dirFd, const char* name, std::optional<FileStamp> stamp) : m_dirFd(dirFd), m_name(name), m_stamp(stamp) {}

    // None when the entry is no longer a regular file.
    std::optional<FileStamp> Stamp() {
        struct stat st {};
        if (!m_stamp && fstatat(m_dirFd, m_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) m_stamp = StampOf(st);
        return m_stamp;
    }

private:
    int m_dirFd;
    const char* m_name;
    std::optional<FileStamp> m_stamp;
};

// The accepted files under root and, when wanted, the folders: read from the
// folder entries (a stat only where the folder does not give an entry's
// type), no file opened. Links are not followed: what they lead to may lie
// outside the folder and cannot be watched.
using FileSink = std::function<void(std::string&& relative, FoundEntry& entry)>;

void Walk(int dirFd, const std::string& prefix, int depth, int maxDepth, const FileSink& files, std::vector<std::string>* folders) {
    // Closed also when the sink throws to end the walk.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dirFd), closedir);
    if (!dir) {
        close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        if (Hidden(entry->d_name)) continue;
        bool isFolder = entry->d_type == DT_DIR;
        bool isFile = entry->d_type == DT_REG;
        std::optional<FileStamp> stamp;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            isFolder = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
            if (isFile) stamp = StampOf(st);
        }
        // Made only for what is kept.
        auto relativeOf = [&] { return prefix.empty() ? std::string(entry->d_name) : prefix + "/" + entry->d_name; };
        if (isFolder) {
            if (depth + 1 > maxDepth) continue;
            const int child = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (child < 0) continue;
            const std::string relative = relativeOf();
            if (folders) folders->push_back(relative);
            Walk(child, relative, depth + 1, maxDepth, files, folders);
        } else if (isFile && files && host::FileCatalog::HasAcceptedExtension(entry->d_name)) {
            FoundEntry found(dirFd, entry->d_name, stamp);
            files(relativeOf(), found);
        }
    }
}

// A root that cannot be opened gives no files and no error; to Refresh it looks like an empty
// folder.
void WalkFolder(const fs::path& root, int maxDepth, const FileSink& files) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) Walk(fd, "", 0, maxDepth, files, nullptr);
}

// Analysis is background work: streams served meanwhile come first, and so
// do the walker and the writer of the same refresh, which the workers would
// otherwise crowd off the cores when there are as many workers as cores (the
// writer, slowed, is what the end of the refresh waits for). The lowest
// priority, nice 19: the scheduler switches at its tick (4 ms here), and a
// worker at nice 10 sharing the writer's core still took a whole tick from
// it now and then (four or five stalls of 4 ms in a refresh of 10,000 files
// on 15 workers, some at its very end); the lower its weight, the rarer its
// turn. On Linux the nice value is the calling thread's own.
void LowerThisThreadsPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19); }

}  // namespace

std::string RenderProgress(const AnalysisProgress& p) {
    char line[160];
    // A negative secondsLeft means that there is no estimate yet, so the rate is left out as well.
    if (p.secondsLeft < 0) {
        std::snprintf(line, sizeof line, "analysing %zu/%zu files", p.done, p.total);
    } else {
        std::snprintf(line, sizeof line, "analysing %zu/%zu files, %.0f files/s, %.0f s left", p.done, p.total, p.filesPerSecond, p.secondsLeft);
    }
    return line;
}

namespace {

std::shared_ptr<const Thumbnail> Shared(std::optional<Thumbnail>&& made) {
    return made ? std::make_shared<const Thumbnail>(std::move(*made)) : nullptr;
}

}  // namespace

ThumbnailCache::Key ThumbnailCache::KeyOf(const std::vector<uint8_t>& picture) {
    const std::string_view bytes(reinterpret_cast<const char*>(picture.data()), picture.size());
    return {picture.size(), std::hash<std::string_view>{}(bytes)};
}

std::shared_future<ThumbnailCache::Made> ThumbnailCache::Share(const std::vector<uint8_t>& picture) {
    const Key key = KeyOf(picture);
    std::promise<Made> mine;
    std::shared_future<Made> made;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_made.find(key); it != m_made.end()) return it->second;
        // A bound on what one walk keeps (thumbnails are small): covers
        // differ per album, not per track.
        if (m_made.size() >= 256) m_made.clear();
        made = mine.get_future().share();
        m_made.emplace(key, made);
    }
    try {
        mine.set_value(Shared(MakeThumbnail(picture)));
    } catch (...) {
        // Those waiting fail with it; the next to meet the picture tries again.
        {
            std::lock_guard lock(m_lock);
            m_made.erase(key);
        }
        mine.set_exception(std::current_exception());
    }
    return made;
}

// The media info gives a decoded stream no size; the transcoder knows its
// exact length, and a renderer seeks by bytes only in a res with a size.
void AddExactPcmSize(const host::ServerClient& server, const fs::path& path, const host::Profile& profile,
                     std::vector<host::MediaProperty>& info) {
    // A size that is already there stands, and no transcoder is started.
    for (const host::MediaProperty& p : info)
        if (p.name == "size") return;
    try {
        host::TranscodeStream stream(server, path.string(), profile);
        if (const std::optional<int64_t> size = stream.ExactSize()) info.push_back({"size", std::to_string(*size)});
    } catch (const host::ComFailure&) {
        // Without its length the stream is still served, as a stream.
    }
}

FileAnalysis AnalyseFile(const host::ServerClient& server, const fs::path& root, const std::string& relative, std::optional<FileStamp> stamp,
                         ThumbnailCache* thumbnails, std::shared_future<ThumbnailCache::Made>* coverInTheMaking) {
    FileAnalysis a;
    a.relative = relative;
    const fs::path path = root / relative;
    // A file found without its stamp is stamped from the file its tags are
    // read from, opened before anything of it is read: a change made while
    // it is analysed is seen at the next refresh. One that cannot be opened
    // gets a stamp no file has, and is analysed again next time.
    struct Opened {
        int fd = -1;
        ~Opened() {
            if (fd >= 0) close(fd);
        }
    } opened;
    if (stamp) {
        a.stamp = *stamp;
    } else {
        a.stamp = kUnknownStamp;
        opened.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (opened.fd >= 0 && fstat(opened.fd, &st) == 0 && S_ISREG(st.st_mode)) a.stamp = StampOf(st);
    }
    try {
        for (host::Profile& p : server.ProfilesForFile(path.string())) {
            ProfileRecord r;
            r.facts = p;
            try {
                r.info = server.MediaInfo(path.string(), p);
            } catch (const host::ComFailure& f) {
                r.infoError = f.what();
            }
            if (r.infoError.empty() && host::IsPcmProfile(r.facts)) AddExactPcmSize(server, path, p, r.info);
            a.profiles.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        a.error = e.what();
    }
    if (a.profiles.empty() && a.error.empty()) a.error = "the server offers no profile for this file";
    try {
        FileTags tags = ReadFileTags(path, opened.fd);
        a.tags = std::move(tags.tags);
        if (tags.frontCover && !thumbnails) {
            a.cover = Shared(MakeThumbnail(tags.frontCover->bytes));
        } else if (tags.frontCover) {
            std::shared_future<ThumbnailCache::Made> cover = thumbnails->Share(tags.frontCover->bytes);
            if (coverInTheMaking && cover.wait_for(std::chrono::seconds(0)) != std::future_status::ready) *coverInTheMaking = std::move(cover);
            else a.cover = cover.get();
        }
    } catch (const std::exception&) {
        // A file whose tags cannot be read is still served, under its name.
        a.tags = {};
        a.tags.title = path.stem().string();
    }
    return a;
}

// The canonical root holds no links or relative parts, so it still names the same folder when the
// working directory changes. Throws when the root is not an existing folder.
MusicLibrary::MusicLibrary(const fs::path& root, const fs::path& stateFolder, const host::ServerClient& server, LibraryOptions options)
    : m_server(server), m_options(std::move(options)), m_index(stateFolder) {
    std::error_code ec;
    m_root = fs::canonical(root, ec);
    if (ec || !fs::is_directory(m_root, ec)) throw std::runtime_error(root.string() + ": not a folder");
    // hardware_concurrency may return 0 when the number is not known, but Refresh needs at least
    // one worker.
    if (m_options.threads == 0) m_options.threads = std::max(1u, std::thread::hardware_concurrency());
}

// The watcher's thread uses the index and the options, so it has to end before the members are
// destroyed.
MusicLibrary::~MusicLibrary() { StopWatching(); }

namespace {

// Thrown through the folder walk to end it.
struct WalkCancelled {};

}  // namespace

void MusicLibrary::Cancel() { m_cancelled.store(true); }

RefreshReport MusicLibrary::Refresh() {
    std::lock_guard refreshing(m_refreshLock);
    // A walk over a large index builds a table of every file's stamps and
    // frees it again, from the walker's thread: glibc kept those small
    // chunks in its fast bins and the process their pages (9 MiB for
    // 100,000 files). Given back when everything below is gone; a small
    // table is not worth the walk through the heap.
    struct GiveBackFreed {
        bool worth = false;
        ~GiveBackFreed() {
            if (worth) malloc_trim(0);
        }
    } giveBack;
    const Clock::time_point start = Clock::now();
    RefreshReport report;
    if (m_cancelled.load()) {
        report.cancelled = true;
        return report;
    }
    auto merge = [&](const ChangeSet& c) {
        if (c.empty()) return;
        report.changes.systemUpdateId = c.systemUpdateId;
        for (const ContainerUpdate& u : c.containers) {
            auto same = [&](const ContainerUpdate& x) { return x.container == u.container; };
            auto it = std::find_if(report.changes.containers.begin(), report.changes.containers.end(), same);
            if (it == report.changes.containers.end()) report.changes.containers.push_back(u);
            else it->updateId = u.updateId;
        }
    };

    // A walker finds the files and workers analyse them as they are found;
    // this thread alone writes, from the first files on, in batches, so that
    // one transaction carries many files and readers see whole batches. The
    // writer is what the end of a large refresh waits for: it takes no lock
    // a worker takes for each file, and frees nothing a worker allocated
    // (glibc frees into the arena of the thread that allocated, under that
    // arena's lock). Each worker hands its analyses over in a lane of its
    // own and gets them back there, written, to free.
    std::mutex lock;                     // the queue's
    std::condition_variable queued;      // for the workers
    std::deque<FoundFile> work;          // guarded by lock: grows without moving what it holds
    size_t next = 0;                     // guarded by lock: the first file no worker has taken
    bool walking = true;                 // guarded by lock
    bool stop = false;                   // guarded by lock
    std::exception_ptr walkFailure;      // guarded by lock
    std::vector<std::string> removed;    // guarded by lock: known once the walk is over
    struct Lane {
        std::mutex lock;
        std::vector<FileAnalysis> finished;  // guarded by lock
        std::vector<FileAnalysis> written;   // guarded by lock: for the lane's worker to free
    };
    const size_t laneCount = m_options.threads;
    const std::unique_ptr<Lane[]> lanes(new Lane[laneCount]);
    std::mutex writerLock;               // for ready only: the writer's state below is atomic
    std::condition_variable ready;       // for the writer
    std::atomic<bool> writerWaiting{false};
    std::atomic<size_t> finished{0};     // analyses in the lanes, or on their way there
    std::atomic<size_t> workersLeft{0};
    std::atomic<bool> anyQueued{false};
    std::atomic<bool> walkOver{false};
    // The first files are in the index soon; later batches are larger, since
    // a commit writes every page the batch touched, and in an index by a hash
    // of the path that is most of its pages.
    std::atomic<size_t> batch{64};
    auto wake = [&] {
        std::lock_guard l(writerLock);
        ready.notify_one();
    };
    ThumbnailCache thumbnails;
    std::vector<std::thread> workers;    // the walker's until it is joined
    auto analyse = [&](Lane& lane) {
        LowerThisThreadsPriority();
        std::vector<FileAnalysis> freeing;
        auto handOver = [&](FileAnalysis&& a) {
            // Counted before it is in the lane, so that the writer never
            // takes more than the count holds.
            const size_t count = finished.fetch_add(1) + 1;
            {
                std::lock_guard l(lane.lock);
                lane.finished.push_back(std::move(a));
                freeing.swap(lane.written);
            }
            freeing.clear();
            // Seen by the writer before it waits, or it is woken.
            if (count >= batch.load() && writerWaiting.load()) wake();
        };
        // Analyses whose cover another worker is still scaling: kept while
        // this one goes on with the next files, not waited for.
        std::vector<std::pair<FileAnalysis, std::shared_future<ThumbnailCache::Made>>> awaitingCovers;
        auto handOverWithCover = [&](FileAnalysis& a, const std::shared_future<ThumbnailCache::Made>& cover) {
            try {
                a.cover = cover.get();
            } catch (const std::exception&) {
                // Out of memory while scaling: the track goes without a cover.
            }
            handOver(std::move(a));
        };
        for (;;) {
            FoundFile f;
            {
                std::unique_lock l(lock);
                queued.wait(l, [&] { return next < work.size() || !walking || stop; });
                if (stop || next == work.size() || m_cancelled.load(std::memory_order_relaxed)) break;
                f = std::move(work[next++]);
            }
            std::shared_future<ThumbnailCache::Made> cover;
            FileAnalysis a = AnalyseFile(m_server, m_root, f.relative, f.stamp, &thumbnails, &cover);
            if (cover.valid()) awaitingCovers.emplace_back(std::move(a), std::move(cover));
            else handOver(std::move(a));
            std::erase_if(awaitingCovers, [&](auto& waiting) {
                if (waiting.second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
                handOverWithCover(waiting.first, waiting.second);
                return true;
            });
        }
        for (auto& [a, cover] : awaitingCovers) handOverWithCover(a, cover);
        if (workersLeft.fetch_sub(1) == 1) wake();
    };

    // Compared as found, so that only the files to analyse are kept.
    std::unordered_map<std::string, FileStamp> known = m_index.Stamps();
    giveBack.worth = known.size() >= 8192;
    std::thread walker([&] {
        try {
            WalkFolder(m_root, m_options.maxDepth, [&](std::string&& relative, FoundEntry& entry) {
                if (m_cancelled.load(std::memory_order_relaxed)) throw WalkCancelled{};
                std::optional<FileStamp> stamp;
                bool same = false;
                if (auto it = known.find(relative); it != known.end()) {
                    // One gone since the folder was read is removed with those not found.
                    stamp = entry.Stamp();
                    if (!stamp) return;
                    same = it->second == *stamp;
                    known.erase(it);
                }
                ++report.files;
                if (same) return;
                bool first, spawn;
                {
                    std::lock_guard l(lock);
                    if (stop) return;
                    work.push_back({std::move(relative), stamp});
                    first = work.size() == 1;
                    spawn = workers.size() < std::min<size_t>(m_options.threads, work.size());
                    if (spawn) workersLeft.fetch_add(1);
                }
                if (spawn) workers.emplace_back(analyse, std::ref(lanes[workers.size()]));
                queued.notify_one();
                if (first) {
                    anyQueued.store(true);
                    wake();
                }
            });
            std::vector<std::string> gone;
            for (auto& [relative, stamp] : known) gone.push_back(relative);
            std::sort(gone.begin(), gone.end());
            std::lock_guard l(lock);
            removed = std::move(gone);
            walking = false;
        } catch (const WalkCancelled&) {
            // Files not reached are not known to be gone: nothing is removed.
            std::lock_guard l(lock);
            walking = false;
        } catch (...) {
            std::lock_guard l(lock);
            walkFailure = std::current_exception();
            stop = true;
            walking = false;
        }
        queued.notify_all();
        walkOver.store(true);
        wake();
    });
    auto joinAll = [&] {
        {
            std::lock_guard l(lock);
            stop = true;
        }
        queued.notify_all();
        walker.join();
        for (std::thread& w : workers) w.join();
    };

    bool nothingToAnalyse;
    {
        std::unique_lock l(writerLock);
        ready.wait(l, [&] { return walkOver.load() || anyQueued.load(); });
    }
    {
        std::lock_guard l(lock);
        nothingToAnalyse = work.empty() && !walking && !walkFailure;
    }
    if (nothingToAnalyse) {
        walker.join();
        report.removed = removed;
        if (!report.removed.empty()) merge(m_index.Apply({}, report.removed));
        report.cancelled = m_cancelled.load();
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return report;
    }

    size_t done = 0;
    bool removalsTaken = false;
    Clock::time_point lastProgress{};
    std::vector<FileAnalysis> taken;
    std::vector<size_t> fromLane(laneCount);
    try {
        for (bool more = true; more;) {
            {
                std::unique_lock l(writerLock);
                writerWaiting.store(true);
                ready.wait_for(l, std::chrono::milliseconds(200),
                               [&] { return finished.load() >= batch.load() || (walkOver.load() && workersLeft.load() == 0); });
                writerWaiting.store(false);
            }
            std::vector<std::string> gone;
            bool walked;
            size_t total;
            {
                std::lock_guard l(lock);
                if (walkFailure) std::rethrow_exception(walkFailure);
                walked = !walking;
                total = work.size();
                if (walked && !removalsTaken) {
                    gone = removed;
                    removalsTaken = true;
                }
            }
            // Every worker has handed over all it made once none is left.
            more = !walked || workersLeft.load() > 0;
            // While the walk goes on only full batches are written: a
            // refresh of a few files stays one transaction, as it was.
            taken.clear();
            if (walked || finished.load() >= batch.load()) {
                for (size_t i = 0; i < laneCount; ++i) {
                    std::lock_guard l(lanes[i].lock);
                    std::vector<FileAnalysis>& from = lanes[i].finished;
                    fromLane[i] = from.size();
                    std::move(from.begin(), from.end(), std::back_inserter(taken));
                    from.clear();
                }
                finished.fetch_sub(taken.size());
                // As the work runs out batches shrink, so that little is
                // left to write once the last file is analysed. Before,
                // they stay moderate: a writer that waits for large ones
                // sits idle meanwhile, and what the others analyse while it
                // writes one is what it still has to write once they are
                // done (with 2,048, 7 to 27 ms of a refresh of 10,000 files
                // on 15 threads, every other core idle). A writer that
                // falls behind still takes all there is, so its batches
                // grow as it needs.
                const size_t unwritten = total - std::min(total, done + taken.size());
                batch.store(walked ? std::clamp<size_t>(unwritten / 4, 16, 512) : 512);
            }
            if (!taken.empty() || !gone.empty()) {
                merge(m_index.Apply(taken, gone));
                done += taken.size();
                // Kept sorted batch by batch, so that the end has only the
                // last one to merge.
                const auto from = static_cast<ptrdiff_t>(report.analysed.size());
                for (const FileAnalysis& a : taken) report.analysed.push_back(a.relative);
                std::sort(report.analysed.begin() + from, report.analysed.end());
                std::inplace_merge(report.analysed.begin(), report.analysed.begin() + from, report.analysed.end());
            }
            if (more && !taken.empty()) {
                auto at = taken.begin();
                for (size_t i = 0; i < laneCount; ++i) {
                    if (fromLane[i] == 0) continue;
                    std::lock_guard l(lanes[i].lock);
                    std::move(at, at + static_cast<ptrdiff_t>(fromLane[i]), std::back_inserter(lanes[i].written));
                    at += static_cast<ptrdiff_t>(fromLane[i]);
                }
            }
            // Progress once the walk has counted what there is to do.
            const Clock::time_point now = Clock::now();
            if (walked && m_options.progress && (now - lastProgress > std::chrono::milliseconds(250) || !more)) {
                lastProgress = now;
                AnalysisProgress p;
                p.done = done;
                p.total = total;
                const double elapsed = std::chrono::duration<double>(now - start).count();
                if (done > 0 && elapsed > 0) {
                    p.filesPerSecond = done / elapsed;
                    p.secondsLeft = (total - done) / p.filesPerSecond;
                }
                m_options.progress(p);
            }
        }
    } catch (...) {
        joinAll();
        throw;
    }
    walker.join();
    report.removed = removed;
    for (std::thread& w : workers) w.join();
    report.cancelled = m_cancelled.load();
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

// Follows the folder with inotify and walks it again once it has been quiet
// for the settle time after a change (at the latest two seconds after the
// first, for a folder that never rests).
class MusicLibrary::Watcher {
public:
    // The first watches are set before the thread starts, so m_folders needs no lock. No walk is
    // made at the start: Run waits for the first event, so what changed before the watches were
    // set is left to a Refresh by the caller.
    Watcher(MusicLibrary& library, ChangeListener listener) : m_library(library), m_listener(std::move(listener)) {
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_inotify < 0 || m_wake < 0) {
            // Read before Close, which may change errno. Close is called by hand because the
            // destructor does not run when the constructor throws.
            const std::string why = std::strerror(errno);
            Close();
            throw std::runtime_error("cannot watch " + library.root().string() + ": " + why);
        }
        WatchTree("");
        m_thread = std::thread([this] { Run(); });
    }

    ~Watcher() {
        // Wakes the thread out of poll. The descriptors are closed only after the join, as the
        // thread uses them until then; a Refresh in progress is waited for.
        const uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write; nothing else can fail here.
        }
        m_thread.join();
        Close();
    }

private:
    // IN_CREATE matters for new folders, IN_ATTRIB for a file whose time is set without a write,
    // and IN_ONLYDIR refuses a path that is not a folder.
    static constexpr uint32_t kMask =
        IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    void Close() {
        if (m_inotify >= 0) close(m_inotify);
        if (m_wake >= 0) close(m_wake);
        m_inotify = m_wake = -1;
    }

    // Adding a watch for a folder that already has one returns the same descriptor, so a folder
    // moved within the tree gets its new path here. A folder that cannot be watched is left out
    // without an error.
    void WatchOne(const std::string& relative) {
        const fs::path path = relative.empty() ? m_library.root() : m_library.root() / relative;
        const int wd = inotify_add_watch(m_inotify, path.c_str(), kMask);
        if (wd >= 0) m_folders[wd] = relative;
    }

    // The folder and every folder below it. Watches come before the walk of
    // the files, so a file made meanwhile is seen by the one or the other.
    void WatchTree(const std::string& relative) {
        WatchOne(relative);
        std::vector<std::string> folders;
        const fs::path path = relative.empty() ? m_library.root() : m_library.root() / relative;
        // Depth as Walk counts it: the root is 0, "a" is 1 and "a/b" is 2. At maxDepth Walk would
        // enter nothing below, so it is not called.
        const int depth = relative.empty() ? 0 : static_cast<int>(std::count(relative.begin(), relative.end(), '/')) + 1;
        if (depth >= m_library.m_options.maxDepth) return;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) Walk(fd, relative, depth, m_library.m_options.maxDepth, nullptr, &folders);
        for (const std::string& f : folders) WatchOne(f);
    }

    // True when an event may change what the library holds.
    bool Take(const inotify_event& e) {
        // The queue was full and events were lost; only a whole walk can make up for them.
        if (e.mask & IN_Q_OVERFLOW) return true;
        // The kernel has dropped this watch, as it does when the folder is deleted. When the
        // root's entry goes this way, Run finds rootLost.
        if (e.mask & IN_IGNORED) {
            m_folders.erase(e.wd);
            return false;
        }
        auto it = m_folders.find(e.wd);
        if (it == m_folders.end()) return false;
        if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return true;
        const std::string name = e.len ? e.name : "";
        if (name.empty() || Hidden(name.c_str())) return false;
        if (e.mask & IN_ISDIR) {
            // A new folder gets its watches at once, together with the folders already inside it,
            // since their creation may have gone unseen.
            if (e.mask & (IN_CREATE | IN_MOVED_TO)) WatchTree(it->second.empty() ? name : it->second + "/" + name);
            return (e.mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0;
        }
        // A file still being written is taken when it is closed.
        if ((e.mask & IN_CREATE) && !(e.mask & IN_CLOSE_WRITE)) return false;
        // Deleting, moving or touching a file counts like writing it, provided that its extension
        // is accepted.
        return host::FileCatalog::HasAcceptedExtension(name);
    }

    // Waits, collects events and walks, until the destructor writes to m_wake or poll fails for a
    // reason other than a signal.
    void Run() {
        bool pending = false;
        Clock::time_point firstChange{};
        Clock::time_point lastChange{};
        // Aligned because the events are read in place. Each is followed by a name of len bytes,
        // so the step from one to the next varies.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            // A root folder removed, or moved away, is looked for again each
            // second: made anew, it is watched and walked.
            const bool rootLost = std::none_of(m_folders.begin(), m_folders.end(), [](const auto& f) { return f.second.empty(); });
            if (rootLost) {
                std::error_code ec;
                if (fs::is_directory(m_library.root(), ec)) {
                    WatchTree("");
                    lastChange = Clock::now();
                    if (!pending) firstChange = lastChange;
                    pending = true;
                }
            }
            int timeout = rootLost ? 1000 : -1;
            if (pending) {
                // With a settle time of 500 ms and a change every 300 ms the first term keeps
                // moving on, and the second lets the walk fall due 2 s after the first change.
                const Clock::time_point due = std::min(lastChange + m_library.m_options.settle, firstChange + std::chrono::seconds(2));
                // Kept at 0 or above, because poll takes a negative timeout as waiting without
                // end.
                timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()));
            }
            pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int n = poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (n > 0 && (fds[0].revents & POLLIN)) {
                for (;;) {
                    // The descriptor does not block, so read fails once the queue is empty and the
                    // loop ends.
                    const ssize_t got = read(m_inotify, buffer, sizeof buffer);
                    if (got <= 0) break;
                    for (ssize_t at = 0; at < got;) {
                        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                        if (Take(*e)) {
                            lastChange = Clock::now();
                            if (!pending) firstChange = lastChange;
                            pending = true;
                        }
                        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    }
                }
                continue;
            }
            if (!pending) continue;
            const Clock::time_point now = Clock::now();
            // poll may return early, through a signal or the part of a millisecond cut off above,
            // so the time is checked again.
            if (now < lastChange + m_library.m_options.settle && now < firstChange + std::chrono::seconds(2)) continue;
            // Cleared before the walk: events that arrive during it wait in the inotify queue and
            // start a new round.
            pending = false;
            try {
                const RefreshReport report = m_library.Refresh();
                // The listener runs on this thread, so it must not call StartWatching or
                // StopWatching, which would have the thread join itself.
                if (!report.changes.empty() && m_listener) m_listener(report.changes);
            } catch (const std::exception& e) {
                // The next change tries again; the index keeps what it had.
                std::fprintf(stderr, "kvohost: library: %s\n", e.what());
            }
        }
    }

    MusicLibrary& m_library;
    ChangeListener m_listener;
    int m_inotify = -1;
    int m_wake = -1;
    std::map<int, std::string> m_folders;  // watch descriptor -> relative path; the watcher thread's own after start
    std::thread m_thread;
};

// The old watcher is ended first, so there is at most one. If the new one cannot be set up, the
// exception leaves the library unwatched.
void MusicLibrary::StartWatching(ChangeListener listener) {
    StopWatching();
    m_watcher = std::make_unique<Watcher>(*this, std::move(listener));
}

// Returns once the watcher's thread has ended, and does nothing when there is no watcher.
void MusicLibrary::StopWatching() { m_watcher.reset(); }

}  // namespace kvo::library
