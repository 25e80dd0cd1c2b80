// A generated library analysed through the server's real classes: the views
// and Search give the right items in the right order, a warm start opens no
// audio file, and a damaged, foreign or half-written index is recovered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "FileCatalog.h"
#include "LibraryFiles.h"
#include "MusicLibrary.h"

namespace kvo::test {
namespace {

namespace fs = std::filesystem;
using namespace library;

// Disc comes before track in the arguments, as in the listings' order. What is not an argument
// keeps the TrackSpec default: no album artist, no cover, a 300 ms tone.
TrackSpec Spec(std::string relative, std::string title, std::string artist, std::string album, int disc, int track,
               std::string genre = "", int year = 0, TagKind kind = TagKind::Id3v2) {
    TrackSpec s;
    s.relative = std::move(relative);
    s.tags.title = std::move(title);
    s.tags.artist = std::move(artist);
    s.tags.album = std::move(album);
    s.tags.disc = disc;
    s.tags.track = track;
    s.tags.genre = std::move(genre);
    s.tags.year = year;
    s.kind = kind;
    return s;
}

// Seven playable tracks and one file the server refuses.
void WriteSmallLibrary(const fs::path& root) {
    // Album "One" is written back to front, so that a listing in disc and track order cannot come
    // from the order of writing. The folder names differ in case: compared as bytes "Zeta"
    // precedes "alpha", compared without case it follows, and the tests expect the first in
    // reports and the second in folder listings.
    WriteTrack(root, Spec("Zeta/Disc2-01.mp3", "Echo", "A", "One", 2, 1, "Jazz", 1970));
    WriteTrack(root, Spec("Zeta/Disc1-02.mp3", "Delta", "A", "One", 1, 2, "Jazz", 1970));
    WriteTrack(root, Spec("Zeta/Disc1-01.mp3", "Charlie", "A", "One", 1, 1, "Jazz", 1970));
    // The only track with a cover. At 300 x 200 it is wider than high, so the thumbnail's two
    // sides differ and a mix-up of them would show.
    TrackSpec bravo = Spec("alpha/b.mp3", "Bravo", "B", "Two", 0, 1, "Rock", 2001);
    bravo.cover = MakePng(300, 200);
    WriteTrack(root, bravo);
    // On a .wav or .rmp file this kind makes WriteTags write RIFF INFO, not ID3v1. The year 1999
    // lies just below the date search's limit of 2000, Bravo's 2001 above it.
    WriteTrack(root, Spec("alpha/a.wav", "Alpha", "B", "Two", 0, 2, "Rock", 1999, TagKind::Id3v1));
    WriteTrack(root, Spec("alpha/deeper/c.rmp", "Able", "A", "Three", 0, 0, "Jazz", 1985, TagKind::Id3v1));
    // Without any tags, this track is expected under the title "loose", its file name without the
    // extension, and in no artist, album or genre.
    WriteTrack(root, Spec("loose.mp3", "", "", "", 0, 0, "", 0, TagKind::None));
    // Only the letter x, so there is no MPEG frame to find. The file counts among the 8 files of a
    // refresh but not among the 7 tracks.
    std::ofstream(root / "broken.mp3", std::ios::binary) << std::string(3000, 'x');
}

// Reduces a page to names that a test can compare in one line. The branch is chosen at compile
// time by the record type; a folder child holds either a folder or a track, and folders get a
// trailing slash so that the two cannot be confused.
template <class T>
std::vector<std::string> Titles(const Paged<T>& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) {
        if constexpr (std::is_same_v<T, TrackRecord>) out.push_back(item.tags.title);
        else if constexpr (std::is_same_v<T, GroupRecord>) out.push_back(item.name);
        else out.push_back(item.folder ? item.folder->name + "/" : item.track->tags.title);
    }
    return out;
}

using Names = std::vector<std::string>;

class LibraryViews : public testing::Test {
protected:
    // Analysing is the slow part, so the library is built once for the suite and the tests only
    // read it. A test that changed the index would alter what the others see. The report kept here
    // is that of the first refresh, on an empty state folder.
    static void SetUpTestSuite() {
        s_files = new TempDir();
        s_state = new TempDir();
        WriteSmallLibrary(s_files->path() / "music");
        s_library = new MusicLibrary(s_files->path() / "music", s_state->path(), LibraryServer::Get().client());
        s_report = new RefreshReport(s_library->Refresh());
    }
    // The library goes before the two folders, because its index lies in one and its music in the
    // other.
    static void TearDownTestSuite() {
        delete s_report;
        delete s_library;
        delete s_state;
        delete s_files;
    }
    LibraryIndex& index() { return s_library->index(); }
    int64_t AlbumId(const std::string& title) {
        for (const GroupRecord& g : index().Albums({}).items)
            if (g.name == title) return g.id;
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        // The failure is recorded and 0 is returned, so the caller runs on and usually fails a
        // second time.
        ADD_FAILURE() << "no album " << title;
        return 0;
    }
    static TempDir* s_files;
    static TempDir* s_state;
    static MusicLibrary* s_library;
    static RefreshReport* s_report;
};
TempDir* LibraryViews::s_files;
TempDir* LibraryViews::s_state;
MusicLibrary* LibraryViews::s_library;
RefreshReport* LibraryViews::s_report;

TEST_F(LibraryViews, ColdStartAnalysesEveryFileOnce) {
    // Eight files but seven tracks: broken.mp3 is analysed and counted as a file, and still gives
    // no track.
    EXPECT_EQ(s_report->files, 8u);
    // Reports list paths in byte order, in which capitals come first, whatever order the worker
    // threads finished in.
    EXPECT_EQ(s_report->analysed,
              (Names{"Zeta/Disc1-01.mp3", "Zeta/Disc1-02.mp3", "Zeta/Disc2-01.mp3", "alpha/a.wav", "alpha/b.mp3", "alpha/deeper/c.rmp",
                     "broken.mp3", "loose.mp3"}));
    EXPECT_TRUE(s_report->removed.empty());
    EXPECT_EQ(index().TrackCount(), 7);
    EXPECT_GT(index().SystemUpdateId(), 0u);
}

TEST_F(LibraryViews, AlbumsArtistsGenresAndTheirTracks) {
    // Groups are listed by name. The untagged track adds no group with an empty name, neither here
    // nor among the artists and genres.
    EXPECT_EQ(Titles(index().Albums({})), (Names{"One", "Three", "Two"}));
    // Disc before track number: Charlie is 1/1, Delta 1/2 and Echo 2/1. By track number alone Echo
    // would come before Delta.
    EXPECT_EQ(Titles(index().Tracks({ContainerKind::Album, AlbumId("One")}, {})), (Names{"Charlie", "Delta", "Echo"}));
    const Paged<GroupRecord> artists = index().Artists({});
    EXPECT_EQ(Titles(artists), (Names{"A", "B"}));
    // An artist's children are albums, "One" and "Three", not the four tracks.
    EXPECT_EQ(artists.items[0].childCount, 2);
    EXPECT_EQ(Titles(index().ArtistAlbums(artists.items[0].id, {})), (Names{"One", "Three"}));
    // Bravo is track 1 and Alpha track 2, so the order is the album's and not that of the titles.
    EXPECT_EQ(Titles(index().Tracks({ContainerKind::Artist, artists.items[1].id}, {})), (Names{"Bravo", "Alpha"}));
    const Paged<GroupRecord> genres = index().Genres({});
    EXPECT_EQ(Titles(genres), (Names{"Jazz", "Rock"}));
    // A genre's children are tracks: Charlie, Delta, Echo and Able.
    EXPECT_EQ(genres.items[0].childCount, 4);
    EXPECT_EQ(Titles(index().Tracks({ContainerKind::Genre, genres.items[1].id}, {}, "-dc:title")), (Names{"Bravo", "Alpha"}));
}

TEST_F(LibraryViews, AllTracksPagedWithTheTotal) {
    // The default order is artist, album, disc, track. The empty artist of "loose" sorts first,
    // then A with "One" and "Three", then B with "Two".
    const Names all = {"loose", "Charlie", "Delta", "Echo", "Able", "Bravo", "Alpha"};
    const Paged<TrackRecord> whole = index().Tracks({ContainerKind::AllTracks, 0}, {});
    EXPECT_EQ(Titles(whole), all);
    // The total counts the whole list, not the page, which the cases below check for each page,
    // even those past the end.
    EXPECT_EQ(whole.total, 7);
    // Pages ending before the list, at its end, beyond it, and starting past it.
    const std::vector<std::pair<Page, Names>> pages = {
        {{2, 3}, {"Delta", "Echo", "Able"}}, {{0, 6}, {"loose", "Charlie", "Delta", "Echo", "Able", "Bravo"}}, {{0, 7}, all}, {{0, 8}, all},
        {{6, 1}, {"Alpha"}},                 {{5, 0}, {"Bravo", "Alpha"}},                                    {{7, 10}, {}},  {{9, 0}, {}},
    };
    // A page is an offset and a count, and a count of 0 means up to the end: {5, 0} gives the last
    // two tracks, {9, 0} none. Each page is read with both field sets, since a listing of keys
    // must page exactly as the full one does.
    for (const auto& [p, titles] : pages)
        for (const auto fields : {LibraryIndex::TrackFields::All, LibraryIndex::TrackFields::Keys}) {
            const Paged<TrackRecord> page = index().Tracks({ContainerKind::AllTracks, 0}, p, {}, fields);
            EXPECT_EQ(page.total, 7) << p.offset << "+" << p.count;
            // Fatal on a wrong size, so the loop below never indexes beyond the titles or the
            // whole list. For an empty page the loop does not run at all.
            ASSERT_EQ(page.items.size(), titles.size()) << p.offset << "+" << p.count;
            for (size_t i = 0; i < titles.size(); ++i) {
                const TrackRecord& listed = whole.items[static_cast<size_t>(p.offset) + i];
                EXPECT_EQ(page.items[i].id, listed.id);
                EXPECT_EQ(page.items[i].fileId, listed.fileId);
                EXPECT_EQ(page.items[i].folderId, listed.folderId);
                // With Keys the ids are filled in and the title stays empty.
                EXPECT_EQ(page.items[i].tags.title, fields == LibraryIndex::TrackFields::All ? titles[i] : "");
            }
        }
}

TEST_F(LibraryViews, FoldersListSubfoldersThenTracks) {
    const int64_t root = index().RootFolderId();
    const Paged<FolderChild> top = index().FolderChildren(root, {});
    // Subfolders come first, by name without regard to case, then the folder's own tracks.
    // broken.mp3 lies here too but is not listed, hence a total of 3.
    EXPECT_EQ(Titles(top), (Names{"alpha/", "Zeta/", "loose"}));
    EXPECT_EQ(top.total, 3);
    EXPECT_EQ(top.items[0].folder->childCount, 3);  // deeper/, a.wav, b.mp3
    // This page starts among the subfolders and ends among the tracks: offset 1 skips "alpha/",
    // and the two entries are the last folder and the first track. The next one starts exactly at
    // the first track.
    EXPECT_EQ(Titles(index().FolderChildren(root, {1, 2})), (Names{"Zeta/", "loose"}));
    EXPECT_EQ(Titles(index().FolderChildren(root, {2, 5})), (Names{"loose"}));
    const int64_t alpha = top.items[0].folder->id;
    // Alpha is in a.wav and Bravo in b.mp3: a folder lists its tracks by file name, where the
    // album lists Bravo first by track number.
    EXPECT_EQ(Titles(index().FolderChildren(alpha, {})), (Names{"deeper/", "Alpha", "Bravo"}));
    EXPECT_EQ(index().Folder(alpha)->relative, "alpha");
}

// An empty sort asks for the default order, the one of the list of all tracks.
struct SearchCase {
    const char* criteria;
    const char* sort;
    Names titles;
};

TEST_F(LibraryViews, SearchGivesTheMatchingTracksInOrder) {
    // The cases pin down the query language. Text is compared without case, so "echo" finds Echo
    // and "HA" finds Charlie and Alpha. "and" binds tighter than "or" unless brackets say
    // otherwise. An unknown property such as upnp:author matches nothing and is no error. In a
    // sort, a key without a sign ascends, and later keys decide between equals: in
    // "dc:date,-dc:title" the three tracks of 1970 come as Echo, Delta, Charlie, and Able of 1985
    // follows.
    const std::vector<SearchCase> cases = {
        {"upnp:class derivedfrom \"object.item.audioItem\"", "", {"loose", "Charlie", "Delta", "Echo", "Able", "Bravo", "Alpha"}},
        {"upnp:class = \"object.item.audioItem.musicTrack\" and dc:title = \"echo\"", "", {"Echo"}},
        {"upnp:class derivedfrom \"object.container\"", "", {}},
        {"dc:title contains \"HA\"", "", {"Charlie", "Alpha"}},
        {"dc:title doesNotContain \"a\"", "", {"loose", "Echo"}},
        {"upnp:artist = \"b\"", "", {"Bravo", "Alpha"}},
        {"upnp:artist = \"A\" and upnp:album = \"One\" or dc:title = \"Alpha\"", "", {"Charlie", "Delta", "Echo", "Alpha"}},
        {"upnp:artist = \"A\" and (upnp:album = \"Three\" or dc:title = \"Echo\")", "", {"Echo", "Able"}},
        {"upnp:genre = \"Rock\"", "-dc:title", {"Bravo", "Alpha"}},
        {"dc:date >= \"2000-01-01\"", "", {"Bravo"}},
        {"upnp:originalTrackNumber > \"1\"", "+upnp:originalTrackNumber,+dc:title", {"Alpha", "Delta"}},
        {"upnp:album exists false", "", {"loose"}},
        {"@refID exists false and upnp:genre startsWith \"ja\"", "dc:date,-dc:title", {"Echo", "Delta", "Charlie", "Able"}},
        {"upnp:author = \"x\"", "", {}},
        {"*", "-upnp:album,upnp:originalTrackNumber,dc:title", {"Bravo", "Alpha", "Able", "Charlie", "Echo", "Delta", "loose"}},
    };
    for (const SearchCase& c : cases) {
        const Paged<TrackRecord> found = index().Search({ContainerKind::Root, 0}, c.criteria, c.sort, {});
        EXPECT_EQ(Titles(found), c.titles) << c.criteria << " sorted " << c.sort;
        EXPECT_EQ(found.total, static_cast<int64_t>(c.titles.size())) << c.criteria;
    }
}

TEST_F(LibraryViews, SearchWithinAContainerAndPaged) {
    // The first child of the root is "alpha", as FoldersListSubfoldersThenTracks checks.
    const int64_t alpha = index().FolderChildren(index().RootFolderId(), {}).items[0].folder->id;
    // A search in a folder reaches into its subfolders: Able lies in alpha/deeper. The order is
    // the default one by artist, not by path.
    EXPECT_EQ(Titles(index().Search({ContainerKind::Folder, alpha}, "*", "", {})), (Names{"Able", "Bravo", "Alpha"}));
    // "Echo" is longer than "E" and therefore greater, so it is left out.
    EXPECT_EQ(Titles(index().Search({ContainerKind::Album, AlbumId("One")}, "dc:title < \"E\"", "", {})), (Names{"Charlie", "Delta"}));
    // Six tracks have an artist. Offset 1 skips Charlie, the page takes the next two, and the
    // total still counts all six matches.
    const Paged<TrackRecord> page = index().Search({ContainerKind::Root, 0}, "upnp:artist exists true", "", {1, 2});
    EXPECT_EQ(Titles(page), (Names{"Delta", "Echo"}));
    EXPECT_EQ(page.total, 6);
}

TEST_F(LibraryViews, MalformedCriteriaAreClearErrors) {
    try {
        // The operator has no value after it. The kind tells a caller which of the two arguments
        // was wrong, the criteria or the sort.
        index().Search({ContainerKind::Root, 0}, "dc:title contains", "", {});
        FAIL();
    } catch (const CriteriaError& e) {
        EXPECT_EQ(e.kind(), CriteriaError::Kind::Search);
    }
    try {
        // In a sort an unknown property is an error, unlike in the criteria, where it merely
        // matches nothing.
        index().Search({ContainerKind::Root, 0}, "*", "+upnp:mood", {});
        FAIL();
    } catch (const CriteriaError& e) {
        EXPECT_EQ(e.kind(), CriteriaError::Kind::Sort);
    }
    // The index still answers after the two errors.
    EXPECT_EQ(index().TrackCount(), 7);
}

TEST_F(LibraryViews, TracksCarryWhatTheServerSaidAndTheirCover) {
    const Paged<TrackRecord> rock = index().Search({ContainerKind::Root, 0}, "dc:title = \"Bravo\"", "", {});
    ASSERT_EQ(rock.items.size(), 1u);
    const TrackRecord& bravo = rock.items[0];
    // The file id follows from the path relative to the root alone, so it can be worked out
    // without the index.
    EXPECT_EQ(bravo.fileId, host::FileCatalog::IdFor("alpha/b.mp3"));
    EXPECT_EQ(bravo.relative, "alpha/b.mp3");
    EXPECT_EQ(bravo.bitrate, 96000);
    const std::vector<ProfileRecord> profiles = index().Profiles(bravo.id);
    // The server offers two profiles for an MP3, in this order: the file as it is and its decoded
    // form. The indexes 0 and 1 below rely on that order.
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].facts.name, "MP3");
    EXPECT_EQ(profiles[1].facts.name, "LPCM");
    // Asks the server directly for the same file and profile. The index must hold the same
    // properties in the same order, since they are compared one by one.
    const std::vector<host::MediaProperty> direct =
        LibraryServer::Get().client().MediaInfo((s_library->root() / "alpha/b.mp3").string(),
                                                LibraryServer::Get().client().ProfilesForFile((s_library->root() / "alpha/b.mp3").string())[0]);
    ASSERT_EQ(profiles[0].info.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
        EXPECT_EQ(profiles[0].info[i].name, direct[i].name);
        EXPECT_EQ(profiles[0].info[i].value, direct[i].value);
        if (direct[i].name == "duration") {
            // Position 6 holds the seconds and position 9 the milliseconds: "00:00:03.250" gives 3
            // * 1000 + 250 = 3250. Hours and minutes can be left out because the tone lasts well
            // under a minute.
            EXPECT_EQ(bravo.durationMs, std::stoi(direct[i].value.substr(6, 2)) * 1000 + std::stoi(direct[i].value.substr(9, 3)));
        }
    }
    // The decoded profile carries the exact length of its stream as its size.
    const auto size = std::find_if(profiles[1].info.begin(), profiles[1].info.end(), [](const host::MediaProperty& p) { return p.name == "size"; });
    ASSERT_NE(size, profiles[1].info.end());
    // Decodes the whole file to count its bytes. The empty loop only drives Read until it reports
    // the end.
    host::TranscodeStream lpcm(LibraryServer::Get().client(), (s_library->root() / "alpha/b.mp3").string(),
                               LibraryServer::Get().client().ProfilesForFile((s_library->root() / "alpha/b.mp3").string())[1]);
    lpcm.Start();
    std::vector<uint8_t> streamed;
    while (lpcm.Read(65536, streamed)) {
    }
    EXPECT_EQ(size->value, std::to_string(streamed.size()));
    // A coverId of 0 stands for no cover.
    ASSERT_NE(bravo.coverId, 0);
    const std::optional<Thumbnail> cover = index().Cover(bravo.coverId);
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(cover->dlnaProfile, "PNG_TN");
    EXPECT_EQ(cover->width, 160);
    // 300 x 200 is scaled to a width of 160, and 200 * 160 / 300 = 106.7 is rounded to 107.
    EXPECT_EQ(cover->height, 107);
    std::optional<GroupRecord> two = index().Group({ContainerKind::Album, AlbumId("Two")});
    ASSERT_TRUE(two.has_value());
    // The album shows the cover of a track in it. Alpha, its other track, has none.
    EXPECT_EQ(two->coverId, bravo.coverId);
    EXPECT_EQ(two->childCount, 2);
    EXPECT_FALSE(index().Cover(bravo.coverId + 1000).has_value());
    EXPECT_EQ(index().TrackByFileId(bravo.fileId)->id, bravo.id);
    // The refused file has an id like any path, but looking it up gives no track.
    EXPECT_FALSE(index().TrackByFileId(host::FileCatalog::IdFor("broken.mp3")).has_value());
}

// Many tracks' profiles are read in one go, by the range of their ids or id
// by id as they lie: either way each is what it is read alone, in the list's
// order, a track listed twice twice and one that is not there with none.
TEST_F(LibraryViews, ProfilesOfManyTracksAreEachTracksOwnInTheListsOrder) {
    std::vector<int64_t> all;
    for (const TrackRecord& t : index().Tracks({ContainerKind::AllTracks, 0}, {}).items) all.push_back(t.id);
    ASSERT_GE(all.size(), 3u);
    // Beyond the largest id, so no track can have it.
    const int64_t absent = *std::max_element(all.begin(), all.end()) + 1000;
    std::vector<int64_t> reversed(all.rbegin(), all.rend());
    // Forwards, backwards, with a repeated and an absent id in the middle, absent only, a single
    // one, and none at all.
    const std::vector<std::vector<int64_t>> lists = {
        all, reversed, {all.back(), absent, all.front(), all.back()}, {absent}, {all[1]}, {},
    };
    // Compares the number of properties before the properties themselves, so the loop never reads
    // past the end of b.
    auto same = [](const ProfileRecord& a, const ProfileRecord& b) {
        if (a.facts.name != b.facts.name || a.facts.mediaType != b.facts.mediaType || a.facts.converted != b.facts.converted ||
            a.facts.timeSeekable != b.facts.timeSeekable || a.facts.byteSeekable != b.facts.byteSeekable || a.infoError != b.infoError ||
            a.info.size() != b.info.size())
            return false;
        for (size_t i = 0; i < a.info.size(); ++i)
            if (a.info[i].name != b.info[i].name || a.info[i].value != b.info[i].value) return false;
        return true;
    };
    for (const std::vector<int64_t>& ids : lists) {
        const std::vector<std::vector<ProfileRecord>> many = index().Profiles(ids);
        // One entry for each id asked for, also for an absent one, so that position i of the
        // answer always belongs to ids[i].
        ASSERT_EQ(many.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::vector<ProfileRecord> one = index().Profiles(ids[i]);
            // Having no profiles marks the absent id alone: a listed track has at least one.
            EXPECT_EQ(one.empty(), ids[i] == absent) << ids[i];
            ASSERT_EQ(many[i].size(), one.size()) << "track " << ids[i] << " at " << i;
            for (size_t p = 0; p < one.size(); ++p) EXPECT_TRUE(same(many[i][p], one[p])) << "track " << ids[i] << " profile " << p;
        }
    }
}

TEST(Progress, TheLineSaysDoneRateAndTimeLeft) {
    // The four values are files done, files in all, files per second and seconds left. With a rate
    // of 0 and -1 seconds left neither is known, and the line leaves both out instead of printing
    // them.
    EXPECT_EQ(RenderProgress({0, 10000, 0, -1}), "analysing 0/10000 files");
    // Rate and time are printed as whole numbers: 850.4 becomes 850 and 10.35 becomes 10.
    EXPECT_EQ(RenderProgress({1200, 10000, 850.4, 10.35}), "analysing 1200/10000 files, 850 files/s, 10 s left");
}

TEST(ContainerNames, RoundTripAndRefuseOthers) {
    for (const ContainerRef& c : {ContainerRef{ContainerKind::Root, 0}, ContainerRef{ContainerKind::Folder, 12}, ContainerRef{ContainerKind::Album, 3},
                                  ContainerRef{ContainerKind::Genres, 0}, ContainerRef{ContainerKind::AllTracks, 0}})
        EXPECT_EQ(ParseContainerName(ContainerName(c)), c) << ContainerName(c);
    // Names are read strictly, so that a container has exactly one: an id is required where the
    // kind has one and refused where it has none, and 0, a leading zero, a sign or trailing
    // characters are not accepted.
    for (const char* bad : {"", "folder", "folder/", "folder/0", "folder/012", "folder/1x", "albums/2", "nothing", "artist/-1"})
        EXPECT_FALSE(ParseContainerName(bad).has_value()) << bad;
}

// The opens of files below a folder while it lives, as inotify reports them.
class OpenCounter {
public:
    // A watch covers one folder and not those below it, so each existing subfolder gets its own; a
    // folder created later would go unseen. IN_NONBLOCK lets FileOpens drain the events and return
    // instead of waiting for the next one.
    explicit OpenCounter(const fs::path& root) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(m_fd, root.c_str(), IN_OPEN);
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_directory()) inotify_add_watch(m_fd, e.path().c_str(), IN_OPEN);
    }
    ~OpenCounter() { close(m_fd); }
    // Opens of files (not folders) so far.
    int FileOpens() {
        // Aligned because the events are read in place through a pointer to the struct.
        alignas(inotify_event) char buffer[8192];
        // A read may return several events, and fails once none are waiting, which ends the loop.
        // The count is kept between calls, so FileOpens gives the opens since the object was made.
        for (ssize_t got; (got = read(m_fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // Walking a folder opens it as well; those events carry IN_ISDIR and do not count.
                if (!(e->mask & IN_ISDIR)) ++m_opens;
                // An event is followed by the name of its file, len bytes with the padding, so the
                // events have no fixed size.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        return m_opens;
    }

private:
    int m_fd;
    int m_opens = 0;
};

TEST(LibraryRestart, AWarmStartOpensNoAudioFileAndTakesChanges) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    WriteSmallLibrary(music);
    const host::ServerClient& server = LibraryServer::Get().client();
    uint32_t systemId = 0;
    {
        std::vector<AnalysisProgress> progress;
        LibraryOptions options;
        options.threads = 3;
        // Appends without a lock, although three threads analyse, so the test depends on progress
        // being reported by one call at a time.
        options.progress = [&](const AnalysisProgress& p) { progress.push_back(p); };
        MusicLibrary cold(music, state.path(), server, options);
        EXPECT_EQ(cold.Refresh().analysed.size(), 8u);
        // Kept outside the block, which closes the cold library before the warm one opens the same
        // state folder.
        systemId = cold.index().SystemUpdateId();
        ASSERT_FALSE(progress.empty());
        // Progress may repeat a number but never goes back.
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].done, progress[i - 1].done);
        EXPECT_EQ(progress.back().done, 8u);
        EXPECT_EQ(progress.back().total, 8u);
        EXPECT_GT(progress.back().filesPerSecond, 0);
        EXPECT_EQ(progress.back().secondsLeft, 0);
    }
    // Created only now, so that the opens made while writing the files and during the cold start
    // are not counted.
    OpenCounter opens(music);
    {
        MusicLibrary warm(music, state.path(), server);
        const RefreshReport report = warm.Refresh();
        EXPECT_EQ(report.files, 8u);
        // The files' stamps match those in the index, so nothing is analysed. Zero opens below
        // shows that this was decided without looking into a file.
        EXPECT_TRUE(report.analysed.empty());
        EXPECT_TRUE(report.changes.empty());
        EXPECT_EQ(opens.FileOpens(), 0);
        // A refresh that changes nothing leaves the update id alone, so clients that watch it see
        // no change.
        EXPECT_EQ(warm.index().SystemUpdateId(), systemId);
        EXPECT_EQ(warm.index().TrackCount(), 7);
        EXPECT_FALSE(warm.index().setAside().has_value());
    }
    // Retagged (a new time), removed, added.
    TrackSpec retagged = Spec("loose.mp3", "Found", "C", "Four", 0, 1);
    WriteTags(music / "loose.mp3", retagged);
    // Moves the time well away from the stored one. Writing the tags alone might leave a time that
    // a file system with coarse times cannot tell from the old one.
    fs::last_write_time(music / "loose.mp3", fs::last_write_time(music / "loose.mp3") + std::chrono::seconds(5));
    fs::remove(music / "Zeta/Disc2-01.mp3");
    WriteTrack(music, Spec("Zeta/Disc2-02.mp3", "Foxtrot", "A", "One", 2, 2));
    MusicLibrary again(music, state.path(), server);
    const RefreshReport report = again.Refresh();
    EXPECT_EQ(report.analysed, (Names{"Zeta/Disc2-02.mp3", "loose.mp3"}));
    EXPECT_EQ(report.removed, (Names{"Zeta/Disc2-01.mp3"}));
    // Shows that the counter does see opens here, so the zero after the warm start means
    // something. Retagging loose.mp3 is among the opens counted.
    EXPECT_EQ(opens.FileOpens() > 0, true);
    // One removal, one addition and one retagged file together raise the id by one step, not
    // three.
    EXPECT_EQ(report.changes.systemUpdateId, systemId + 1);
    EXPECT_EQ(again.index().SystemUpdateId(), systemId + 1);
    // The retagged track moves from the front, where its empty artist put it, to the end under
    // artist C. Foxtrot, 2/2, takes the place of Echo, 2/1.
    EXPECT_EQ(Titles(again.index().Tracks({ContainerKind::AllTracks, 0}, {})), (Names{"Charlie", "Delta", "Foxtrot", "Able", "Bravo", "Alpha", "Found"}));
    bool albumsMoved = false;
    for (const ContainerUpdate& u : report.changes.containers) {
        // A changed container gets the new system update id as its own, so the two can be
        // compared.
        EXPECT_EQ(u.updateId, systemId + 1);
        albumsMoved = albumsMoved || u.container.kind == ContainerKind::Albums;
    }
    EXPECT_TRUE(albumsMoved);  // album "Four" is new
    EXPECT_EQ(again.index().ContainerUpdateId({ContainerKind::AllTracks, 0}), systemId + 1);
}

// A file the index did not know is found without a stat; its analysis
// stamps it from the file it opens, and a warm start compares with that.
TEST(LibraryRestart, AFileFoundWithoutAStampIsStampedAsItIsOpened) {
    TempDir files;
    const fs::path music = files.path() / "music";
    const fs::path track = WriteTrack(music, Spec("a.mp3", "Able", "A", "One", 1, 1));
    // The link leads to a good track, so a refusal below can only be due to its being a link.
    fs::create_symlink(track, music / "link.mp3");
    const host::ServerClient& server = LibraryServer::Get().client();
    struct stat st {};
    ASSERT_EQ(stat(track.c_str(), &st), 0);
    // A stamp is the size and the modification time in nanoseconds: 5 s and 7 ns become
    // 5000000007.
    const FileStamp onDisk{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};

    // With no stamp from the walk, the analysis takes it from the file, and it must equal what
    // stat says.
    const FileAnalysis found = AnalyseFile(server, music, "a.mp3", std::nullopt);
    EXPECT_EQ(found.stamp, onDisk);
    EXPECT_EQ(found.tags.title, "Able");
    EXPECT_TRUE(found.error.empty()) << found.error;
    // As given, when the walk had one.
    EXPECT_EQ(AnalyseFile(server, music, "a.mp3", FileStamp{7, 9}).stamp, (FileStamp{7, 9}));
    // Gone, or a link (never followed): a stamp no file has, so that the
    // next refresh looks again.
    for (const char* name : {"gone.mp3", "link.mp3"}) {
        const FileAnalysis a = AnalyseFile(server, music, name, std::nullopt);
        // A real size is never negative, so this stamp differs from that of any file that may
        // later stand at the path.
        EXPECT_LT(a.stamp.size, 0) << name;
        EXPECT_NE(a.stamp, onDisk) << name;
    }
}

// The database replaced by something else before a start.
struct DamageCase {
    const char* name;
    // Gets the path of the closed database file and changes it in place.
    void (*damage)(const fs::path& db);
};

// Leaves the first 100 bytes, the length of SQLite's file header, and overwrites the next 20000.
// The file still passes for a database at its start, so the damage has to be found further in.
// Opening for both in and out keeps the rest of the content.
void Garble(const fs::path& db) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    const std::string noise(20000, '\x5a');
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// The header is intact but speaks of more pages than the file still has.
void Truncate(const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }

void NotADatabase(const fs::path& db) { std::ofstream(db, std::ios::binary | std::ios::trunc) << "these are my notes, not an index\n"; }

// A sound SQLite database with somebody else's table. The old file is removed first, since opening
// it would only add the table to the index.
void ForeignDatabase(const fs::path& db) {
    fs::remove(db);
    sqlite3* other = nullptr;
    sqlite3_open(db.c_str(), &other);
    sqlite3_exec(other, "CREATE TABLE people(name TEXT); INSERT INTO people VALUES('x')", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

// Changes the version number and nothing else, so only that number can be the reason for setting
// the file aside.
void NewerSchema(const fs::path& db) {
    sqlite3* same = nullptr;
    sqlite3_open(db.c_str(), &same);
    sqlite3_exec(same, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(same);
}

// Enough files for several batches while the walk may still be going on:
// the removals of the same refresh still reach the index, and every file is
// in it once.
TEST(LibraryRestart, ARefreshOfManyFilesTakesItsRemovalsToo) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    // Eight albums of 50 tracks. The first four are written now and the other four after the first
    // refresh.
    std::vector<TrackSpec> specs = AlbumLibrary(400, 50, true);
    for (size_t i = 0; i < 200; ++i) WriteTrack(music, specs[i]);
    const host::ServerClient& server = LibraryServer::Get().client();
    LibraryOptions options;
    options.threads = 6;
    MusicLibrary library(music, state.path(), server, options);
    ASSERT_EQ(library.Refresh().analysed.size(), 200u);
    const uint32_t before = library.index().SystemUpdateId();

    Names removed;
    // Takes out tracks 0, 40, 80, 120 and 160, which leaves 195; with the 200 new ones that makes
    // the 395 files expected below.
    for (size_t i = 0; i < 200; i += 40) {
        fs::remove(music / specs[i].relative);
        removed.push_back(specs[i].relative);
    }
    // Reports come in path order, so the expected lists are sorted the same way.
    std::sort(removed.begin(), removed.end());
    Names added;
    for (size_t i = 200; i < 400; ++i) {
        WriteTrack(music, specs[i]);
        added.push_back(specs[i].relative);
    }
    std::sort(added.begin(), added.end());
    std::vector<AnalysisProgress> progress;
    options.progress = [&](const AnalysisProgress& p) { progress.push_back(p); };
    // The first library is still open on the same state folder while this one refreshes.
    MusicLibrary again(music, state.path(), server, options);
    const RefreshReport report = again.Refresh();
    EXPECT_EQ(report.files, 395u);
    EXPECT_EQ(report.analysed, added);
    EXPECT_EQ(report.removed, removed);
    EXPECT_EQ(again.index().TrackCount(), 395);
    Names indexed;
    for (const TrackRecord& t : again.index().Tracks({ContainerKind::AllTracks, 0}, {}).items) indexed.push_back(t.relative);
    std::sort(indexed.begin(), indexed.end());
    // In a sorted list equal paths stand side by side, so finding no such pair means that no file
    // was indexed twice.
    EXPECT_EQ(std::adjacent_find(indexed.begin(), indexed.end()), indexed.end());
    for (const std::string& r : removed) EXPECT_FALSE(std::binary_search(indexed.begin(), indexed.end(), r)) << r;
    for (const std::string& r : added) EXPECT_TRUE(std::binary_search(indexed.begin(), indexed.end(), r)) << r;
    // Only greater, not exactly one more as in the small library: the changes may be committed in
    // more than one batch.
    EXPECT_GT(report.changes.systemUpdateId, before);
    EXPECT_EQ(again.index().SystemUpdateId(), report.changes.systemUpdateId);
    ASSERT_FALSE(progress.empty());
    // The total covers the files to analyse, the 200 new ones, and not the 195 that are already
    // known.
    for (const AnalysisProgress& p : progress) EXPECT_EQ(p.total, 200u);
    EXPECT_EQ(progress.back().done, 200u);
}

// An album's tracks are analysed side by side and meet its cover together:
// one worker scales it while the others go on, and every track ends up with
// its album's thumbnail, each album with its own.
TEST(LibraryRestart, EveryTrackOfAlbumsAnalysedSideBySideGetsItsAlbumsCover) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    constexpr size_t kAlbums = 4, kTracks = 10;
    std::vector<TrackSpec> specs = AlbumLibrary(kAlbums * kTracks, kTracks, false);
    // Covers are drawn here and not by AlbumLibrary, which gives all albums the same picture. The
    // widths 1200, 1240, 1280 and 1320 make each album's cover different, so a mix-up between
    // albums shows as a shared id.
    for (size_t i = 0; i < specs.size(); ++i) {
        const int album = static_cast<int>(i / kTracks);
        specs[i].cover = MakeJpeg(1200 + 40 * album, 1200);  // large, so that scaling takes a while
        WriteTrack(music, specs[i]);
    }
    LibraryOptions options;
    options.threads = 8;
    MusicLibrary library(music, state.path(), LibraryServer::Get().client(), options);
    ASSERT_EQ(library.Refresh().analysed.size(), specs.size());
    std::map<std::string, std::set<int64_t>> coversByAlbum;
    for (const TrackRecord& t : library.index().Tracks({ContainerKind::AllTracks, 0}, {}).items) {
        EXPECT_NE(t.coverId, 0) << t.relative;
        // Collects the distinct cover ids of an album. A thumbnail stored twice, or one taken from
        // a neighbour, would make a second id.
        coversByAlbum[t.tags.album].insert(t.coverId);
    }
    ASSERT_EQ(coversByAlbum.size(), kAlbums);
    std::set<int64_t> all;
    for (const auto& [album, ids] : coversByAlbum) {
        EXPECT_EQ(ids.size(), 1u) << album;
        all.insert(ids.begin(), ids.end());
    }
    // Together with one id per album, as many ids as albums means that no two albums share one.
    EXPECT_EQ(all.size(), kAlbums);
    for (int64_t id : all) {
        const std::optional<Thumbnail> cover = library.index().Cover(id);
        ASSERT_TRUE(cover.has_value());
        // None of the covers is higher than wide, so the width is the side that is scaled to the
        // limit.
        EXPECT_EQ(cover->width, kThumbnailSide);
    }
}

// A server that stops does not wait for the whole folder: the refresh ends
// after the files in hand, keeps them, and the next start takes the rest.
TEST(LibraryRestart, ACancelledRefreshKeepsWhatItAnalysedAndTheNextStartTakesTheRest) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    Names all;
    for (const TrackSpec& spec : AlbumLibrary(300, 100, false)) {
        WriteTrack(music, spec);
        all.push_back(spec.relative);
    }
    std::sort(all.begin(), all.end());
    const host::ServerClient& server = LibraryServer::Get().client();
    LibraryOptions options;
    // With one thread few files are in hand when the refresh is cancelled, so a good part of the
    // 300 is left for the next start.
    options.threads = 1;
    RefreshReport first;
    {
        // A refresh after Cancel does nothing at all.
        MusicLibrary library(music, state.path(), server, options);
        // Cancelling is remembered: it also stops a refresh that has not begun yet.
        library.Cancel();
        const RefreshReport none = library.Refresh();
        EXPECT_TRUE(none.cancelled);
        EXPECT_TRUE(none.analysed.empty());
        EXPECT_EQ(library.index().TrackCount(), 0);
    }
    // Taken between two libraries, while none is open, so the count after the next block can be
    // compared with it.
    const int fds = CountOpenFds();
    {
        // The callback has to be in the options before the library exists, yet must call it. It
        // therefore goes through this pointer, which is set before Refresh makes the first report.
        MusicLibrary* self = nullptr;
        options.progress = [&](const AnalysisProgress&) { self->Cancel(); };
        MusicLibrary library(music, state.path(), server, options);
        self = &library;
        first = library.Refresh();
        EXPECT_TRUE(first.cancelled);
        EXPECT_LT(first.analysed.size(), all.size());
        // The walk ended early, so files it did not reach must not be taken for removed ones.
        EXPECT_TRUE(first.removed.empty());
        // What was analysed before the cancel is in the index, no more and no less than the report
        // says.
        EXPECT_EQ(library.index().TrackCount(), static_cast<int64_t>(first.analysed.size()));
    }
    // A walk ended early closes the folders it had open.
    EXPECT_EQ(CountOpenFds(), fds);
    // The old callback refers to a variable of the block just left, so it must not be called
    // again.
    options.progress = nullptr;
    MusicLibrary next(music, state.path(), server, options);
    const RefreshReport rest = next.Refresh();
    EXPECT_FALSE(rest.cancelled);
    EXPECT_TRUE(rest.removed.empty());
    Names both = first.analysed;
    both.insert(both.end(), rest.analysed.begin(), rest.analysed.end());
    std::sort(both.begin(), both.end());
    // Compared as sorted lists with repeats kept, so a file that was analysed in both runs would
    // fail the test as much as one missed by both.
    EXPECT_EQ(both, all);
    EXPECT_EQ(next.index().TrackCount(), static_cast<int64_t>(all.size()));
}

class DamagedIndex : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedIndex, IsSetAsideAndRebuilt) {
    TempDir files;
    TempDir state;
    const fs::path music = files.path() / "music";
    WriteTrack(music, Spec("one.mp3", "One", "A", "X", 0, 1));
    WriteTrack(music, Spec("two.mp3", "Two", "A", "X", 0, 2));
    const host::ServerClient& server = LibraryServer::Get().client();
    // Outside the block because the damage is done after the library has closed; changing the file
    // under an open index would test something else.
    fs::path db;
    {
        MusicLibrary first(music, state.path(), server);
        first.Refresh();
        db = first.index().file();
    }
    GetParam().damage(db);
    MusicLibrary second(music, state.path(), server);
    // Already decided when the library is constructed, before any refresh. The old file is kept
    // under another name and not deleted.
    ASSERT_TRUE(second.index().setAside().has_value());
    EXPECT_TRUE(fs::exists(*second.index().setAside()));
    EXPECT_FALSE(second.index().setAsideReason().empty());
    const RefreshReport report = second.Refresh();
    // Both files are analysed again although neither changed, because their stamps went with the
    // old index.
    EXPECT_EQ(report.analysed, (Names{"one.mp3", "two.mp3"}));
    EXPECT_EQ(Titles(second.index().Tracks({ContainerKind::AllTracks, 0}, {})), (Names{"One", "Two"}));
}

// The last argument names each case after its damage. The names use underscores because gtest
// allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Library, DamagedIndex,
                         testing::Values(DamageCase{"garbled", Garble}, DamageCase{"truncated", Truncate}, DamageCase{"not_a_database", NotADatabase},
                                         DamageCase{"foreign", ForeignDatabase}, DamageCase{"newer_schema", NewerSchema}),
                         [](const auto& param) { return std::string(param.param.name); });

// An analysis without a file behind it, to be given straight to LibraryIndex::Apply. Different
// numbers give different paths and stamps, while artists repeat every 7 and albums every 13:
// number 20 is "f/20.mp3" of size 1020, by "Artist 6" on "Album 7".
FileAnalysis Synthetic(size_t i) {
    FileAnalysis a;
    a.relative = "f/" + std::to_string(i) + ".mp3";
    a.stamp = {static_cast<int64_t>(1000 + i), static_cast<int64_t>(i)};
    ProfileRecord p;
    p.facts.name = "MP3";
    p.facts.mediaType = "audio/mpeg";
    p.info = {{"duration", "00:00:01.000"}, {"bitrate", "16000"}};
    a.profiles.push_back(p);
    a.tags.title = "T" + std::to_string(i);
    a.tags.artist = "Artist " + std::to_string(i % 7);
    a.tags.album = "Album " + std::to_string(i % 13);
    return a;
}

void Sql(sqlite3* db, const std::string& text) {
    char* error = nullptr;
    // Fatal only for this function: after a failure the calling test goes on with its next
    // statement.
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << text << ": " << (error ? error : "");
}

// Gives the first column of the first row, or -1 when the statement cannot be prepared or yields
// no row. Finalizing a null statement does nothing, so the failing path needs no check of its own.
int64_t SqlInt(sqlite3* db, const char* text) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, text, -1, &s, nullptr);
    const int64_t value = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return value;
}

void ExpectSameProfiles(const std::vector<ProfileRecord>& got, const std::vector<ProfileRecord>& want) {
    // Fatal, as is the check of the property counts below, because the loops index both lists by
    // the size of the wanted one.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].facts.name, want[i].facts.name);
        EXPECT_EQ(got[i].facts.mediaType, want[i].facts.mediaType);
        EXPECT_EQ(got[i].infoError, want[i].infoError);
        ASSERT_EQ(got[i].info.size(), want[i].info.size()) << "profile " << i;
        for (size_t j = 0; j < want[i].info.size(); ++j) {
            EXPECT_EQ(got[i].info[j].name, want[i].info[j].name) << "profile " << i << " property " << j;
            EXPECT_EQ(got[i].info[j].value, want[i].info[j].value) << "profile " << i << " property " << j;
        }
    }
}

// Properties whose texts look like the index's own packing of them, empty
// ones, long ones and a profile without any: each reads back as written.
std::vector<ProfileRecord> AwkwardProfiles() {
    ProfileRecord mp3;
    mp3.facts = {"MP3", "audio/mpeg", false, true, true};
    // The accented title is 9 bytes long but only 7 characters, so a length counted in characters
    // would cut it short. The 300 colons make a length of three digits in front of a text full of
    // what looks like separators.
    mp3.info = {{"duration", "00:00:03.000"}, {"", ""}, {"3:abc", "12:"}, {"note", std::string(300, ':')}, {"title", "\xc3\xa9t\xc3\xa9 9:x"}};
    ProfileRecord lpcm;
    lpcm.facts = {"LPCM", "audio/L16;rate=44100;channels=2", true, true, false};
    // No properties but an error text, which must come back as such and not as an empty success.
    lpcm.infoError = "no media info";
    ProfileRecord third;
    third.facts = {"MP3X", "audio/mpeg", false, false, true};
    third.info = {{"size", "48000"}};
    return {mp3, lpcm, third};
}

TEST(IndexSchema, MediaInfoReadsBackAsWritten) {
    TempDir state;
    LibraryIndex index(state.path());
    FileAnalysis a = Synthetic(1);
    a.profiles = AwkwardProfiles();
    index.Apply({a}, {});
    const int64_t id = index.Tracks({ContainerKind::AllTracks, 0}, {}).items.at(0).id;
    // Both ways of reading, by one id and by a list of ids, have to unpack the same text.
    ExpectSameProfiles(index.Profiles(id), a.profiles);
    ExpectSameProfiles(index.Profiles(std::vector<int64_t>{id}).at(0), a.profiles);
}

// Rows are written many to a statement: a batch of known, new and removed
// paths, one of them twice, with 0 to 3 profiles a track (so that rows wait
// across tracks), reads back as the same analyses written one at a time
// would: the last analysis of a path wins, a known track keeps its id, and
// new ones take the ids after the largest, in the batch's order.
TEST(IndexSchema, ABatchOfNewKnownRepeatedAndRemovedPathsReadsBackAsWritten) {
    TempDir state;
    LibraryIndex index(state.path());
    auto analysis = [](size_t i, const std::string& title, size_t profiles) {
        FileAnalysis a = Synthetic(i);
        a.tags.title = title;
        a.profiles = AwkwardProfiles();
        // Cuts the three awkward profiles down to the number wanted; a number above three, such as
        // 20, fills up with empty profiles.
        a.profiles.resize(profiles);
        return a;
    };
    std::vector<FileAnalysis> first;
    // i % 4 profiles each, so the ten tracks whose number divides by 4 have none and 30 of the 40
    // are listed.
    for (size_t i = 0; i < 40; ++i) first.push_back(analysis(i, "first " + std::to_string(i), i % 4));
    index.Apply(first, {});
    auto byPath = [&] {
        std::map<std::string, TrackRecord> out;
        for (TrackRecord& t : index.Tracks({ContainerKind::AllTracks, 0}, {}).items) out[t.relative] = std::move(t);
        return out;
    };
    std::map<std::string, TrackRecord> before = byPath();
    // Tracks without a profile are kept but not listed.
    ASSERT_EQ(before.size(), 30u);
    int64_t largest = 0;
    for (const auto& [path, t] : before) largest = std::max(largest, t.id);
    // The path holding the largest id. Removing it frees the top of the range, so that the test
    // can tell ids counted from the largest one left from ids counted from the largest ever given.
    const std::string lastPath = std::find_if(before.begin(), before.end(), [&](const auto& e) { return e.second.id == largest; })->first;
    index.Apply({}, {lastPath, "f/5.mp3"});
    // Worked out again after the removals, because the new ids are counted from what is left.
    largest = 0;
    for (const auto& [path, t] : byPath()) largest = std::max(largest, t.id);

    std::vector<FileAnalysis> second;
    std::map<std::string, const FileAnalysis*> want;
    std::vector<std::string> newPaths;
    // Odd numbers only: those below 40 are known from the first batch, apart from the two removed,
    // and those from 41 on are new.
    for (size_t i = 1; i < 60; i += 2) {
        // f/21 twice; f/23 twice, first with more profiles than one statement writes.
        const bool repeated = i == 21 || i == 23;
        second.push_back(analysis(i, "second " + std::to_string(i), i == 23 ? 20 : 1 + i % 3));
        if (repeated) second.push_back(analysis(i, "again " + std::to_string(i), i == 23 ? 2 : 3));
        // The two removed paths count as new again and must not get their old ids back by way of
        // some leftover.
        if (i >= 40 || second.back().relative == lastPath || i == 5) newPaths.push_back(second.back().relative);
    }
    index.Apply(second, {});
    // Filled only once second is complete, because the pointers would not survive its growth. A
    // later analysis of the same path replaces the earlier, which leaves the one expected to win.
    for (const FileAnalysis& a : second) want[a.relative] = &a;
    const std::map<std::string, TrackRecord> after = byPath();
    int64_t nextNew = largest + 1;
    for (const FileAnalysis& a : second) {
        if (want[a.relative] != &a) continue;  // written over by the path's later analysis
        const auto it = after.find(a.relative);
        ASSERT_NE(it, after.end()) << a.relative;
        EXPECT_EQ(it->second.tags.title, a.tags.title);
        ExpectSameProfiles(index.Profiles(it->second.id), a.profiles);
        if (std::find(newPaths.begin(), newPaths.end(), a.relative) != newPaths.end()) {
            // New tracks are numbered without gaps in the order of the batch, so the counter moves
            // only here and a repeated path must not use up a number.
            EXPECT_EQ(it->second.id, nextNew++) << a.relative;
        } else if (const auto old = before.find(a.relative); old != before.end()) {
            EXPECT_EQ(it->second.id, old->second.id) << a.relative;
        }
    }
    // The first batch's tracks not analysed again are as they were.
    for (const auto& [path, t] : before) {
        // Leaves the tracks that the second batch did not touch, which must keep both title and
        // id.
        if (want.count(path) || path == lastPath || path == "f/5.mp3") continue;
        ASSERT_TRUE(after.count(path)) << path;
        EXPECT_EQ(after.at(path).tags.title, t.tags.title);
        EXPECT_EQ(after.at(path).id, t.id);
    }
}

// A track's duration is read from the "duration" its server gave, written
// "%02d:%02d:%02d.%03d"; anything else leaves it unknown.
TEST(IndexSchema, DurationsAreReadAsTheServerWritesThem) {
    // 01:02:03.004 is 3600000 + 120000 + 3000 + 4 = 3723004 ms. The hours may have more than two
    // digits and a trailing space does no harm, but missing milliseconds, a comma for the point, a
    // minus sign or other text give -1, which stands for unknown.
    const std::pair<const char*, int64_t> cases[] = {
        {"00:00:03.000", 3000},       {"01:02:03.004", 3723004}, {"100:00:00.000", 360000000},
        {"00:03:25.500 ", 205500},    {"00:00:03", -1},          {"-1:00:00.000", -1},
        {"00:00:03,000", -1},         {"", -1},                  {"three seconds", -1},
    };
    TempDir state;
    LibraryIndex index(state.path());
    std::vector<FileAnalysis> batch;
    for (size_t i = 0; i < std::size(cases); ++i) {
        batch.push_back(Synthetic(i));
        // Replaces all properties of the only profile, so no other value can supply a duration.
        batch.back().profiles.at(0).info = {{"duration", cases[i].first}};
    }
    index.Apply(batch, {});
    // Looked up by path, because the list comes in the order of the tags and not of the cases.
    std::map<std::string, int64_t> got;
    for (const TrackRecord& t : index.Tracks({ContainerKind::AllTracks, 0}, {}).items) got[t.relative] = t.durationMs;
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got.at(batch[i].relative), cases[i].second) << '"' << cases[i].first << '"';
}

// An index written before a profile's properties moved into its row: one
// row a property in a table of their own. Opened, it keeps every track and
// property, and is not set aside.
TEST(IndexSchema, AnIndexOfTheFirstVersionIsMigrated) {
    TempDir state;
    std::vector<FileAnalysis> written;
    for (size_t i = 0; i < 3; ++i) {
        written.push_back(Synthetic(i));
        written.back().profiles = AwkwardProfiles();
    }
    // One track with a single profile, so the migration also meets tracks with different numbers
    // of them.
    written[2].profiles.resize(1);
    {
        LibraryIndex index(state.path());
        index.Apply(written, {});
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((state.path() / LibraryIndex::kFileName).c_str(), &db), SQLITE_OK);
    // The database was written by the present code and is now turned back into the old layout, all
    // in one transaction.
    Sql(db, "BEGIN");
    Sql(db, "CREATE TABLE media_info(track INTEGER NOT NULL, position INTEGER NOT NULL, ord INTEGER NOT NULL, name TEXT NOT NULL, "
            "value TEXT NOT NULL, PRIMARY KEY(track, position, ord)) WITHOUT ROWID");
    sqlite3_stmt* add = nullptr;
    // Rows in another order than the key's, as a table may hand them out.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO media_info SELECT id, ?, ?, ?, ? FROM tracks WHERE relative = ?", -1, &add, nullptr), SQLITE_OK);
    for (const FileAnalysis& a : written)
        for (size_t p = a.profiles.size(); p-- > 0;)
            for (size_t j = a.profiles[p].info.size(); j-- > 0;) {
                const host::MediaProperty& m = a.profiles[p].info[j];
                // The placeholders after the track's id are the profile's position, the property's
                // place in it, its name and its value; the last finds the track by its path.
                sqlite3_bind_int64(add, 1, static_cast<int64_t>(p));
                sqlite3_bind_int64(add, 2, static_cast<int64_t>(j));
                sqlite3_bind_text(add, 3, m.name.c_str(), static_cast<int>(m.name.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(add, 4, m.value.c_str(), static_cast<int>(m.value.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(add, 5, a.relative.c_str(), -1, SQLITE_TRANSIENT);
                ASSERT_EQ(sqlite3_step(add), SQLITE_DONE);
                // A statement must be reset before it can be bound and run for the next row.
                sqlite3_reset(add);
            }
    // Finalized before the close, which SQLite refuses while a statement is still open.
    sqlite3_finalize(add);
    // Properties are now found only in media_info, so what the test reads back later can only have
    // come through the migration.
    Sql(db, "ALTER TABLE profiles DROP COLUMN info");
    // The track indexes as version 1 made them.
    Sql(db, "DROP INDEX tracks_album");
    Sql(db, "CREATE INDEX tracks_album ON tracks(album_id, disc_no, track_no)");
    Sql(db, "DROP INDEX tracks_folder");
    Sql(db, "CREATE INDEX tracks_folder ON tracks(folder, relative COLLATE NOCASE)");
    Sql(db, "DROP INDEX tracks_order");
    Sql(db, "CREATE INDEX tracks_order ON tracks(playable, artist COLLATE NOCASE, album COLLATE NOCASE, disc_no, track_no, title COLLATE NOCASE)");
    // The number by which the index recognises the old layout on opening.
    Sql(db, "PRAGMA user_version = 1");
    Sql(db, "COMMIT");
    sqlite3_close(db);

    {
        LibraryIndex index(state.path());
        EXPECT_FALSE(index.setAside().has_value()) << index.setAsideReason();
        const Paged<TrackRecord> tracks = index.Tracks({ContainerKind::AllTracks, 0}, {});
        ASSERT_EQ(tracks.items.size(), written.size());
        const Paged<TrackRecord> keys = index.Tracks({ContainerKind::AllTracks, 0}, {}, {}, LibraryIndex::TrackFields::Keys);
        ASSERT_EQ(keys.items.size(), tracks.items.size());
        // The short listing and the full one have to agree in order too, now that the indexes
        // behind them have been made anew.
        for (size_t i = 0; i < keys.items.size(); ++i) EXPECT_EQ(keys.items[i].fileId, tracks.items[i].fileId);
        for (const TrackRecord& t : tracks.items) {
            const auto same = std::find_if(written.begin(), written.end(), [&](const FileAnalysis& a) { return a.relative == t.relative; });
            ASSERT_NE(same, written.end()) << t.relative;
            ExpectSameProfiles(index.Profiles(t.id), same->profiles);
        }
        // Still written to as any index is.
        FileAnalysis later = Synthetic(7);
        later.profiles = AwkwardProfiles();
        index.Apply({later}, {});
        const std::optional<TrackRecord> found = index.TrackByFileId(host::FileCatalog::IdFor(later.relative));
        ASSERT_TRUE(found.has_value());
        ExpectSameProfiles(index.Profiles(found->id), later.profiles);
    }
    ASSERT_EQ(sqlite3_open((state.path() / LibraryIndex::kFileName).c_str(), &db), SQLITE_OK);
    // The migration is recorded in the file and the old table is gone, so the next start has
    // nothing left to migrate.
    EXPECT_EQ(SqlInt(db, "PRAGMA user_version"), LibraryIndex::kSchemaVersion);
    EXPECT_EQ(SqlInt(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'media_info'"), 0);
    // The listings' indexes hold the tracks' keys.
    EXPECT_EQ(SqlInt(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN ('tracks_album', 'tracks_folder', 'tracks_order') "
                         "AND sql LIKE '%file_id%'"),
              3);
    sqlite3_close(db);
}

// Commits go to the write-ahead log; what it holds is copied into the
// database while the index stays open (not only when it closes), and the
// log starts again from its beginning now and then, so that a long refresh,
// one batch after another, does not grow it with every batch (without that,
// these 60,000 tracks left a log of 230 MB).
TEST(IndexSchema, TheLogIsCopiedIntoTheDatabaseAndStaysBoundedWhileTheIndexIsOpen) {
    TempDir state;
    LibraryIndex index(state.path());
    const fs::path db = state.path() / LibraryIndex::kFileName;
    fs::path log = db;
    // SQLite keeps the write-ahead log beside the database, under its name with "-wal" added.
    log += "-wal";
    // The size before any track, from which the growth of the file is measured.
    const uintmax_t empty = fs::file_size(db);
    auto write = [&](size_t from, size_t to) {
        for (size_t batch = from; batch < to; ++batch) {
            std::vector<FileAnalysis> items;
            // Numbered on across the batches, so each track is a new path and none replaces an
            // earlier one.
            for (size_t i = 0; i < 500; ++i) items.push_back(Synthetic(batch * 500 + i));
            index.Apply(items, {});
        }
    };
    // Beyond the log's bound (about 10,000 tracks).
    write(0, 32);
    // Copied on a thread of the index's own: waited for, however slow the machine.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // One mebibyte more than empty shows that real content has arrived in the database file and
    // not only in the log.
    const uintmax_t copied = empty + 1024 * 1024;
    while (fs::file_size(db) < copied && std::chrono::steady_clock::now() < giveUp) usleep(10000);
    EXPECT_GE(fs::file_size(db), copied) << "the log was not copied into the database file";
    write(32, 120);
    // 64 MiB, after 120 batches of 500 tracks; the size must depend on the log's bound and not on
    // the number of batches.
    EXPECT_LT(fs::file_size(log), uintmax_t{64} << 20);
    EXPECT_EQ(index.TrackCount(), 60000);
}

TEST(DamagedIndex, AWriterKilledMidTransactionLeavesTheLastCommittedState) {
    constexpr size_t kBatch = 400;
    // Each round uses its own folder and seed, so the kill falls at another moment of the writing.
    for (int round = 0; round < 3; ++round) {
        TempDir state;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child keeps only the writing end. It never leaves the loop by itself, so it does
            // not return into the test runner's code.
            close(ready[0]);
            LibraryIndex index(state.path());
            for (size_t batch = 0;; ++batch) {
                std::vector<FileAnalysis> items;
                for (size_t i = 0; i < kBatch; ++i) items.push_back(Synthetic(batch * kBatch + i));
                index.Apply(items, {});
                // One byte after the first commit tells the parent that at least one batch is in
                // the index. If the pipe fails, _exit ends the child without running the exit
                // handlers inherited from the parent.
                if (batch == 0 && write(ready[1], "x", 1) != 1) _exit(3);
            }
        }
        // Closed here so that the read below sees the end of the pipe if the child dies early;
        // with this end open it would wait for ever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Seeded with the round, so that the delays of 0 to 40 ms are the same in every run.
        std::mt19937 random(static_cast<unsigned>(round));
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 40000)(random)));
        // SIGKILL cannot be caught: no destructor runs and nothing is flushed or rolled back by
        // the child.
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the process is really gone, and with it its open files and locks, before the
        // database is opened again.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        LibraryIndex index(state.path());
        EXPECT_FALSE(index.setAside().has_value()) << index.setAsideReason();
        const int64_t tracks = index.TrackCount();
        EXPECT_GE(tracks, static_cast<int64_t>(kBatch));
        // Killed in the fourth batch, the index holds 1200 tracks; 1300 would mean that part of a
        // transaction had become visible.
        EXPECT_EQ(tracks % static_cast<int64_t>(kBatch), 0) << "a batch is in the index only whole";
        // The stamps and the listing below must agree with the count, so the tables are whole
        // together and not just each by itself.
        EXPECT_EQ(static_cast<int64_t>(index.Stamps().size()), tracks);
        EXPECT_EQ(index.Tracks({ContainerKind::AllTracks, 0}, {0, 1}).total, tracks);
        // Still writable.
        EXPECT_FALSE(index.Apply({Synthetic(999999)}, {}).empty());
    }
}

}  // namespace
}  // namespace kvo::test
