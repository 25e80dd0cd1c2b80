// The music ContentDirectory over a real index, inside the process: the
// answers of a directory that keeps the items of the tracks it has written
// are those of one that has written none, and the cache that keeps them.
#include <gtest/gtest.h>

#include "LibraryFiles.h"
#include "MusicDirectory.h"
#include "MusicLibrary.h"
#include "Soap.h"

namespace kvo::host::upnp {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Holds asks for two things at once: the id and key last given to Use, and something kept under
// them. Right after the first Use it is therefore false, and the first Put makes it true for 4 and
// "1*" but not for a neighbouring id or key.
TEST(ItemCache, KeepsForOneKeyAndUpdateIdWithinItsBound) {
    MusicDirectory::ItemCache cache;
    cache.Use(4, "1*");
    EXPECT_EQ(cache.Find(1), nullptr);
    EXPECT_FALSE(cache.Holds(4, "1*"));
    cache.Put(1, "a");
    EXPECT_TRUE(cache.Holds(4, "1*"));
    EXPECT_FALSE(cache.Holds(5, "1*"));
    EXPECT_FALSE(cache.Holds(4, "0*"));
    // An empty part counts as kept although it adds no bytes, so a caller must tell a miss by the
    // null pointer and not by an empty string.
    cache.Put(2, "");
    ASSERT_NE(cache.Find(1), nullptr);
    EXPECT_EQ(*cache.Find(1), "a");
    ASSERT_NE(cache.Find(2), nullptr);
    // Putting under a number already kept replaces the part and its share of the total: "bc" and
    // "" make 2 bytes, where a leftover "a" would make it 3.
    cache.Put(1, "bc");
    EXPECT_EQ(*cache.Find(1), "bc");
    EXPECT_EQ(cache.Bytes(), 2u);
    cache.Use(4, "1*");
    EXPECT_EQ(*cache.Find(1), "bc");
    // Another filter or target, or a change of the index: nothing kept.
    for (const auto& [id, key] : std::vector<std::pair<uint32_t, std::string>>{{4, "0*"}, {5, "0*"}, {5, "0dc:title"}}) {
        // The pairs change one thing at a time: from 4 and "1*" first the key, then the id, then
        // the key again. Either change alone has to empty the cache and bring its byte count back
        // to zero.
        cache.Put(1, "x");
        cache.Use(id, key);
        EXPECT_EQ(cache.Find(1), nullptr) << id << key;
        EXPECT_EQ(cache.Bytes(), 0u);
    }
    // Full, it keeps the newest; one part beyond the bound is not kept.
    const std::string part(64 << 10, 'r');
    // Half as many parts again as fit, so the loop must run past the bound: room for 100 parts
    // would give 150 puts.
    const int64_t count = static_cast<int64_t>(MusicDirectory::ItemCache::kMaxBytes / part.size()) * 3 / 2;
    for (int64_t t = 1; t <= count; ++t) {
        cache.Put(t, part);
        EXPECT_LE(cache.Bytes(), MusicDirectory::ItemCache::kMaxBytes);
        // Room has to be made by dropping older parts, since the one just put must be found even
        // when the cache was full.
        EXPECT_NE(cache.Find(t), nullptr);
    }
    EXPECT_EQ(cache.Find(1), nullptr);
    cache.Put(count + 1, std::string(MusicDirectory::ItemCache::kMaxBytes + 1, 'r'));
    EXPECT_EQ(cache.Find(count + 1), nullptr);
    EXPECT_LE(cache.Bytes(), MusicDirectory::ItemCache::kMaxBytes);
}

// Values go in as they are, so a caller must escape them for XML first, as the Search call below
// does with its quotes. The arguments appear in the order given.
std::string Envelope(const std::string& action, const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
                       " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
    return body + "</u:" + action + "></s:Body></s:Envelope>";
}

struct Call {
    std::string action;
    std::string body;
};

Call BrowseCall(const std::string& id, const std::string& filter, const std::string& start, const std::string& count) {
    return {"Browse", Envelope("Browse", {{"ObjectID", id},
                                          {"BrowseFlag", "BrowseDirectChildren"},
                                          {"Filter", filter},
                                          {"StartingIndex", start},
                                          {"RequestedCount", count},
                                          {"SortCriteria", ""}})};
}

// Both ways a directory answers: written into the envelope, or as arguments.
std::string Answer(MusicDirectory& directory, const Call& c, const std::string& base, bool text) {
    const SoapCall call = ReadSoapCall(c.body, ContentDirectoryTable(), c.action);
    if (text) return directory.AnswerText(call, base);
    std::string out;
    // The pairs are joined into one string, so a single comparison covers names, values and their
    // order.
    for (const auto& [name, value] : directory.Invoke(call, base)) out += name + "=" + value + "\n";
    return out;
}

TEST(MusicDirectory, AnswersWithTheItemsItKeptAreThoseOfADirectoryThatKeptNone) {
    TempDir dir;
    const fs::path music = dir.path() / "music";
    std::vector<test::TrackSpec> specs = test::AlbumLibrary(12, 6, true);
    for (const test::TrackSpec& s : specs) test::WriteTrack(music, s);
    library::MusicLibrary lib(music, dir.path() / "state", test::LibraryServer::Get().client());
    // The index is filled here, and the album and folder ids below are read from it, so this must
    // come first.
    lib.Refresh();
    const std::string album = MusicDirectory::ObjectId({library::ContainerKind::Album, lib.index().Albums({0, 1}).items.at(0).id});
    const std::vector<library::TrackRecord> first = lib.index().Tracks({library::ContainerKind::AllTracks, 0}, {0, 1}).items;
    ASSERT_EQ(first.size(), 1u);
    const std::string folder = MusicDirectory::ObjectId({library::ContainerKind::Folder, first[0].folderId});

    const std::vector<Call> calls = {
        BrowseCall("all", "*", "0", "0"),
        BrowseCall(album, "*", "0", "0"),
        BrowseCall(folder, "*", "0", "0"),
        BrowseCall(folder, "*", "1", "2"),
        BrowseCall("all", "*", "3", "5"),
        BrowseCall("all", "dc:title,upnp:class,res,res@duration,res@size", "0", "0"),
        BrowseCall("all", "dc:title", "0", "0"),
        BrowseCall("all", "res@bitrate", "2", "4"),
        {"Search", Envelope("Search", {{"ContainerID", "0"},
                                       {"SearchCriteria", "dc:title contains &quot;Song&quot;"},
                                       {"Filter", "*"},
                                       {"StartingIndex", "0"},
                                       {"RequestedCount", "0"},
                                       {"SortCriteria", "-dc:title"}})},
    };
    // The second base holds an ampersand, which XML text cannot carry raw. Having two bases also
    // shows up a kept item that would bring the address of an earlier call into a later answer.
    const std::string bases[] = {"http://127.0.0.1:8200", "http://[::1]:9&1"};
    // This one directory lives through both checks and the change between them, while the ones it
    // is compared with are made anew.
    MusicDirectory kept(lib.index(), "music");
    auto check = [&](const char* when) {
        // Each call twice over, the calls, bases and targets interleaved.
        for (int round = 0; round < 2; ++round)
            for (const Call& c : calls)
                for (const std::string& base : bases)
                    for (const bool text : {true, false}) {
                        // Built inside the innermost loop so that it has answered nothing before;
                        // moved outward, it could answer from kept items itself and the comparison
                        // would prove little.
                        MusicDirectory fresh(lib.index(), "music");
                        const std::string expected = Answer(fresh, c, base, text);
                        // Two empty or failed answers would be equal too, so the expected one must
                        // hold a track title.
                        EXPECT_NE(expected.find("Song"), std::string::npos);
                        EXPECT_EQ(Answer(kept, c, base, text), expected) << when << " " << c.body << " " << base << " " << text;
                    }
    };
    check("at first");
    const std::string before = Answer(kept, calls[0], bases[0], true);
    EXPECT_NE(before.find("duration=&quot;00:00:00.3"), std::string::npos) << before.substr(0, 3000);

    // A file analysed anew, longer and retitled: its item tells so at once.
    specs[0].durationMs = 1500;
    specs[0].tags.title = "Retitled";
    // The relative path is unchanged, so this replaces the file already indexed. The Refresh after
    // it must bring the new duration, 1500 ms shown as 00:00:01.5, into the index that the
    // long-lived directory reads.
    test::WriteTrack(music, specs[0]);
    lib.Refresh();
    const std::string after = Answer(kept, calls[0], bases[0], true);
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("duration=&quot;00:00:01.5"), std::string::npos);
    EXPECT_NE(after.find("Retitled"), std::string::npos);
    // The whole round again over the changed index, so that items kept before the change would
    // show up as a difference from a new directory.
    check("after a change");
}

}  // namespace
}  // namespace kvo::host::upnp
