// "kvohost serve" over a generated tagged library, as a control point meets
// it: the music views and Search through SOAP, covers fetched by their
// albumArtURI, a warm restart that analyses nothing, and a file added while
// serving that appears in Browse and reaches a GENA subscriber.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "LibraryFiles.h"
#include "UpnpClient.h"
#include "support/Host.h"

namespace kvo::e2e {
namespace {

using namespace kvo::upnptest;

struct Announced {
    std::string location;
};

std::string WaitForDevice(ServedFolder& server) {
    const auto m = server.process().WaitForOutput(std::regex(R"re(UPnP media server "[^"]*" \(uuid:[0-9a-f-]+\) at (http://\S+))re"),
                                                  std::chrono::seconds(30));
    // The failure is recorded but does not end the test; the caller goes on with an empty
    // location, and the output of the process is in the message.
    if (!m) ADD_FAILURE() << "no device announced: " << server.process().out() << server.process().err();
    return m ? (*m)[1] : std::string();
}

// How many files the library analysed when it took in the folder; -1 when it never said.
int WaitForLibrary(ServedFolder& server) {
    // The first group is the number of files found and the second the number analysed: "24
    // file(s), 0 analysed" gives 0.
    const auto m = server.process().WaitForOutput(std::regex(R"(kvohost: library: (\d+) file\(s\), (\d+) analysed)"), std::chrono::seconds(90));
    if (!m) {
        ADD_FAILURE() << "the library never reported: " << server.process().out() << server.process().err();
        // No real count is negative, so a missing report cannot pass for a restart that analysed 0
        // files.
        return -1;
    }
    return std::stoi((*m)[2]);
}

// An object without a title gives an empty string and keeps its place, so the positions match
// those in the page.
std::vector<std::string> Titles(const BrowsePage& page) {
    std::vector<std::string> out;
    for (const pugi::xml_node& o : page.objects) out.emplace_back(o.child_value("dc:title"));
    return out;
}

// With start and count left at 0 the request is for the whole result, as a RequestedCount of 0
// asks for everything in ContentDirectory.
BrowsePage Search(const Url& cds, const std::string& container, const std::string& criteria, const std::string& sort = "",
                  uint32_t start = 0, uint32_t count = 0) {
    BrowsePage page;
    page.answer = Call(cds, kContentDirectory, "Search",
                       {{"ContainerID", container},
                        {"SearchCriteria", criteria},
                        {"Filter", "*"},
                        {"StartingIndex", std::to_string(start)},
                        {"RequestedCount", std::to_string(count)},
                        {"SortCriteria", sort}});
    // A Result that does not parse leaves the objects empty, so tests of refused calls look at the
    // error in the answer. The objects are handles into the page's own document and are good just
    // as long as that document lives.
    if (page.didl.load_string(page.answer.Value("Result").c_str()))
        for (pugi::xml_node n : page.didl.child("DIDL-Lite").children()) page.objects.push_back(n);
    return page;
}

// Browses the children of a container with a sort order, from the first one and without a limit on
// their number.
BrowsePage Sorted(const Url& cds, const std::string& id, const std::string& sort) {
    BrowsePage page;
    page.answer = Call(cds, kContentDirectory, "Browse",
                       {{"ObjectID", id},
                        {"BrowseFlag", "BrowseDirectChildren"},
                        {"Filter", "*"},
                        {"StartingIndex", "0"},
                        {"RequestedCount", "0"},
                        {"SortCriteria", sort}});
    if (page.didl.load_string(page.answer.Value("Result").c_str()))
        for (pugi::xml_node n : page.didl.child("DIDL-Lite").children()) page.objects.push_back(n);
    return page;
}

// The title must match exactly, and the first of several equal ones wins. When none matches, the
// failure is recorded and an empty id returned, so the browse that follows still runs.
std::string IdOf(const BrowsePage& page, const std::string& title) {
    for (const pugi::xml_node& o : page.objects)
        if (title == o.child_value("dc:title")) return o.attribute("id").value();
    ADD_FAILURE() << "no object titled " << title;
    return {};
}

// A GENA subscriber: an HTTP listener on loopback that keeps the bodies of
// the NOTIFY requests it is sent.
class Subscriber {
public:
    Subscriber() {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // The port in the zeroed address is 0, which lets the system pick a free one. It is known
        // once bind has succeeded, so getsockname comes last and writes it back into the same
        // address.
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(m_socket, 8) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            ADD_FAILURE() << "the subscriber cannot listen";
        m_port = ntohs(a.sin_port);
        // Started last, when the socket listens and the port is stored, as the thread uses the
        // socket straight away.
        m_thread = std::thread([this] { Run(); });
    }
    // The order matters: the flag lets Run leave its loop, join waits until it has, and the socket
    // is closed after that, so the thread does not poll a descriptor that is already closed. An
    // idle Run sees the flag within about 100 ms.
    ~Subscriber() {
        m_stop = true;
        m_thread.join();
        close(m_socket);
    }
    int port() const { return m_port; }

    // Waits (bounded) for an event whose body matches pattern; its body.
    std::optional<std::string> WaitFor(const std::regex& pattern, std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            {
                // The lock covers the scan and is released before the sleep, or Run could not add
                // a body meanwhile. Bodies are not removed, so an event that came before this call
                // is found as well, and the earliest match is returned.
                std::lock_guard lock(m_lock);
                for (const std::string& b : m_bodies)
                    if (std::regex_search(b, pattern)) return b;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    // Gives the bodies received so far, one after another, for the messages of failed checks.
    std::string All() {
        std::lock_guard lock(m_lock);
        std::string out;
        for (const std::string& b : m_bodies) out += b + "\n";
        return out;
    }

private:
    // Connections are served one after another on this thread. For each one it reads a full
    // request, stores the body, answers 200 and closes.
    void Run() {
        while (!m_stop) {
            pollfd p{m_socket, POLLIN, 0};
            // The short timeout is there for the stop flag, which is looked at again after each
            // quiet 100 ms.
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            char buffer[4096];
            for (;;) {
                // What has arrived is examined before more is read, since head and body may come
                // in one piece or in many.
                const size_t head = got.find("\r\n\r\n");
                if (head != std::string::npos) {
                    std::smatch m;
                    const std::string h = got.substr(0, head);
                    // Without a Content-Length the length is 0, and the request is kept as an
                    // empty body once its head is complete.
                    const size_t length = std::regex_search(h, m, std::regex("Content-Length: *(\\d+)", std::regex::icase)) ? std::stoul(m[1]) : 0;
                    // The 4 is the blank line after the head: with the head ending at 120 and a
                    // length of 300, the request is complete at 424 bytes.
                    if (got.size() >= head + 4 + length) {
                        std::lock_guard lock(m_lock);
                        m_bodies.push_back(got.substr(head + 4, length));
                        break;
                    }
                }
                pollfd q{c, POLLIN, 0};
                // The wait is cut into steps of 200 ms so that the 10-second limit is noticed even
                // when the sender stays silent.
                if (std::chrono::steady_clock::now() > end || poll(&q, 1, 200) < 0) break;
                if (!(q.revents & POLLIN)) continue;
                const ssize_t n = read(c, buffer, sizeof buffer);
                // The sender closed or the read failed before the body was complete, so nothing of
                // it is stored.
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (write(c, ok.data(), ok.size()) < 0) {
                // The publisher went away; nothing to tell it.
            }
            close(c);
        }
    }

    int m_socket = -1;
    int m_port = 0;
    // Set by the destructor on the test's thread and read by Run on its own, without the lock,
    // hence atomic.
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // guards m_bodies
    std::vector<std::string> m_bodies;
    std::thread m_thread;
};

class MusicServer : public ::testing::Test {
protected:
    HostEnvironment host;
    // Built from the directory of host, so host must stay declared before it. GoogleTest makes a
    // new fixture object for each test, so the members are not shared between tests.
    const fs::path media = host.dir() / "music";
    std::vector<test::TrackSpec> specs;

    void SetUp() override {
        specs = test::AlbumLibrary(24, 12, true);
        // The files of the first album named against their track order, so
        // that the album's order is seen to come from the tags.
        for (size_t i = 0; i < 12; ++i) {
            char name[64];
            // The numbers run backwards: Song 0 becomes "012 Song 0.mp3" and Song 11 becomes "001
            // Song 11.mp3". Only the path changes, not the tags, and it must be set before the
            // files are written below.
            std::snprintf(name, sizeof name, "Artist 00/Album 000/%03zu Song %zu.mp3", 12 - i, i);
            specs[i].relative = name;
        }
        for (const test::TrackSpec& s : specs) test::WriteTrack(media, s);
    }

    // Fills in the device for the caller and returns the control address of its ContentDirectory.
    // If the device has none, an empty address is returned, and the calls made with it are what
    // fails.
    Url Directory(ServedFolder& server, DeviceDocument& device) {
        std::string text;
        const std::string location = WaitForDevice(server);
        EXPECT_TRUE(FetchDevice(location, device, text)) << location;
        return device.Control(kContentDirectory).value_or(Url{});
    }
};

TEST_F(MusicServer, TheViewsGiveTheTracksInTheirOrderWithTheirTagsResAndCovers) {
    ServedFolder server(host, media);
    DeviceDocument device;
    const Url cds = Directory(server, device);
    // With no earlier run in this environment, each of the 24 files has to be analysed. The wait
    // also makes sure that the library is in before its views are browsed.
    EXPECT_EQ(WaitForLibrary(server), 24);

    const BrowsePage root = Browse(cds, "0", "BrowseDirectChildren");
    EXPECT_EQ(Titles(root), (std::vector<std::string>{"Folders", "Artists", "Albums", "Genres", "All tracks"}));
    const BrowsePage albums = Browse(cds, IdOf(root, "Albums"), "BrowseDirectChildren");
    EXPECT_EQ(Titles(albums), (std::vector<std::string>{"Album 0", "Album 1"}));
    EXPECT_STREQ(albums.objects.at(0).child_value("upnp:class"), "object.container.album.musicAlbum");

    // The first album by disc and track, whatever its file names say.
    const BrowsePage album = Browse(cds, IdOf(albums, "Album 0"), "BrowseDirectChildren");
    // This must end the test on a mismatch, because the loop below indexes twelve objects.
    ASSERT_EQ(album.objects.size(), 12u);
    std::vector<const test::TrackSpec*> expected;
    for (size_t i = 0; i < 12; ++i) expected.push_back(&specs[i]);
    // Compared as pairs, so the disc decides and the track number only breaks ties: disc 1 track 9
    // comes before disc 2 track 1. Sorting pointers leaves specs in its own order for the later
    // checks.
    std::sort(expected.begin(), expected.end(), [](auto* a, auto* b) { return std::pair(a->tags.disc, a->tags.track) < std::pair(b->tags.disc, b->tags.track); });
    for (size_t i = 0; i < 12; ++i) {
        const pugi::xml_node item = album.objects[i];
        EXPECT_EQ(item.child_value("dc:title"), expected[i]->tags.title) << i;
        EXPECT_EQ(item.child_value("upnp:artist"), expected[i]->tags.artist);
        EXPECT_EQ(item.child_value("upnp:album"), expected[i]->tags.album);
        EXPECT_EQ(item.child_value("upnp:genre"), expected[i]->tags.genre);
        EXPECT_EQ(item.child_value("upnp:originalTrackNumber"), std::to_string(expected[i]->tags.track));
        EXPECT_EQ(item.child_value("dc:date"), std::to_string(expected[i]->tags.year));
    }
    // The res stream what they claim, with the stream's own contentFeatures.
    const pugi::xml_node first = album.objects.at(0);
    const pugi::xml_node res = first.child("res");
    ASSERT_TRUE(res);
    const auto url = Url::Parse(res.text().get());
    ASSERT_TRUE(url);
    httplib::Client streams(url->host, url->port);
    streams.set_read_timeout(30);
    const auto head = streams.Head(url->path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The fourth field of protocolInfo holds the DLNA parameters. A player picks a res by them, so
    // the stream's own header has to say the same.
    EXPECT_EQ(ProtocolInfoFields(res.attribute("protocolInfo").value()).at(3), head->get_header_value("contentFeatures.dlna.org"));

    // The cover: a thumbnail of at most 160 px, by the id in its URI.
    const pugi::xml_node art = first.child("upnp:albumArtURI");
    ASSERT_TRUE(art);
    EXPECT_STREQ(art.attribute("dlna:profileID").value(), "JPEG_TN");
    const auto artUrl = Url::Parse(art.text().get());
    ASSERT_TRUE(artUrl);
    EXPECT_NE(artUrl->path.find("/cover/"), std::string::npos);
    const auto cover = streams.Get(artUrl->path);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->status, 200);
    EXPECT_EQ(cover->get_header_value("Content-Type"), "image/jpeg");
    // A JPEG starts with these three bytes, so the body is checked apart from what its
    // Content-Type says.
    EXPECT_EQ(cover->body.substr(0, 3), std::string("\xff\xd8\xff"));
    // Zero, a number with no cover, an encoded slash and digits followed by a letter must each end
    // in a plain 404; the last shows that an id is not read just as far as its digits go.
    for (const char* bad : {"/cover/0", "/cover/999999", "/cover/..%2Fmusic", "/cover/1x"}) {
        const auto r = streams.Get(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 404) << bad;
    }

    // Artists -> albums -> tracks; genres; all tracks, sorted as asked.
    const BrowsePage artists = Browse(cds, IdOf(root, "Artists"), "BrowseDirectChildren");
    EXPECT_EQ(Titles(artists), (std::vector<std::string>{"Artist 0"}));
    const BrowsePage artistAlbums = Browse(cds, IdOf(artists, "Artist 0"), "BrowseDirectChildren");
    EXPECT_EQ(Titles(artistAlbums), (std::vector<std::string>{"Album 0", "Album 1"}));
    const BrowsePage genres = Browse(cds, IdOf(root, "Genres"), "BrowseDirectChildren");
    EXPECT_EQ(Titles(genres), (std::vector<std::string>{"Jazz", "Rock"}));
    EXPECT_EQ(Browse(cds, IdOf(genres, "Rock"), "BrowseDirectChildren").objects.size(), 12u);
    const BrowsePage all = Sorted(cds, IdOf(root, "All tracks"), "-dc:title");
    std::vector<std::string> titles;
    for (const test::TrackSpec& s : specs) titles.push_back(s.tags.title);
    // Sorting through reverse iterators gives descending order. Titles compare as text, so "Song
    // 3" stands ahead of "Song 20".
    std::sort(titles.rbegin(), titles.rend());
    EXPECT_EQ(Titles(all), titles);
    EXPECT_EQ(all.answer.Value("TotalMatches"), "24");
    // Starting at 20 and asking for 10 leaves 4 of the 24, while TotalMatches still tells the size
    // of the whole container.
    const BrowsePage page = Browse(cds, IdOf(root, "All tracks"), "BrowseDirectChildren", 20, 10);
    EXPECT_EQ(page.objects.size(), 4u);
    EXPECT_EQ(page.answer.Value("TotalMatches"), "24");
    // 709 is the UPnP error for a sort criterion that is not supported; the request is refused
    // rather than answered unsorted.
    EXPECT_EQ(Sorted(cds, IdOf(root, "All tracks"), "+upnp:nonsense").answer.upnpError, 709);

    // The folder tree is there as before.
    const BrowsePage folders = Browse(cds, IdOf(root, "Folders"), "BrowseDirectChildren");
    EXPECT_EQ(Titles(folders), (std::vector<std::string>{"Artist 00"}));
    // An item's metadata names its folder as parent.
    const BrowsePage meta = Browse(cds, first.attribute("id").value(), "BrowseMetadata");
    ASSERT_EQ(meta.objects.size(), 1u);
    EXPECT_EQ(meta.objects[0].child_value("dc:title"), expected[0]->tags.title);
    // Ids of a known form with a number that does not exist give 701, no such object, for both
    // browse flags, rather than an empty list.
    for (const char* unknown : {"album/999999", "artist/999999", "genre/999999", "folder/999999"})
        for (const char* flag : {"BrowseDirectChildren", "BrowseMetadata"}) EXPECT_EQ(Browse(cds, unknown, flag).answer.upnpError, 701) << unknown << " " << flag;
    EXPECT_EQ(Browse(cds, "ixyz", "BrowseMetadata").answer.upnpError, 701);
}

TEST_F(MusicServer, SearchAnswersTheCriteriaControlPointsSendAndRefusesMalformedOnes) {
    ServedFolder server(host, media);
    DeviceDocument device;
    const Url cds = Directory(server, device);
    EXPECT_EQ(WaitForLibrary(server), 24);
    const std::string caps = Call(cds, kContentDirectory, "GetSearchCapabilities", {}).Value("SearchCaps");
    for (const char* p : {"dc:title", "upnp:artist", "upnp:class"}) EXPECT_NE(caps.find(p), std::string::npos) << caps;

    // The match is by substring, so "Song 1" finds itself and Song 10 to Song 19, eleven in all,
    // but not a title such as "Song 21".
    const BrowsePage songs1 = Search(cds, "0", R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "Song 1")", "+dc:title");
    EXPECT_EQ(Titles(songs1), (std::vector<std::string>{"Song 1", "Song 10", "Song 11", "Song 12", "Song 13", "Song 14", "Song 15",
                                                        "Song 16", "Song 17", "Song 18", "Song 19"}));
    const BrowsePage either = Search(cds, "0", R"(dc:title = "Song 3" or dc:title = "Song 20")", "-dc:title");
    EXPECT_EQ(Titles(either), (std::vector<std::string>{"Song 3", "Song 20"}));
    // The limit of 5 cuts the page but not the count: TotalMatches gives the album's 12 tracks.
    const BrowsePage album1 = Search(cds, "0", R"(upnp:album = "Album 1")", "", 0, 5);
    EXPECT_EQ(album1.objects.size(), 5u);
    EXPECT_EQ(album1.answer.Value("TotalMatches"), "12");
    // Criteria that match nothing are a good request with a total of 0, unlike the malformed one
    // below, where the operator lacks its value and 708 comes back.
    EXPECT_EQ(Search(cds, "0", R"(upnp:artist = "Nobody")").answer.Value("TotalMatches"), "0");
    EXPECT_EQ(Search(cds, "0", R"(dc:title contains)").answer.upnpError, 708);
    // The criteria are valid here and just the sort order is not, so the error must be 709 and not
    // 708.
    EXPECT_EQ(Search(cds, "0", R"(dc:title contains "a")", "+upnp:nonsense").answer.upnpError, 709);
    EXPECT_EQ(Search(cds, "nowhere", "*").answer.upnpError, 701);
}

TEST_F(MusicServer, AWarmRestartAnalysesNoFile) {
    {
        // The inner block ends the first server before the second starts on the same folder and
        // environment. It has to analyse all 24 files, or the 0 expected later would show nothing
        // about what was carried over.
        ServedFolder server(host, media);
        EXPECT_EQ(WaitForLibrary(server), 24);
        EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
    }
    ServedFolder again(host, media);
    // 0 means that the library did report and took its data from the earlier run; a missing report
    // would give -1.
    EXPECT_EQ(WaitForLibrary(again), 0);
    // What the index holds is what is served.
    const auto client = again.Client();
    // A file that was not analysed again must still be served under its path.
    const auto r = client->Head(ServedFolder::MediaPath(specs[0].relative, "mp3"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(MusicServer, AFileAddedWhileServingIsBrowsedStreamedAndEventedAndOneRemovedIsGone) {
    ServedFolder server(host, media);
    DeviceDocument device;
    const Url cds = Directory(server, device);
    EXPECT_EQ(WaitForLibrary(server), 24);
    std::string eventPath;
    for (pugi::xml_node s : device.device.child("serviceList").children("service"))
        if (std::string(s.child_value("serviceType")) == kContentDirectory) eventPath = s.child_value("eventSubURL");
    // An empty path means that the device lists no such service, and the SUBSCRIBE request could
    // not be built.
    ASSERT_FALSE(eventPath.empty());
    // It must be listening before the request is sent, because its port goes into the CALLBACK
    // header and the first event may follow at once.
    Subscriber subscriber;
    const RawResponse subscribed =
        RawHttp(device.location.port, "SUBSCRIBE " + eventPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(device.location.port) +
                                          "\r\nCALLBACK: <http://127.0.0.1:" + std::to_string(subscriber.port()) +
                                          "/event>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(subscribed.status, 200) << subscribed.head;
    EXPECT_NE(subscribed.head.find("SID:"), std::string::npos) << subscribed.head;
    // The first event carries the state as it is.
    EXPECT_TRUE(subscriber.WaitFor(std::regex("SystemUpdateID"), std::chrono::seconds(20))) << subscriber.All();
    const std::string before = Browse(cds, "all", "BrowseDirectChildren").answer.Value("UpdateID");
    // Both ids are read before the file is written, as the later checks compare with them. This
    // one goes into the pattern below: with 5, the part (?!5<) rejects 5 itself but lets 57
    // through, because the "<" ends the number.
    const std::string systemBefore = Call(cds, kContentDirectory, "GetSystemUpdateID", {}).Value("Id");
    // With an empty id the pattern would accept whichever number came, the one in the first event
    // included.
    ASSERT_FALSE(systemBefore.empty());

    test::TrackSpec added;
    added.relative = "Artist 00/Album 001/099 Late.mp3";
    added.tags.title = "Late Arrival";
    added.tags.artist = "Artist 0";
    added.tags.album = "Album 1";
    added.tags.track = 9;
    added.tags.disc = 3;
    test::WriteTrack(media, added);
    // An event of a later SystemUpdateID than the one before the file came.
    const auto event = subscriber.WaitFor(
        std::regex("<SystemUpdateID>(?!" + systemBefore + "<)\\d+</SystemUpdateID>.*<ContainerUpdateIDs>[^<]*all,\\d+"), std::chrono::seconds(30));
    ASSERT_TRUE(event) << subscriber.All();
    // The album that took in the track has to be named as changed too, not just the view of all
    // tracks.
    EXPECT_NE(event->find("album/"), std::string::npos) << *event;

    // Searched as soon as the event is in, without polling, so the index must hold the track by
    // the time the event goes out.
    const BrowsePage found = Search(cds, "0", R"(dc:title = "Late Arrival")");
    ASSERT_EQ(found.objects.size(), 1u) << found.answer.body;
    EXPECT_NE(Browse(cds, "all", "BrowseDirectChildren").answer.Value("UpdateID"), before);
    const auto client = server.Client();
    const auto streamed = client->Get(ServedFolder::MediaPath(added.relative, "mp3"));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);

    fs::remove(media / added.relative);
    // Here the search is polled instead of waiting for an event: up to 150 tries with 200 ms
    // between them, about 30 seconds plus the searches themselves. The loop ends as soon as the
    // track is gone, and the check after it decides.
    for (int i = 0; i < 150 && Search(cds, "0", R"(dc:title = "Late Arrival")").objects.size() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Search(cds, "0", R"(dc:title = "Late Arrival")").objects.size(), 0u);
    // The path that streamed with 200 before must now give 404, so the file has left the served
    // paths as well as the search results.
    const auto gone = client->Get(ServedFolder::MediaPath(added.relative, "mp3"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

}  // namespace
}  // namespace kvo::e2e
