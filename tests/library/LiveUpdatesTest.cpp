// The watcher: files added, rewritten, renamed and removed while the library
// is served, and new folders, reach the index and are announced.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "FileCatalog.h"
#include "LibraryFiles.h"
#include "MusicLibrary.h"

namespace kvo::test {
namespace {

namespace fs = std::filesystem;
using namespace library;

// The relative path given here is also what FileCatalog::IdFor is later asked about, so it must be
// relative to the music root and include any subfolders, as in "deep/d.mp3".
TrackSpec Titled(std::string relative, std::string title, std::string album = "Live") {
    TrackSpec s;
    s.relative = std::move(relative);
    s.tags.title = std::move(title);
    s.tags.artist = "Band";
    s.tags.album = std::move(album);
    return s;
}

// Collects what the watcher announces and lets the test sleep until the index has caught up. The
// lock covers the list, since Take may be called from a thread other than the test's.
class Announcements {
public:
    void Take(const ChangeSet& c) {
        std::lock_guard l(m_lock);
        m_sets.push_back(c);
        m_changed.notify_all();
    }
    // Waits (bounded) until the index satisfies done; every change set seen meanwhile is kept.
    template <class Done>
    bool WaitFor(Done done) {
        // The condition is tested before any sleeping, so a state already reached returns at once.
        // After that it is tested again when Take signals, on a spurious wakeup and at the 30
        // second limit. It runs with m_lock held, so done must not call sets() or Take(), which
        // would lock the same mutex again.
        std::unique_lock l(m_lock);
        return m_changed.wait_for(l, std::chrono::seconds(30), [&] { return done(); });
    }
    std::vector<ChangeSet> sets() {
        // Returns a copy, so the caller can walk the sets without holding the lock.
        std::lock_guard l(m_lock);
        return m_sets;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ChangeSet> m_sets;
};

std::vector<std::string> AllTitles(LibraryIndex& index) {
    std::vector<std::string> out;
    // Sorted by ascending title, so expected lists must be written in title order, not in the
    // order the files were made.
    for (const TrackRecord& t : index.Tracks({ContainerKind::AllTracks, 0}, {}, "+dc:title").items) out.push_back(t.tags.title);
    return out;
}

TEST(LiveUpdates, ChangesWhileServedReachTheIndexAndAreAnnounced) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    WriteTrack(music, Titled("a.mp3", "Alpha"));
    LibraryOptions options;
    options.settle = std::chrono::milliseconds(100);
    MusicLibrary library(music, state.path(), LibraryServer::Get().client(), options);
    library.Refresh();
    Announcements heard;
    // The callback refers to heard, which is declared after library and so destroyed before it;
    // watching has to be stopped before the test ends.
    library.StartWatching([&](const ChangeSet& c) { heard.Take(c); });
    LibraryIndex& index = library.index();
    using Titles = std::vector<std::string>;
    // Both ids are read after the first refresh and before any step, so only changes made by the
    // steps count against them.
    const uint32_t before = index.SystemUpdateId();
    const uint32_t allBefore = index.ContainerUpdateId({ContainerKind::AllTracks, 0});

    struct Step {
        const char* what;
        std::function<void()> act;
        Titles expected;
    };
    // The steps build on each other: each expected list is the whole library after that step and
    // all those before it, so reordering them means rewriting the lists.
    const std::vector<Step> steps = {
        {"added", [&] { WriteTrack(music, Titled("b.mp3", "Bravo")); }, {"Alpha", "Bravo"}},
        {"rewritten",
         [&] {
             WriteTags(music / "a.mp3", Titled("a.mp3", "Apex"));
         },
         {"Apex", "Bravo"}},
        {"renamed", [&] { fs::rename(music / "b.mp3", music / "c.mp3"); }, {"Apex", "Bravo"}},
        {"new folder",
         [&] {
             // The folder is filled outside the watched tree and moved in with one rename, so
             // deep/d.mp3 is already inside when the folder appears and has to be found by looking
             // into it.
             const fs::path outside = files.path() / "incoming";
             WriteTrack(outside, Titled("deep/d.mp3", "Delta", "Other"));
             fs::rename(outside, music / "incoming");
         },
         {"Apex", "Bravo", "Delta"}},
        {"file in a new subfolder", [&] { WriteTrack(music, Titled("new/sub/e.mp3", "Echo")); }, {"Apex", "Bravo", "Delta", "Echo"}},
        {"removed", [&] { fs::remove(music / "a.mp3"); }, {"Bravo", "Delta", "Echo"}},
        {"folder removed", [&] { fs::remove_all(music / "incoming"); }, {"Bravo", "Echo"}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_TRUE(heard.WaitFor([&] { return AllTitles(index) == step.expected; }))
            << step.what << ": the index still has " << testing::PrintToString(AllTitles(index));
    }
    // The rename step leaves the titles unchanged, so its wait can be satisfied at once. These
    // lookups show the move itself: the id follows the path, so c.mp3 is found and b.mp3 is not.
    EXPECT_EQ(index.TrackByFileId(host::FileCatalog::IdFor("c.mp3"))->tags.title, "Bravo");
    EXPECT_FALSE(index.TrackByFileId(host::FileCatalog::IdFor("b.mp3")).has_value());
    library.StopWatching();

    const std::vector<ChangeSet> sets = heard.sets();
    ASSERT_FALSE(sets.empty());
    // Ids must rise strictly from the starting value, though gaps are allowed: from 5, sets
    // numbered 6 and 8 pass, while 6 and 6 fail.
    uint32_t last = before;
    for (const ChangeSet& c : sets) {
        EXPECT_GT(c.systemUpdateId, last);
        last = c.systemUpdateId;
        EXPECT_FALSE(c.containers.empty());
    }
    // Equality means the index made no further change after the last one announced.
    EXPECT_EQ(index.SystemUpdateId(), last);
    EXPECT_GT(index.ContainerUpdateId({ContainerKind::AllTracks, 0}), allBefore);
    // The folder of the removed one moved with the last change to it.
    EXPECT_EQ(index.FolderChildren(index.RootFolderId(), {}).total, 2);  // new/, c.mp3
}

// Watched from before the refresh, a file made while the refresh runs,
// after its folder was walked, comes in with the next refresh.
TEST(LiveUpdates, AWatchStartedBeforeTheRefreshMissesNothingMadeWhileItRuns) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    for (int i = 0; i < 12; ++i) WriteTrack(music, Titled("t" + std::to_string(i) + ".mp3", "Track " + std::to_string(i)));
    // Progress can be reported many times, but the late file must be written only once.
    std::once_flag made;
    LibraryOptions options;
    options.settle = std::chrono::milliseconds(100);
    options.threads = 1;
    options.progress = [&](const AnalysisProgress& p) {
        // Waits for the first finished track, so the write falls in the analysis and not before
        // it.
        if (p.done > 0) std::call_once(made, [&] { WriteTrack(music, Titled("late.mp3", "Late")); });
    };
    MusicLibrary library(music, state.path(), LibraryServer::Get().client(), options);
    Announcements heard;
    library.StartWatching([&](const ChangeSet& c) { heard.Take(c); });
    library.Refresh();
    LibraryIndex& index = library.index();
    auto hasLate = [&] { return index.TrackByFileId(host::FileCatalog::IdFor("late.mp3")).has_value(); };
    EXPECT_TRUE(heard.WaitFor(hasLate)) << testing::PrintToString(AllTitles(index));
    // The 12 initial tracks plus the late one; another total would mean a track lost or entered
    // twice.
    EXPECT_EQ(index.TrackCount(), 13);
    library.StopWatching();
}

TEST(LiveUpdates, StopsCleanlyWhileIdleAndCanStartAgain) {
    TempDir files;
    TempDir state;
    WriteTrack(files.path(), Titled("a.mp3", "Alpha"));
    MusicLibrary library(files.path(), state.path(), LibraryServer::Get().client());
    library.Refresh();
    // Counted after the refresh, so descriptors the library already holds are part of the
    // baseline.
    const int fds = CountOpenFds();
    // Repeating makes a leak add up: one descriptor left open per round would end at fds + 3.
    for (int i = 0; i < 3; ++i) {
        library.StartWatching({});
        library.StopWatching();
    }
    EXPECT_EQ(CountOpenFds(), fds);
}

}  // namespace
}  // namespace kvo::test
