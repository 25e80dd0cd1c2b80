// Browse over a small model of served files: paging, the Filter, sorting,
// metadata, and the errors a control point gets for what it got wrong.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "ConnectionManager.h"
#include "ContentDirectory.h"
#include "FileCatalog.h"
#include "HttpHeaders.h"

namespace kvo::host::upnp {
namespace {

// The stream that takes both kinds of seek. Its path comes from the file's id, so the URL an item
// gives can be told from the file alone.
ServedResource Mp3(const std::string& id) {
    ServedResource r;
    r.path = "/media/" + id + "/mp3";
    r.profile.name = "MP3";
    r.profile.mediaType = "audio/mpeg";
    r.profile.timeSeekable = r.profile.byteSeekable = true;
    // The numbers agree with one another: DIDL-Lite counts bitrate in bytes per second, so 2
    // seconds at 16000 make the size of 32000.
    r.info = {{"duration", "0:00:02.000"}, {"size", "32000"}, {"nrAudioChannels", "2"}, {"bitrate", "16000"}, {"sampleFrequency", "44100"}};
    return r;
}

// The converted stream: time seeks only in its profile, and no size among its info, which the item
// test relies on when it expects a res without a size attribute.
ServedResource Lpcm(const std::string& id) {
    ServedResource r;
    r.path = "/media/" + id + "/lpcm";
    r.profile.name = "LPCM";
    r.profile.mediaType = "audio/L16;rate=44100;channels=2";
    r.profile.converted = r.profile.timeSeekable = true;
    // The key here is bitPerSample, while the item test looks for the attribute bitsPerSample: the
    // name changes on its way into the document, so the two spellings are not to be made alike.
    r.info = {{"duration", "0:00:02.000"}, {"nrAudioChannels", "2"}, {"bitPerSample", "16"}, {"sampleFrequency", "44100"}};
    return r;
}

// The id comes from the relative path through the same IdFor the tests call to foretell an
// object's id, which is "i" and this id. A file counts as unserved by having no resources. The
// order, MP3 and then LPCM, matters: tests take resources by index.
ServedFile File(const std::string& relative, bool served = true) {
    ServedFile f;
    f.relative = relative;
    f.id = FileCatalog::IdFor(relative);
    if (served) f.resources = {Mp3(f.id), Lpcm(f.id)};
    return f;
}

// a.mp3, b.mp3, "z dir/c.mp3", "z dir/deeper/d.mp3", "m dir/e.mp3" and an unserved x.mp3.
std::vector<ServedFile> SmallLibrary() {
    // Out of order on purpose, so that sorted answers show the tree's own work. The item test
    // takes a.mp3 as element 1, so keep its place when adding files.
    return {File("b.mp3"), File("a.mp3"), File("z dir/c.mp3"), File("z dir/deeper/d.mp3"), File("m dir/e.mp3"), File("x.mp3", false)};
}

// A parsed answer. The nodes handed out are handles into doc, so they must not be used after their
// Didl is gone; a temporary Didl is good only until the end of its full expression.
struct Didl {
    pugi::xml_document doc;
    pugi::xml_node root;
    // A text that does not parse is reported, and the test goes on with whatever root was found. A
    // null pugixml node answers with empty values, so later checks fail rather than crash.
    explicit Didl(const std::string& text) {
        EXPECT_TRUE(doc.load_string(text.c_str())) << text;
        root = doc.child("DIDL-Lite");
    }
    // Containers and items together in document order, which is what the sorting and folders-first
    // checks need.
    std::vector<pugi::xml_node> Objects() const {
        std::vector<pugi::xml_node> out;
        for (pugi::xml_node n : root.children()) out.push_back(n);
        return out;
    }
    // An object without a title gives an empty string here, so the list keeps one entry for each
    // object.
    std::vector<std::string> Titles() const {
        std::vector<std::string> out;
        for (pugi::xml_node n : Objects()) out.push_back(n.child_value("dc:title"));
        return out;
    }
};

// A start and count of 0 ask for all children, as RequestedCount 0 does in UPnP. The filter is the
// last parameter here but the third member of the request, ahead of the two numbers.
BrowseRequest Children(const std::string& id, uint32_t start = 0, uint32_t count = 0, const std::string& filter = "*") {
    return {id, "BrowseDirectChildren", filter, start, count, ""};
}

// Joined as it stands to a resource's path to make its URL. The paths begin with a slash, so this
// must not end with one.
const std::string kBase = "http://192.0.2.1:8200";

// With no sort criteria the folders come before the files, each group by title, and titles lose
// the file extension. Of the six files two lie directly in the root and are served; with "m dir"
// and "z dir" that makes 4, and x.mp3 is left out.
TEST(Browse, TheRootHoldsFoldersFirstThenTheServedFilesByTitle) {
    const ContentTree tree(SmallLibrary(), "music");
    const BrowseResult r = Browse(tree, Children("0"), kBase);
    EXPECT_EQ(r.totalMatches, 4u);
    EXPECT_EQ(r.numberReturned, 4u);
    const Didl didl(r.result);
    EXPECT_EQ(didl.Titles(), (std::vector<std::string>{"m dir", "z dir", "a", "b"}));
    const auto objects = didl.Objects();
    EXPECT_STREQ(objects[0].name(), "container");
    EXPECT_STREQ(objects[0].attribute("childCount").value(), "1");
    // Only direct children count: c.mp3 and the folder "deeper" make 2, and d.mp3 belongs to
    // "deeper".
    EXPECT_STREQ(objects[1].attribute("childCount").value(), "2");
    EXPECT_STREQ(objects[2].name(), "item");
    for (const auto& o : objects) EXPECT_STREQ(o.attribute("parentID").value(), "0");
}

TEST(Browse, AnItemHasOneResPerProfileInOrderWithTheStreamsFeaturesAndTheServersInfo) {
    const std::vector<ServedFile> files = SmallLibrary();
    const ContentTree tree(files, "music");
    const std::string id = "i" + FileCatalog::IdFor("a.mp3");
    const Didl didl(Browse(tree, {id, "BrowseMetadata", "*", 0, 0, ""}, kBase).result);
    const pugi::xml_node item = didl.root.child("item");
    EXPECT_STREQ(item.attribute("id").value(), id.c_str());
    EXPECT_STREQ(item.child_value("upnp:class"), "object.item.audioItem.musicTrack");
    std::vector<pugi::xml_node> res;
    for (pugi::xml_node r : item.children("res")) res.push_back(r);
    // Fatal, because the checks below index both entries.
    ASSERT_EQ(res.size(), 2u);
    // Element 1 in SmallLibrary's own order, not in the sorted order of the tree.
    const ServedFile& a = files[1];
    EXPECT_EQ(std::string(res[0].attribute("protocolInfo").value()), "http-get:*:audio/mpeg:" + ContentFeatures(a.resources[0].profile));
    // The LPCM stream is served with its exact length: byte seeks besides time seeks.
    ProfileFacts lpcm = a.resources[1].profile;
    lpcm.byteSeekable = true;
    EXPECT_EQ(std::string(res[1].attribute("protocolInfo").value()), "http-get:*:audio/L16;rate=44100;channels=2:" + ContentFeatures(lpcm));
    // The comparison above has ContentFeatures on both sides and would hold whatever it wrote.
    // This literal pins the value: in DLNA.ORG_OP the first digit stands for time seeks and the
    // second for byte seeks.
    EXPECT_NE(std::string(res[1].attribute("protocolInfo").value()).find("DLNA.ORG_OP=11"), std::string::npos);
    EXPECT_EQ(std::string(res[0].child_value()), kBase + a.resources[0].path);
    EXPECT_STREQ(res[0].attribute("size").value(), "32000");
    EXPECT_STREQ(res[0].attribute("duration").value(), "0:00:02.000");
    EXPECT_STREQ(res[0].attribute("bitrate").value(), "16000");
    // The size comes from the resource's info, which has none for LPCM, even though byte seeks are
    // announced.
    EXPECT_TRUE(res[1].attribute("size").empty());
    EXPECT_STREQ(res[1].attribute("bitsPerSample").value(), "16");
}

TEST(Browse, PagesTileTheChildrenWithoutGapOrRepeat) {
    std::vector<ServedFile> files;
    // Counting from 1000 gives every name four digits, so the order by text is also the order by
    // number, 1000 to 1249, and the loop below can foretell each title.
    for (int i = 0; i < 250; ++i) files.push_back(File("many/" + std::to_string(1000 + i) + ".mp3"));
    const ContentTree tree(files, "music");
    // The folder "many" is the root's only child. Its id is copied into a string before the
    // temporary document goes away.
    const std::string folder = Didl(Browse(tree, Children("0"), kBase).result).Objects()[0].attribute("id").value();
    std::vector<std::string> seen;
    // Three pages, from 0, 100 and 200, holding 100, 100 and 50 titles. The total stays 250 on
    // each, since it counts the children and not the page.
    for (uint32_t start = 0; start < 300; start += 100) {
        const BrowseResult page = Browse(tree, Children(folder, start, 100), kBase);
        EXPECT_EQ(page.totalMatches, 250u);
        EXPECT_EQ(page.numberReturned, start < 200 ? 100u : 50u);
        for (const std::string& t : Didl(page.result).Titles()) seen.push_back(t);
    }
    ASSERT_EQ(seen.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(1000 + i));
    // A start past the last child is no error: the page is empty and the total is still given.
    const BrowseResult beyond = Browse(tree, Children(folder, 400, 10), kBase);
    EXPECT_EQ(beyond.numberReturned, 0u);
    EXPECT_EQ(beyond.totalMatches, 250u);
}

TEST(Browse, TheFilterKeepsTheRequiredPropertiesAndOnlyTheOptionalOnesItNames) {
    const ContentTree tree(SmallLibrary(), "music");
    struct Case {
        std::string filter;
        bool res, size, duration, childCount;
    };
    // Naming an attribute brings its element along, so "res@size" gives res as well, but "res"
    // alone brings no optional attribute. Blanks around the commas are ignored, and childCount may
    // be named with or without its element.
    const Case cases[] = {
        {"*", true, true, true, true},
        {"", false, false, false, false},
        {"dc:title", false, false, false, false},
        {"res", true, false, false, false},
        {"res@size", true, true, false, false},
        {"dc:title, res@duration ,@childCount", true, false, true, true},
        {"container@childCount", false, false, false, true},
    };
    for (const Case& c : cases) {
        const Didl didl(Browse(tree, Children("0", 0, 0, c.filter), kBase).result);
        const pugi::xml_node container = didl.root.child("container");
        const pugi::xml_node item = didl.root.child("item");
        for (pugi::xml_node o : {container, item}) {
            EXPECT_FALSE(o.attribute("id").empty()) << c.filter;
            EXPECT_FALSE(o.attribute("parentID").empty()) << c.filter;
            EXPECT_STREQ(o.attribute("restricted").value(), "1") << c.filter;
            EXPECT_NE(std::string(o.child_value("dc:title")), "") << c.filter;
            EXPECT_NE(std::string(o.child_value("upnp:class")), "") << c.filter;
        }
        // When the filter drops res this is a null node whose attributes all read as empty, so the
        // size and duration checks below need no guard. Only protocolInfo does, being required
        // wherever res is present.
        const pugi::xml_node res = item.child("res");
        EXPECT_EQ(!res.empty(), c.res) << c.filter;
        if (res) {
            EXPECT_FALSE(res.attribute("protocolInfo").empty()) << c.filter;
        }
        EXPECT_EQ(!res.attribute("size").empty(), c.size) << c.filter;
        EXPECT_EQ(!res.attribute("duration").empty(), c.duration) << c.filter;
        EXPECT_EQ(!container.attribute("childCount").empty(), c.childCount) << c.filter;
    }
}

// An explicit sort mixes folders and files by title alone, so "+dc:title" puts a and b before "m
// dir", unlike the folders-first order of an empty sort.
TEST(Browse, SortingByTitleBothWaysAndOtherKeysRefused) {
    const ContentTree tree(SmallLibrary(), "music");
    BrowseRequest r = Children("0");
    r.sortCriteria = "-dc:title";
    EXPECT_EQ(Didl(Browse(tree, r, kBase).result).Titles(), (std::vector<std::string>{"z dir", "m dir", "b", "a"}));
    r.sortCriteria = "+dc:title";
    EXPECT_EQ(Didl(Browse(tree, r, kBase).result).Titles(), (std::vector<std::string>{"a", "b", "m dir", "z dir"}));
    r.sortCriteria = "+upnp:artist";
    try {
        Browse(tree, r, kBase);
        // Reached only if Browse returns normally. An exception of another type is not caught
        // here, and GoogleTest reports it as a failure of the test.
        ADD_FAILURE() << "accepted";
    } catch (const ActionError& e) {
        EXPECT_EQ(e.code(), kUnsupportedSortCriteria);
    }
}

TEST(Browse, MistakesGetTheirErrors) {
    const ContentTree tree(SmallLibrary(), "music");
    struct Case {
        const char* what;
        BrowseRequest request;
        int code;
    };
    // The unserved file has a well-formed id, yet the tree does not hold it, so it gets the same
    // error as an unknown one. Metadata describes a single object, so a starting index other than
    // 0 is an invalid argument.
    const Case cases[] = {
        {"unknown object", Children("i0000000000000000"), kNoSuchObject},
        {"an unserved file", Children("i" + FileCatalog::IdFor("x.mp3")), kNoSuchObject},
        {"empty id", Children(""), kNoSuchObject},
        {"bad flag", {"0", "BrowseEverything", "*", 0, 0, ""}, kInvalidArgs},
        {"metadata from index 1", {"0", "BrowseMetadata", "*", 1, 0, ""}, kInvalidArgs},
    };
    for (const Case& c : cases) {
        try {
            Browse(tree, c.request, kBase);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ActionError& e) {
            EXPECT_EQ(e.code(), c.code) << c.what;
        }
    }
}

TEST(Browse, ObjectIdsComeFromPathsSoTheyOutliveARestartAndNameTheirParents) {
    const ContentTree first(SmallLibrary(), "music");
    // The second tree stands for the same folder after a restart: its files come in another order
    // and one is new, so an id made from a position or a counter would differ.
    std::vector<ServedFile> reordered = SmallLibrary();
    std::reverse(reordered.begin(), reordered.end());
    reordered.push_back(File("new.mp3"));
    const ContentTree second(reordered, "music");
    const std::string d = "i" + FileCatalog::IdFor("z dir/deeper/d.mp3");
    const Didl a(Browse(first, {d, "BrowseMetadata", "*", 0, 0, ""}, kBase).result);
    const Didl b(Browse(second, {d, "BrowseMetadata", "*", 0, 0, ""}, kBase).result);
    const std::string parent = a.root.child("item").attribute("parentID").value();
    EXPECT_EQ(parent, b.root.child("item").attribute("parentID").value());
    // The parent is "deeper", whose parent is "z dir", whose parent is the root.
    const Didl deeper(Browse(first, {parent, "BrowseMetadata", "*", 0, 0, ""}, kBase).result);
    EXPECT_STREQ(deeper.root.child("container").child_value("dc:title"), "deeper");
    const Didl zdir(Browse(first, {deeper.root.child("container").attribute("parentID").value(), "BrowseMetadata", "*", 0, 0, ""}, kBase).result);
    EXPECT_STREQ(zdir.root.child("container").child_value("dc:title"), "z dir");
    EXPECT_STREQ(zdir.root.child("container").attribute("parentID").value(), "0");
    // The lists differ both in order and in content, so this does not show whether order alone
    // would change the fingerprint.
    EXPECT_NE(first.fingerprint(), second.fingerprint());
}

TEST(Browse, NamesThatAreNotTextStillMakeAWellFormedDocument) {
    const ContentTree tree({File("bad\xff\xfe name\x01.mp3"), File("<&\">'.mp3")}, "music");
    // "<" sorts before "b", so the file added second comes first.
    const BrowseResult r = Browse(tree, Children("0"), kBase);
    const Didl didl(r.result);
    const std::vector<std::string> titles = didl.Titles();
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], "<&\">'");
    // Each of the two bytes that are not UTF-8 becomes one U+FFFD, three bytes long, while the
    // control character, which XML 1.0 cannot hold, is dropped.
    EXPECT_EQ(titles[1], "bad\xEF\xBF\xBD\xEF\xBF\xBD name");
}

// Control points have read these documents for long: the writer keeps their
// text exactly, each attribute and element in its place.
TEST(DidlWriter, WritesTheDocumentAsItAlwaysWasWithItsTextMadeFit) {
    // Stops before the closing bracket, so that it serves both the empty document, closed with
    // "/>", and those with content, which go on with ">".
    const std::string start =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";
    const DidlFilter all("*");
    DidlWriter empty(all);
    EXPECT_EQ(empty.Finish(), start + "/>");

    DidlWriter w(all);
    DidlDetails album;
    // Given here and left unset for the track below, whose class then comes out as the music track
    // default.
    album.upnpClass = "object.container.album.musicAlbum";
    album.artist = "A & B";
    album.albumArtUri = "http://h/cover/1?a=1&b=2";
    album.albumArtProfile = "JPEG_TN";
    w.AddContainer("album/1", "albums", "<Best> \"of\"\x01", 12, album, true);
    DidlDetails track;
    track.artist = "A & B";
    track.album = "x\xff";
    track.genre = "Rock";
    track.date = "2004";
    track.trackNumber = 3;
    // The empty title must still be written as an element, since dc:title is required. The tab in
    // size has to come out as a character reference: an XML parser turns a raw tab in an attribute
    // into a blank.
    w.AddItem("i1", "album/1", "", {{"http://h/media/1/mp3", "http-get:*:audio/mpeg:*", {{"duration", "0:00:01.000"}, {"size", "1\t2"}}}},
              track);
    // The writer sets the order, not the caller: the date follows the track number though it was
    // assigned first. Quotes stay as they are in element text, and the \x01 in the album's title
    // is gone.
    EXPECT_EQ(w.Finish(),
              start +
                  "><container id=\"album/1\" parentID=\"albums\" restricted=\"1\" childCount=\"12\" searchable=\"1\">"
                  "<dc:title>&lt;Best&gt; \"of\"</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>"
                  "<upnp:artist>A &amp; B</upnp:artist>"
                  "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://h/cover/1?a=1&amp;b=2</upnp:albumArtURI></container>"
                  "<item id=\"i1\" parentID=\"album/1\" restricted=\"1\"><dc:title></dc:title>"
                  "<upnp:class>object.item.audioItem.musicTrack</upnp:class><upnp:artist>A &amp; B</upnp:artist>"
                  "<upnp:album>x\xEF\xBF\xBD</upnp:album><upnp:genre>Rock</upnp:genre>"
                  "<upnp:originalTrackNumber>3</upnp:originalTrackNumber><dc:date>2004</dc:date>"
                  "<res protocolInfo=\"http-get:*:audio/mpeg:*\" duration=\"0:00:01.000\" size=\"1&#09;2\">http://h/media/1/mp3</res>"
                  "</item></DIDL-Lite>");

    // A filter leaves out what it does not name, attributes of res too.
    const DidlFilter some("res@size");
    DidlWriter f(some);
    // The track still carries artist, album, genre, date and number, and none of them may appear.
    // The res keeps protocolInfo, which is required, and loses duration.
    f.AddItem("i1", "0", "t", {{"u", "p", {{"duration", "1"}, {"size", "2"}}}}, track);
    EXPECT_EQ(f.Finish(), start + "><item id=\"i1\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title>"
                                  "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                                  "<res protocolInfo=\"p\" size=\"2\">u</res></item></DIDL-Lite>");
}

// Written into a SOAP answer, the document is exactly the one written alone,
// escaped as an argument's content, after what the answer had begun.
TEST(DidlWriter, IntoAnAnswerItIsTheDocumentEscapedOnceMore) {
    // The literal is split after \x1f because b, a and d are hex digits too and would be read as
    // part of the escape. The \xc3 before the bracket is a UTF-8 lead byte without its
    // continuation; the text after it is valid UTF-8 of two and three bytes.
    const std::string texts[] = {"", "plain", "<a b=\"c\">&amp;</a>", "'\"&<>", "\t\r\n", "\x01\x1f" "bad\xff\xc3(", "\xC3\xA9\xE2\x82\xAC", "]]>"};
    const DidlFilter all("*");
    for (const std::string& t : texts) {
        DidlDetails d;
        // One text goes into every field, so each place of the document, element or attribute,
        // meets each kind of character.
        d.artist = d.album = d.genre = d.date = d.albumArtUri = d.albumArtProfile = t;
        d.trackNumber = 2;
        const std::vector<DidlResource> res = {{t, t, {{"duration", t}, {"size", t}}}};
        DidlWriter alone(all);
        // The target's text is what the answer has begun with, and the flag asks for the document
        // to be escaped as an argument's content.
        DidlWriter into(all, {"<u:BrowseResponse><Result>", true});
        for (DidlWriter* w : {&alone, &into}) {
            w->AddContainer("c" + t, t, t, 3, d, true);
            w->AddItem("i" + t, t, t, res, d);
        }
        std::string expected = "<u:BrowseResponse><Result>";
        // Only the document is escaped; the beginning of the answer is markup already. Finish also
        // ends the first document of this writer, so the next AddItem starts a new one.
        AppendXml(expected, alone.Finish(), XmlEscape::Argument);
        EXPECT_EQ(into.Finish(), expected) << t;
        // Finished, it writes documents of its own again.
        into.AddItem("i", "0", t, res, d);
        alone.AddItem("i", "0", t, res, d);
        // Compared without further escaping: the target's text and its escaping applied to the
        // first document only.
        EXPECT_EQ(into.Finish(), alone.Finish()) << t;
    }
    // Even with no objects the root element is escaped, its quotes included, and the "x" before it
    // is left as given.
    DidlWriter empty(all, {"x", true});
    EXPECT_EQ(empty.Finish(), "x&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
                              "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;/&gt;");
}

// An item's body written once below no base, and joined to a base and ids
// as items are written, is the item written with its whole URLs: for every
// filter and target, in another writer of the same filter and target too,
// whatever the base holds.
TEST(DidlWriter, ABodyWrittenBeforeAndJoinedToItsBaseIsTheItemWrittenWhole) {
    // The & in the second path must be escaped when the body is written, before any base is known.
    // Only the first resource has a size and only the second a bitrate, so a filter naming one of
    // them treats the two differently.
    const std::vector<DidlResource> paths = {{"/media/1/mp3", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", {{"duration", "0:00:02.000"}, {"size", "46"}}},
                                             {"/media/1/l&pcm", "http-get:*:audio/L16;rate=44100", {{"duration", "0:00:02.000"}, {"bitrate", "1"}}}};
    DidlDetails d;
    d.artist = "A & B";
    d.trackNumber = 3;
    d.albumArtUri = "/cover/7";
    d.albumArtProfile = "JPEG_TN";
    DidlDetails plain;
    // The filters cover bodies with both kinds of URL, with only the res or only the album art,
    // and with none, where the base has no place to go. One base holds characters that must be
    // escaped or dropped at the join, and the empty one leaves the paths as they are.
    for (const char* filter : {"*", "", "dc:title", "res", "res@size,dc:title", "upnp:artist, res@bitrate", "upnp:albumArtURI"})
        for (const bool inArgument : {false, true})
            for (const std::string base : {"http://127.0.0.1:8200", "http://h/a&b\"<>\x01\t", ""}) {
                const DidlFilter f(filter);
                std::vector<DidlResource> whole = paths;
                for (DidlResource& r : whole) r.url = base + r.url;
                DidlDetails wholeDetails = d;
                wholeDetails.albumArtUri = base + d.albumArtUri;
                // The reference: each URL is whole before the writer sees it, so base and path are
                // escaped together.
                DidlWriter expected(f, {"<Result>", inArgument});
                expected.AddItem("i1", "all", "t", whole, wholeDetails);
                expected.AddItem("i2", "album/4", "u<", {}, plain);
                DidlWriter early(f, {"<Result>", inArgument});
                // Neither ids nor base are given here; both come with the AddItem that takes the
                // body. That lets one body serve under several parents and bases, but only for the
                // same filter and target, since both shape its text.
                const std::string body = early.ItemBody("t", paths, d);
                DidlWriter joined(f, {"<Result>", inArgument});
                joined.AddItem("i1", "all", body, base);
                // The same writer makes a second body, for an item with no URL at all, so the base
                // must leave no trace in it.
                joined.AddItem("i2", "album/4", early.ItemBody("u<", {}, plain), base);
                EXPECT_EQ(joined.Finish(), expected.Finish()) << filter << " " << inArgument << " " << base;
            }
}

TEST(ContentDirectory, AChangedFolderRaisesTheSystemUpdateIdAndAnUnchangedOneDoesNot) {
    std::vector<ServedFile> files = SmallLibrary();
    int scans = 0;
    // A refresh of zero makes each call scan again. The lambda holds files by reference, so the
    // edits below are seen by the next scan.
    ContentDirectory directory([&] { ++scans; return files; }, "music", std::chrono::milliseconds(0));
    const uint32_t first = directory.SystemUpdateId();
    EXPECT_EQ(directory.SystemUpdateId(), first);
    files.push_back(File("late.mp3"));
    EXPECT_EQ(directory.SystemUpdateId(), first + 1);
    // The late file keeps its MP3 resource and stays served, so a change in a file's resources
    // alone must raise the id too.
    files.back().resources.pop_back();
    EXPECT_EQ(directory.SystemUpdateId(), first + 2);
    EXPECT_EQ(directory.SystemUpdateId(), first + 2);
    // One scan for each of the five SystemUpdateId calls, which shows that the unchanged answers
    // came from fresh scans and not from a kept one.
    EXPECT_EQ(scans, 5);
}

TEST(ContentDirectory, PagesWithinTheRefreshSeeOneSnapshot) {
    std::vector<ServedFile> files = SmallLibrary();
    int scans = 0;
    // The first call below takes the snapshot, and an hour's refresh keeps it for the rest of the
    // test.
    ContentDirectory directory([&] { ++scans; return files; }, "music", std::chrono::hours(1));
    const uint32_t first = directory.SystemUpdateId();
    // Were Invoke to scan again, it would find nothing and TotalMatches would be 0 instead of 4.
    files.clear();
    // The arguments are text, numbers included, as they arrive in a SOAP request; Invoke has to
    // turn them into a browse request.
    const SoapCall browse{ContentDirectoryTable().Find("Browse"),
                          {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"}, {"StartingIndex", "0"},
                           {"RequestedCount", "0"}, {"SortCriteria", ""}}};
    const Arguments out = directory.Invoke(browse, kBase);
    EXPECT_EQ(ArgumentValue(out, "TotalMatches"), "4");
    EXPECT_EQ(ArgumentValue(out, "UpdateID"), std::to_string(first));
    EXPECT_EQ(scans, 1);
}

TEST(ConnectionManager, OneOutputConnectionAndEveryProtocolTheServerGives) {
    const ServedResource mp3 = Mp3("x"), lpcm = Lpcm("x");
    const ConnectionManager cm({ProtocolInfo(mp3.profile), ProtocolInfo(lpcm.profile)});
    const ActionEntry* get = ConnectionManagerTable().Find("GetProtocolInfo");
    const Arguments protocols = cm.Invoke({get, {}});
    // The first output is the source list, joined by commas in the order given to the constructor.
    // The second, the sink list, is empty because the server only sends.
    EXPECT_EQ(protocols[0].second, ProtocolInfo(mp3.profile) + "," + ProtocolInfo(lpcm.profile));
    EXPECT_EQ(protocols[1].second, "");
    const ActionEntry* info = ConnectionManagerTable().Find("GetCurrentConnectionInfo");
    const Arguments zero = cm.Invoke({info, {{"ConnectionID", "0"}}});
    EXPECT_EQ(zero.back(), (std::pair<std::string, std::string>{"Status", "OK"}));
    try {
        // Connection 0 is the only one there is, so any other number must be refused and not
        // answered with the data of connection 0.
        cm.Invoke({info, {{"ConnectionID", "7"}}});
        ADD_FAILURE() << "connection 7 accepted";
    } catch (const ActionError& e) {
        EXPECT_EQ(e.code(), kInvalidConnectionReference);
    }
}

}  // namespace
}  // namespace kvo::host::upnp
