// The streaming server's page over a generated library: lists in pages of
// at most kPageRows rows with links between them, bit rates in kbit/s,
// players that load nothing, the search box's words, the JSON beside it,
// and names escaped.
#include <gtest/gtest.h>

#include <regex>

#include "LibraryFiles.h"
#include "LibraryPage.h"
#include "MusicLibrary.h"

namespace kvo::test {
namespace {

using namespace library;

// Counts matches that don't overlap, as each search resumes just past the last match. The text
// looked for must not be empty: find would return the same position again and the loop would never
// end.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class Page : public ::testing::Test {
protected:
    // Built once for the whole suite, since 250 files take time to write. The tests only read the
    // library, so they can share it and run in any order. Refresh comes after the files are on
    // disk and before the first request for a page.
    static void SetUpTestSuite() {
        s_files = new TempDir();
        s_state = new TempDir();
        std::vector<TrackSpec> specs = AlbumLibrary(250, 50, true);
        // One title full of characters that HTML must escape. It replaces a generated title, so
        // the total stays 250, and the tests below look for both its raw and its escaped form.
        specs[7].tags.title = "<b>Bold & \"quoted\"</b>";
        for (const TrackSpec& s : specs) WriteTrack(s_files->path() / "music", s);
        s_library = new MusicLibrary(s_files->path() / "music", s_state->path(), LibraryServer::Get().client());
        s_library->Refresh();
    }
    static void TearDownTestSuite() {
        // The library goes first because it was built over the two folders; they are removed only
        // once nothing works on them.
        delete s_library;
        delete s_state;
        delete s_files;
    }

    // Asks for a page directly, without a server or socket. The path serves as both the request's
    // target and the path argument, so the two can't disagree.
    static host::HttpResponse Get(const std::string& path, host::HeaderList query) {
        host::HttpRequest r;
        r.method = "GET";
        r.target = path;
        r.query = std::move(query);
        const std::optional<host::HttpResponse> answer = LibraryPage(s_library->index(), "music", path, r);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // The empty response returned below then lets the calling test go on and report its own
        // failures.
        EXPECT_TRUE(answer) << path;
        return answer.value_or(host::HttpResponse{});
    }

    static TempDir* s_files;
    static TempDir* s_state;
    static MusicLibrary* s_library;
};
TempDir* Page::s_files = nullptr;
TempDir* Page::s_state = nullptr;
MusicLibrary* Page::s_library = nullptr;

TEST_F(Page, AllTracksComeInPagesOfAtMostThePageRowsWithLinksBetweenThem) {
    const host::HttpResponse first = Get("/", {{"view", "all"}});
    EXPECT_EQ(first.status, 200);
    // A full first page out of two means that kPageRows lies between 125 and 249. With 200, for
    // example, the second page below would have to hold 50 rows.
    EXPECT_EQ(Count(first.content, "<tr class=\"track\""), static_cast<size_t>(kPageRows));
    EXPECT_NE(first.content.find("Page 1 of 2"), std::string::npos);
    // The page parameter counts from 0 while the heading counts from 1, so page=1 is the link from
    // "Page 1 of 2" to the second page. The ampersand is escaped because it stands in an
    // attribute.
    EXPECT_NE(first.content.find("<a rel=\"next\" href=\"/?view=all&amp;page=1\">"), std::string::npos) << first.content.substr(0, 3000);
    EXPECT_EQ(first.content.find("rel=\"prev\""), std::string::npos);
    const host::HttpResponse second = Get("/", {{"view", "all"}, {"page", "1"}});
    EXPECT_EQ(Count(second.content, "<tr class=\"track\""), 250 - static_cast<size_t>(kPageRows));
    EXPECT_NE(second.content.find("rel=\"prev\""), std::string::npos);
    EXPECT_EQ(second.content.find("rel=\"next\""), std::string::npos);
    // Beyond the last page, and pages that are no number: nothing, or the first.
    EXPECT_NE(Get("/", {{"view", "all"}, {"page", "9"}}).content.find("Nothing to show"), std::string::npos);
    // A page that can't be read falls back to the first one, unlike page 9 above, which is a valid
    // number with no rows. For "1e3" the leading 1 must not be used, as that would ask for the
    // second page.
    for (const char* bad : {"-1", "x", "1e3", ""})
        EXPECT_EQ(Count(Get("/", {{"view", "all"}, {"page", bad}}).content, "<tr class=\"track\""), static_cast<size_t>(kPageRows)) << bad;
}

TEST_F(Page, EachRowCarriesItsBitRateInKbitsADurationAndAPlayerThatLoadsNothing) {
    const std::string html = Get("/", {{"view", "all"}}).content;
    std::smatch m;
    // The groups are the milliseconds, the m:ss text and the kbit/s number, and the search stops
    // at the first row. The matches point into html, so html has to stay a named string for as
    // long as m is read.
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(<td class="duration" data-ms="(\d+)">(\d+:\d\d)</td><td class="bitrate">(\d+) kbit/s</td>)re")))
        << html.substr(0, 3000);
    // Asks the index itself for one track from position 0, which has to be the page's first row,
    // so both must use the same default order.
    const std::optional<TrackRecord> track = s_library->index().Tracks({ContainerKind::AllTracks, 0}, {0, 1}).items.at(0);
    EXPECT_EQ(std::stoll(m[1]), track->durationMs);
    // Rounds to the nearest kbit/s instead of cutting off: 127,600 gives 128, and so does 128,499.
    EXPECT_EQ(std::stoll(m[3]), (track->bitrate + 500) / 1000);
    EXPECT_NE(html.find("data-type=\"audio/mpeg; codecs=&quot;mp3&quot;\""), std::string::npos);
    EXPECT_NE(html.find("canPlayType"), std::string::npos);
    EXPECT_EQ(html.find("<audio"), std::string::npos);  // made by the script, only where it can play
    EXPECT_NE(html.find("src=\"/cover/"), std::string::npos);
    EXPECT_EQ(html.find("<b>Bold"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;Bold &amp; &quot;quoted&quot;&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(Kbits(96000), "96 kbit/s");
    // A rate of 0 gives no text at all, not "0 kbit/s".
    EXPECT_EQ(Kbits(0), "");
}

TEST_F(Page, TheSearchBoxFindsEveryWordAndTheViewsNavigate) {
    const std::string found = Get("/", {{"q", "song 12"}}).content;
    // "Song 12", "Song 112", "Song 120" to "Song 129" and "Song 212": each has both words.
    EXPECT_EQ(Count(found, "<tr class=\"track\""), 13u) << found.substr(0, 3000);
    // The angle brackets tie each check to a whole title; without them "Song 12" would also be
    // found inside "Song 125".
    for (const char* title : {">Song 12<", ">Song 112<", ">Song 125<", ">Song 212<"}) EXPECT_NE(found.find(title), std::string::npos) << title;
    EXPECT_EQ(found.find(">Song 13<"), std::string::npos);
    // A quote and SQL text typed into the box may find nothing, but must not end in a server
    // error.
    EXPECT_NE(Get("/", {{"q", "\" or 1=1 --"}}).status, 500);
    // The capital Q finds the lower-case title, so the search ignores case. The escaped quotes
    // around the word show that the match comes from the title and not from the search text
    // repeated on the page.
    EXPECT_NE(Get("/", {{"q", "Quoted"}}).content.find("&quot;quoted&quot;"), std::string::npos);
    const std::string albums = Get("/", {}).content;
    // Without a view or a search the page lists the albums: 250 tracks at 50 to an album make 5.
    EXPECT_EQ(Count(albums, "<li>"), 5u);
    std::smatch m;
    // The album's id is given by the index, so the test reads it from the link and then follows
    // that link.
    ASSERT_TRUE(std::regex_search(albums, m, std::regex(R"re(href="/\?view=album&amp;id=(\d+)">Album 0<)re")));
    EXPECT_EQ(Count(Get("/", {{"view", "album"}, {"id", m[1]}}).content, "<tr class=\"track\""), 50u);
    EXPECT_NE(Get("/", {{"view", "album"}, {"id", "999999"}}).content.find("Nothing here"), std::string::npos);
    EXPECT_EQ(Count(Get("/", {{"view", "artists"}}).content, "<li>"), 3u);
    EXPECT_EQ(Count(Get("/", {{"view", "genres"}}).content, "<li>"), 4u);

    // The JSON takes the same query as the page and also counts pages from 0. Its total is that of
    // the whole list, while the entries are those of the second page only.
    const host::HttpResponse json = Get("/index.json", {{"view", "all"}, {"page", "1"}});
    EXPECT_EQ(json.contentType, "application/json");
    EXPECT_NE(json.content.find("\"total\":250,\"page\":1"), std::string::npos) << json.content.substr(0, 400);
    EXPECT_EQ(Count(json.content, "\"kbps\":"), 250 - static_cast<size_t>(kPageRows));
    // The index without a view is the server's own list, not the library's.
    host::HttpRequest plain;
    plain.target = "/index.json";
    // An empty optional leaves the request to the caller. This differs from "/" without a view,
    // which is answered with the albums.
    EXPECT_FALSE(LibraryPage(s_library->index(), "music", "/index.json", plain));
    EXPECT_FALSE(LibraryPage(s_library->index(), "music", "/media/x", plain));
}

}  // namespace
}  // namespace kvo::test
