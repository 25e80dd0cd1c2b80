// The UPnP device of "kvohost serve" on loopback, as a control point meets
// it: its descriptions (checked by xmllint), Browse of a real folder whose
// res URLs stream what they claim, hostile SOAP, a folder that goes away,
// two servers on one machine and a UDN that outlives a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "HttpHeaders.h"
#include "UpnpClient.h"
#include "support/Host.h"

namespace kvo::e2e {
namespace {

using namespace kvo::upnptest;
using test::ReadFileBytes;

// Expands to a declaration and an if, so the variable stays in scope for the rest of the test and
// the macro must stand as a statement in the test body itself. GTEST_SKIP returns from the
// function it is used in; a missing tool therefore ends the test as skipped, not failed.
#define REQUIRE_PROGRAM(var, name)                 \
    const std::string var = FindProgram(name);      \
    if (var.empty()) GTEST_SKIP() << name " is not installed (scripts/deps installs it)"

// The device line serve prints: its name, UDN and description URL.
struct Announced {
    // The order matters: WaitForDevice fills the three by position from the capture groups of its
    // pattern.
    std::string name, udn, location;
};

// Waits up to 30 seconds for the line on the server's output and cuts it into its three parts. A
// name holding a double quote would not match, because the name group stops at the first one.
Announced WaitForDevice(ServedFolder& server) {
    // The raw string needs its own delimiter "re", since the pattern itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const auto m = server.process().WaitForOutput(std::regex(R"re(UPnP media server "([^"]*)" \((uuid:[0-9a-f-]+)\) at (http://\S+))re"),
                                                  std::chrono::seconds(30));
    // A function that returns a value cannot use ASSERT_, so the failure is recorded and empty
    // fields go back. The caller runs on until its own check stops it; in Describe that is the
    // ASSERT on FetchDevice.
    if (!m) {
        ADD_FAILURE() << "no device announced: " << server.process().out() << server.process().err();
        return {};
    }
    return {(*m)[1], (*m)[2], (*m)[3]};
}

// Waits until serve's library has taken in the folder (it fills while serving).
void WaitForLibrary(ServedFolder& server) {
    // A timeout is recorded as a failure but does not stop the test, so the browses after it still
    // run against whatever the library holds by then.
    if (!server.process().WaitForOutput(std::regex(R"(kvohost: library: \d+ file)"), std::chrono::seconds(60)))
        ADD_FAILURE() << "the library never reported: " << server.process().out() << server.process().err();
}

// The root's first container: the folder tree.
std::string Folders(const Url& cds) {
    // "0" is the fixed id of the root in ContentDirectory; other ids are the server's own choice,
    // so tests get them by browsing down from here. With no objects the result is an empty id, and
    // a wrong title is reported while the id is still returned.
    const BrowsePage root = Browse(cds, "0", "BrowseDirectChildren");
    if (root.objects.empty()) return {};
    EXPECT_STREQ(root.objects[0].child_value("dc:title"), "Folders");
    return root.objects[0].attribute("id").value();
}

// Googletest builds a new fixture for each test, so each starts with its own media folder holding
// one tone, written before a server is started on it.
class Device : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order and both paths
    // below call into host. It is also destroyed last of the three.
    HostEnvironment host;
    const fs::path media = host.dir() / "media";
    // This one file is what the expected counts rest on, such as one object in the folder tree, or
    // two once a test adds a subfolder. A second file here would change them.
    const fs::path tone = host.WriteTone("tone.mp3", Tone(1500), {}, media);

    // Fetched description of a started server; fails the test when there is none.
    void Describe(ServedFolder& server, Announced& announced, DeviceDocument& device) {
        // Results go out through references because ASSERT_ needs a void function. The ASSERT
        // leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
        // well.
        announced = WaitForDevice(server);
        std::string text;
        ASSERT_TRUE(FetchDevice(announced.location, device, text)) << announced.location;
    }

    Url ContentDirectoryOf(const DeviceDocument& device) {
        // A description without the service is recorded as a failure and gives a default Url, so
        // the calls made with it fail too instead of dereferencing an empty optional.
        const auto control = device.Control(kContentDirectory);
        EXPECT_TRUE(control);
        return control.value_or(Url{});
    }

    // Described, and its library filled: the ContentDirectory's control URL.
    void Browsable(ServedFolder& server, DeviceDocument& device, Url& cds) {
        Announced announced;
        // On a failed description this returns before cds is set, so callers need the same wrapper
        // before they use it.
        ASSERT_NO_FATAL_FAILURE(Describe(server, announced, device));
        cds = ContentDirectoryOf(device);
        // Comes last so that cds is handed out only after the wait; a browse made earlier could
        // see a folder that is still filling.
        WaitForLibrary(server);
    }
};

TEST_F(Device, TheDescriptionsAreValidXmlAndNameTheDeviceItsDlnaClassIconAndServices) {
    REQUIRE_PROGRAM(xmllint, "xmllint");
    // The ampersand and angle brackets must be escaped in the XML but printed as they are on the
    // output line, which the next checks compare. The name has no double quote, as WaitForDevice
    // could not read one.
    ServedFolder server(host, media, {"--name", "Kitchen & <Music>"});
    Announced announced;
    DeviceDocument device;
    ASSERT_NO_FATAL_FAILURE(Describe(server, announced, device));
    EXPECT_EQ(announced.name, "Kitchen & <Music>");
    EXPECT_STREQ(device.device.child_value("friendlyName"), "Kitchen & <Music>");
    EXPECT_STREQ(device.device.child_value("deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_STREQ(device.device.child_value("dlna:X_DLNADOC"), "DMS-1.50");
    // EXPECT_EQ works here because one side is a std::string; where both sides are char pointers
    // the tests use EXPECT_STREQ, as EXPECT_EQ would compare addresses.
    EXPECT_EQ(device.device.child_value("UDN"), announced.udn);
    // The page of the streaming server, as today.
    EXPECT_EQ(std::string(device.device.child_value("presentationURL")), server.Url("/"));

    std::vector<std::pair<std::string, std::string>> documents = {{"device.xml", announced.location}};
    for (const char* type : {kContentDirectory, kConnectionManager}) {
        const auto scpd = device.Scpd(type);
        ASSERT_TRUE(scpd) << type;
        // Names the file after the end of the service type. The search for a colon starts three
        // characters from the end to step over the one before the version: a type ending in
        // ":ContentDirectory:1" gives "ContentDirectory:1.xml".
        documents.emplace_back(std::string(type).substr(std::string(type).rfind(':', std::string(type).size() - 3) + 1) + ".xml",
                               scpd->Base() + scpd->path);
    }
    for (const auto& [file, url] : documents) {
        const auto u = Url::Parse(url);
        httplib::Client client(u->host, u->port);
        const auto r = client.Get(u->path);
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(r->status, 200) << url;
        const fs::path path = host.dir() / file;
        // The stream is a temporary that closes at the end of this statement, so the whole body is
        // on disk before xmllint opens the file.
        std::ofstream(path) << r->body;
        // Without a schema or DTD option xmllint checks that the document is well-formed. --noout
        // drops the echoed document, and --nonet keeps it from fetching anything over the network.
        const ProcessResult lint = RunProgram({xmllint, "--noout", "--nonet", path.string()}, {}, std::chrono::seconds(30));
        EXPECT_EQ(lint.exitCode, 0) << url << ": " << lint.err;
    }
    const pugi::xml_node icon = device.device.child("iconList").child("icon");
    httplib::Client client(device.location.host, device.location.port);
    // The icon's url is used as a path on the host and port of the description, so it has to be
    // relative to the server's root, not a full URL.
    const auto png = client.Get(icon.child_value("url"));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), icon.child_value("mimetype"));
    // The eight-byte signature that starts a PNG file. It holds no zero byte, so building a
    // std::string from the literal keeps it whole.
    EXPECT_EQ(png->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
}

TEST_F(Device, BrowseOfTheRootAFolderOf250FilesInPagesOf100AndAnItemWhoseResStreamWhatTheyClaim) {
    const fs::path many = media / "many";
    fs::create_directories(many);
    // One short tone is encoded once and its bytes are written 250 times, which spares 250
    // encodings.
    const std::vector<uint8_t> short_ = ReadFileBytes(host.WriteTone("short.mp3", Tone(300)));
    for (int i = 0; i < 250; ++i) {
        // Numbers from 1000 to 1249 have the same width, so sorting by text equals sorting by
        // number. With t0 to t249, "t10" would come before "t2" and the order check further down
        // would fail.
        std::ofstream out(many / ("t" + std::to_string(1000 + i) + ".mp3"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(short_.data()), static_cast<std::streamsize>(short_.size()));
    }
    ServedFolder server(host, media, {"--max-streams", "4"});
    Announced announced;
    DeviceDocument device;
    ASSERT_NO_FATAL_FAILURE(Describe(server, announced, device));
    const Url cds = ContentDirectoryOf(device);
    WaitForLibrary(server);
    const std::string top = Folders(cds);

    const BrowsePage root = Browse(cds, top, "BrowseDirectChildren");
    ASSERT_EQ(root.answer.status, 200) << root.answer.body;
    // The subfolder and the tone. The checks after this also fix the order: the container comes
    // before the item, although both would be found either way.
    EXPECT_EQ(root.answer.Value("TotalMatches"), "2");
    ASSERT_EQ(root.objects.size(), 2u);
    EXPECT_STREQ(root.objects[0].name(), "container");
    EXPECT_STREQ(root.objects[0].child_value("dc:title"), "many");
    EXPECT_STREQ(root.objects[0].attribute("childCount").value(), "250");
    EXPECT_STREQ(root.objects[1].child_value("dc:title"), "tone");
    const std::string folder = root.objects[0].attribute("id").value();

    std::vector<std::string> titles;
    std::set<std::string> ids;
    // Asks from 0, 100 and 200. The last page also requests 100 but only 50 are left, so
    // NumberReturned drops to 50 while TotalMatches stays 250 on each page.
    for (uint32_t start = 0; start < 250; start += 100) {
        const BrowsePage page = Browse(cds, folder, "BrowseDirectChildren", start, 100);
        EXPECT_EQ(page.answer.Value("TotalMatches"), "250");
        EXPECT_EQ(page.answer.Value("NumberReturned"), std::to_string(start < 200 ? 100 : 50));
        EXPECT_EQ(page.objects.size(), start < 200 ? 100u : 50u);
        for (pugi::xml_node o : page.objects) {
            titles.push_back(o.child_value("dc:title"));
            // A set drops repeats, so 250 ids at the end prove that no two files share one and
            // that no file appears on two pages.
            ids.insert(o.attribute("id").value());
            EXPECT_EQ(o.attribute("parentID").value(), folder);
        }
    }
    ASSERT_EQ(titles.size(), 250u);
    // Checks order across page borders too: the title at index 100 is the first of the second page
    // and must be t1100.
    for (int i = 0; i < 250; ++i) EXPECT_EQ(titles[static_cast<size_t>(i)], "t" + std::to_string(1000 + i));
    EXPECT_EQ(ids.size(), 250u);

    const std::string item = root.objects[1].attribute("id").value();
    const BrowsePage meta = Browse(cds, item, "BrowseMetadata");
    ASSERT_EQ(meta.objects.size(), 1u) << meta.answer.body;
    EXPECT_STREQ(meta.objects[0].child_value("upnp:class"), "object.item.audioItem.musicTrack");
    // Collects the kind of each res in document order. The comparison after the loop catches a
    // missing or additional res as well as a changed order, which the checks inside the loop
    // cannot.
    std::vector<std::string> kinds;
    for (pugi::xml_node res : meta.objects[0].children("res")) {
        // protocolInfo has four fields parted by colons: protocol, network, MIME type and DLNA
        // parameters. The last two must return word for word in the Content-Type and
        // contentFeatures.dlna.org headers of the stream.
        const std::vector<std::string> fields = ProtocolInfoFields(res.attribute("protocolInfo").value());
        ASSERT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields[0], "http-get");
        const auto url = Url::Parse(res.child_value());
        ASSERT_TRUE(url) << res.child_value();
        httplib::Client client(url->host, url->port);
        client.set_read_timeout(std::chrono::seconds(60));
        const auto r = client.Get(url->path);
        ASSERT_TRUE(r) << res.child_value();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), fields[2]);
        EXPECT_EQ(r->get_header_value("contentFeatures.dlna.org"), fields[3]);
        // A prefix test, since the LPCM type carries its rate and channels as parameters after
        // "audio/L16".
        const bool pcm = fields[2].rfind("audio/L16", 0) == 0;
        kinds.push_back(pcm ? "lpcm" : "mp3");
        if (!pcm) {
            // The MP3 res is the file itself, byte for byte, so its size attribute can be held
            // against the size on disk.
            EXPECT_EQ(Bytes(r->body), ReadFileBytes(tone));
            EXPECT_EQ(std::string(res.attribute("size").value()), std::to_string(fs::file_size(tone)));
        } else {
            // The reference for LPCM comes from the program's own stream command, so this proves
            // that server and command line give the same bytes, not that the decoding is right.
            const ProcessResult ref = host.Kvohost({"stream", tone.string(), "--profile", "lpcm", "-o", (host.dir() / "ref.pcm").string()});
            ASSERT_EQ(ref.exitCode, 0) << ref.err;
            EXPECT_EQ(Bytes(r->body), ReadFileBytes(host.dir() / "ref.pcm"));
            EXPECT_STREQ(res.attribute("bitsPerSample").value(), "16");
        }
        EXPECT_STREQ(res.attribute("nrAudioChannels").value(), "2");
        EXPECT_STREQ(res.attribute("sampleFrequency").value(), "44100");
        // Hours, minutes, seconds and exactly three decimals: 0:00:01.500 passes, 0:00:01 and
        // 00:01.500 do not.
        EXPECT_TRUE(std::regex_match(std::string(res.attribute("duration").value()), std::regex(R"(\d+:\d\d:\d\d\.\d{3})")))
            << res.attribute("duration").value();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"mp3", "lpcm"}));
}

TEST_F(Device, TheConnectionManagerOffersEveryProtocolTheServerGivesAndTheCapabilitiesAreAnswered) {
    ServedFolder server(host, media);
    Announced announced;
    DeviceDocument device;
    ASSERT_NO_FATAL_FAILURE(Describe(server, announced, device));
    const auto cm = device.Control(kConnectionManager);
    ASSERT_TRUE(cm);
    const SoapAnswer protocols = Call(*cm, kConnectionManager, "GetProtocolInfo", {});
    ASSERT_EQ(protocols.status, 200) << protocols.body;
    const std::string source = protocols.Value("Source");
    WaitForLibrary(server);
    // Goes down from the folder tree to its first object and asks for that object's metadata.
    // at(0) throws on an empty page, which googletest reports as a failure of this test.
    const BrowsePage meta = Browse(ContentDirectoryOf(device), Browse(ContentDirectoryOf(device), Folders(ContentDirectoryOf(device)), "BrowseDirectChildren")
                                                                  .objects.at(0).attribute("id").value(),
                                   "BrowseMetadata");
    ASSERT_FALSE(meta.objects.empty());
    EXPECT_FALSE(meta.objects.at(0).child("res").empty());
    // The commas put around both the list and the entry make it a match of a whole entry. Without
    // them an entry that is only the beginning of a longer one would count as offered.
    for (pugi::xml_node res : meta.objects.at(0).children("res"))
        EXPECT_NE(("," + source + ",").find("," + std::string(res.attribute("protocolInfo").value()) + ","), std::string::npos)
            << res.attribute("protocolInfo").value() << " not in " << source;
    EXPECT_EQ(Call(*cm, kConnectionManager, "GetCurrentConnectionIDs", {}).Value("ConnectionIDs"), "0");
    EXPECT_EQ(Call(*cm, kConnectionManager, "GetCurrentConnectionInfo", {{"ConnectionID", "0"}}).Value("Direction"), "Output");
    // 706 is the UPnP code for an invalid connection reference; 0 is the one id the device lists
    // above, so 3 must be refused.
    EXPECT_EQ(Call(*cm, kConnectionManager, "GetCurrentConnectionInfo", {{"ConnectionID", "3"}}).upnpError, 706);
    const Url cds = ContentDirectoryOf(device);
    EXPECT_EQ(Call(cds, kContentDirectory, "GetSortCapabilities", {}).Value("SortCaps"),
              "dc:title,upnp:artist,upnp:album,upnp:originalTrackNumber,dc:date");
    EXPECT_EQ(Call(cds, kContentDirectory, "GetSearchCapabilities", {}).status, 200);
    // Holds because nothing changes the folder between the Browse that gave UpdateID and this
    // call.
    EXPECT_EQ(Call(cds, kContentDirectory, "GetSystemUpdateID", {}).Value("Id"), meta.answer.Value("UpdateID"));
}

TEST_F(Device, HostileSoapGetsAUpnpErrorOrAFourHundredAndTheDeviceCarriesOn) {
    ServedFolder server(host, media);
    DeviceDocument device;
    Url cds;
    ASSERT_NO_FATAL_FAILURE(Browsable(server, device, cds));
    const std::string top = Folders(cds);
    const std::string browse = std::string(kContentDirectory) + "#Browse";
    // Builds the full set of Browse arguments with only StartingIndex open, so a refusal of "-5"
    // can come from nothing but that value.
    auto args = [](const std::string& start) {
        return std::vector<std::pair<std::string, std::string>>{{"ObjectID", "0"},           {"BrowseFlag", "BrowseDirectChildren"},
                                                                {"Filter", "*"},             {"StartingIndex", start},
                                                                {"RequestedCount", "0"},     {"SortCriteria", ""}};
    };
    // 5000 levels are only 35,000 bytes (15,000 of opening and 20,000 of closing tags), so these
    // cases try the depth of nesting, where the first case tries sheer size.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    for (int i = 0; i < 5000; ++i) deep += "</a>";
    // A nonzero upnpError asks for that exact code in a fault with status 500; with 0 the loop
    // takes any status from 400 to 599.
    struct Case {
        const char* what;
        std::string action;
        std::string body;
        int upnpError;  // 0: any 4xx
    };
    // The nesting is tried both after a complete envelope and inside ObjectID. 99999999999 does
    // not fit the unsigned 32-bit StartingIndex, whose largest value is 4294967295, so it has to
    // fail as an argument (402) and not wrap round to some valid index.
    const Case cases[] = {
        {"a huge body", browse, std::string(4 * 1024 * 1024, '<'), 0},
        {"deeply nested", browse, SoapBody(kContentDirectory, "Browse", {}).insert(0, "") + deep, 0},
        {"nested in an argument", browse,
         std::regex_replace(SoapBody(kContentDirectory, "Browse", args("0")), std::regex("<ObjectID>0</ObjectID>"), "<ObjectID>" + deep + "</ObjectID>"), 0},
        {"not XML", browse, "Browse me, please", 0},
        {"a wrong action", std::string(kContentDirectory) + "#DeleteEverything", SoapBody(kContentDirectory, "DeleteEverything", {}), 401},
        {"another service's action", std::string(kAvTransport) + "#Play", SoapBody(kAvTransport, "Play", {{"InstanceID", "0"}}), 0},
        {"a wrong type", browse, SoapBody(kContentDirectory, "Browse", args("-5")), 402},
        {"an overflowing number", browse, SoapBody(kContentDirectory, "Browse", args("99999999999")), 402},
        {"a missing argument", browse, SoapBody(kContentDirectory, "Browse", {{"ObjectID", "0"}}), 402},
        {"an unknown object", browse,
         std::regex_replace(SoapBody(kContentDirectory, "Browse", args("0")), std::regex("<ObjectID>0</ObjectID>"), "<ObjectID>../../etc</ObjectID>"), 701},
        {"no SOAPAction", "", SoapBody(kContentDirectory, "Browse", args("0")), 0},
    };
    for (const Case& c : cases) {
        const SoapAnswer a = Post(cds, c.action, c.body);
        if (c.upnpError) {
            EXPECT_EQ(a.upnpError, c.upnpError) << c.what << ": " << a.status << " " << a.body.substr(0, 300);
            // UPnP sends its action errors as a SOAP fault, and SOAP over HTTP gives a fault
            // status 500, so 500 here is the proper refusal and no crash.
            EXPECT_EQ(a.status, 500) << c.what;
        } else {
            EXPECT_GE(a.status, 400) << c.what << ": " << a.body.substr(0, 300);
            EXPECT_LT(a.status, 600) << c.what;
        }
    }
    // A body larger than the bound is refused before it is sent when the client asks first, and one of no stated length too.
    const std::string head = "POST " + cds.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cds.port) +
                             "\r\nContent-Type: text/xml\r\nSOAPAction: \"" + browse + "\"\r\n";
    // No byte of the stated body follows, so the refusal has to be decided from the headers alone.
    const RawResponse large = RawHttp(cds.port, head + "Content-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(large.status, 413) << large.head;
    // The chunk size is hexadecimal: 11 means 17 bytes, the length of "<s:Envelope xmlns". The
    // framing is valid, so the 411 is about the absent Content-Length and not about a broken
    // chunk.
    const RawResponse chunked = RawHttp(cds.port, head + "Transfer-Encoding: chunked\r\n\r\n11\r\n<s:Envelope xmlns\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 411) << chunked.head;
    EXPECT_FALSE(server.process().Exited());
    // Uses the folder id fetched before the hostile calls, which shows that ids and contents
    // outlast them.
    const BrowsePage after = Browse(cds, top, "BrowseDirectChildren");
    EXPECT_EQ(after.answer.status, 200);
    EXPECT_EQ(after.objects.size(), 1u);
}

// The device writes its answers itself: what a control point reads of them
// must be exactly the text, whatever characters it holds, and each refusal a
// UPnP fault as control points parse it.
TEST_F(Device, AResultOfAnyCharactersRoundTripsExactlyAndRefusalsAreUpnpFaults) {
    REQUIRE_PROGRAM(xmllint, "xmllint");
    // File names are bytes: markup, quotes, a reference, a tab, a control
    // character XML cannot carry and text beyond ASCII. (A name that is not
    // UTF-8 is not served; the unit tests write such text.)
    const std::string name = "Q & A <b> \"c\" 'd' &amp; \ttab \x01x \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5";
    // Differs from name only in the dropped \x01. The "&amp;" in the file name is five plain
    // characters and must come back as five, not as one ampersand.
    const std::string shown = "Q & A <b> \"c\" 'd' &amp; \ttab x \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5";
    const fs::path odd = media / "odd";
    fs::create_directories(odd);
    fs::copy_file(tone, odd / (name + ".mp3"));
    ServedFolder server(host, media);
    DeviceDocument device;
    Url cds;
    ASSERT_NO_FATAL_FAILURE(Browsable(server, device, cds));
    std::string folder;
    // Finds the folder by title because its place in the list is not the point here. The id is
    // copied into a string since the browsed page lives only as long as the loop.
    for (const pugi::xml_node& c : Browse(cds, Folders(cds), "BrowseDirectChildren").objects)
        if (std::string(c.child_value("dc:title")) == "odd") folder = c.attribute("id").value();
    ASSERT_FALSE(folder.empty());

    const BrowsePage page = Browse(cds, folder, "BrowseDirectChildren");
    ASSERT_EQ(page.answer.status, 200) << page.answer.body;
    ASSERT_EQ(page.objects.size(), 1u) << page.answer.Value("Result");
    EXPECT_EQ(page.objects[0].child_value("dc:title"), shown);
    // The envelope and the DIDL-Lite inside it are each well-formed XML.
    const std::pair<const char*, std::string> documents[] = {{"envelope.xml", page.answer.body}, {"didl.xml", page.answer.Value("Result")}};
    // Each text is escaped once for the DIDL-Lite and again for the envelope that carries it: an
    // ampersand in the title is &amp; in the first and &amp;amp; in the second. Checking both
    // files shows which layer broke.
    for (const auto& [file, text] : documents) {
        const fs::path path = host.dir() / file;
        std::ofstream(path, std::ios::binary) << text;
        const ProcessResult lint = RunProgram({xmllint, "--noout", "--nonet", path.string()}, {}, std::chrono::seconds(30));
        EXPECT_EQ(lint.exitCode, 0) << file << ": " << lint.err;
    }
    // The item's metadata through its own id says the same.
    const BrowsePage item = Browse(cds, page.objects[0].attribute("id").value(), "BrowseMetadata");
    ASSERT_EQ(item.objects.size(), 1u) << item.answer.body;
    EXPECT_EQ(item.objects[0].child_value("dc:title"), shown);

    // Refusals: the fault as control points read it, with its code.
    const std::string browse = std::string(kContentDirectory) + "#Browse";
    // Neither SOAPAction nor a length is in here, and the blank line that ends the headers is
    // missing too; post adds all three for each request.
    const std::string head = "POST " + cds.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cds.port) +
                             "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n";
    // An empty soapAction leaves the header out altogether instead of sending it with an empty
    // value. The length is counted from the body's bytes, so odd characters cannot put it out of
    // step.
    auto post = [&](const std::string& soapAction, const std::string& body) {
        return RawHttp(cds.port, head + (soapAction.empty() ? "" : "SOAPAction: \"" + soapAction + "\"\r\n") +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    struct Refusal {
        const char* what;
        std::string action;
        std::string body;
        int code;
    };
    // The last object id mixes markup, a control character and the byte 0xFE, which does not occur
    // in UTF-8. The answer must still be 701 in a fault that parses.
    const Refusal refusals[] = {
        {"an unknown action", std::string(kContentDirectory) + "#Shuffle", SoapBody(kContentDirectory, "Shuffle", {}), 401},
        {"bad arguments", browse, SoapBody(kContentDirectory, "Browse", {{"ObjectID", "0"}}), 402},
        {"no such object", browse,
         SoapBody(kContentDirectory, "Browse",
                  {{"ObjectID", "i<none> & \x01\xfe"}, {"BrowseFlag", "BrowseMetadata"}, {"Filter", "*"}, {"StartingIndex", "0"},
                   {"RequestedCount", "0"}, {"SortCriteria", ""}}),
         701},
    };
    for (const Refusal& r : refusals) {
        const RawResponse a = post(r.action, r.body);
        EXPECT_EQ(a.status, 500) << r.what << ": " << a.head;
        EXPECT_NE(a.head.find("Content-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos) << r.what << ": " << a.head;
        // The line break in front makes sure that Ext starts a header line of its own and is not
        // the tail of another header.
        EXPECT_NE(a.head.find("\r\nExt: "), std::string::npos) << r.what << ": " << a.head;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(a.body.c_str())) << r.what << ": " << a.body;
        // pugixml does not resolve namespaces, so the "s:" prefixes must match literally. A
        // missing element gives an empty node with empty text, so the chain needs no checks and
        // the comparisons below report the gap.
        const pugi::xml_node fault = doc.child("s:Envelope").child("s:Body").child("s:Fault");
        EXPECT_STREQ(fault.child_value("faultcode"), "s:Client") << r.what;
        EXPECT_STREQ(fault.child_value("faultstring"), "UPnPError") << r.what;
        const pugi::xml_node error = fault.child("detail").child("UPnPError");
        EXPECT_STREQ(error.attribute("xmlns").value(), "urn:schemas-upnp-org:control-1-0") << r.what;
        EXPECT_EQ(error.child_value("errorCode"), std::to_string(r.code)) << r.what << ": " << a.body;
        EXPECT_STRNE(error.child_value("errorDescription"), "") << r.what;
    }
    // What is no SOAP call at all gets an HTTP status, no fault.
    EXPECT_EQ(post("", SoapBody(kContentDirectory, "GetSystemUpdateID", {})).status, 412);
    // The header is present but names only the service, without "#" and an action, and is refused
    // like a missing one.
    EXPECT_EQ(post(kContentDirectory, SoapBody(kContentDirectory, "GetSystemUpdateID", {})).status, 412);
    // Here the action is named properly and the body is empty, so it gets past the 412 and is
    // refused as a bad request.
    EXPECT_EQ(post(browse, "").status, 400);
    const RawResponse get = RawHttp(cds.port, "GET " + cds.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get.status, 405);
    EXPECT_NE(get.head.find("Allow: POST"), std::string::npos) << get.head;
    // A state variable as the control namespace asks it, on both services.
    const std::string query = "urn:schemas-upnp-org:control-1-0";
    const SoapAnswer updateId = Call(cds, query, "QueryStateVariable", {{"varName", "SystemUpdateID"}});
    EXPECT_EQ(updateId.status, 200) << updateId.body;
    EXPECT_EQ(updateId.Value("return"), Call(cds, kContentDirectory, "GetSystemUpdateID", {}).Value("Id"));
    // SourceProtocolInfo belongs to the ConnectionManager, so the ContentDirectory must refuse it
    // with 404, UPnP's code for an invalid variable; the same query succeeds on the other service
    // just below.
    EXPECT_EQ(Call(cds, query, "QueryStateVariable", {{"varName", "SourceProtocolInfo"}}).upnpError, 404);
    const auto cm = device.Control(kConnectionManager);
    ASSERT_TRUE(cm);
    const SoapAnswer source = Call(*cm, query, "QueryStateVariable", {{"varName", "SourceProtocolInfo"}});
    EXPECT_EQ(source.Value("return"), Call(*cm, kConnectionManager, "GetProtocolInfo", {}).Value("Source")) << source.body;
    // The ConnectionManager answers on the same path of writing.
    const SoapAnswer ids = Call(*cm, kConnectionManager, "GetCurrentConnectionIDs", {});
    EXPECT_EQ(ids.status, 200) << ids.body;
    EXPECT_EQ(ids.Value("ConnectionIDs"), "0");
}

TEST_F(Device, AFolderThatVanishesBrowsesEmptyAndItsItemsAreGoneWhileTheDeviceCarriesOn) {
    ServedFolder server(host, media);
    Announced announced;
    DeviceDocument device;
    ASSERT_NO_FATAL_FAILURE(Describe(server, announced, device));
    const Url cds = ContentDirectoryOf(device);
    WaitForLibrary(server);
    const std::string top = Folders(cds);
    const BrowsePage before = Browse(cds, top, "BrowseDirectChildren");
    ASSERT_EQ(before.objects.size(), 1u);
    const std::string item = before.objects[0].attribute("id").value();
    const std::string updateBefore = before.answer.Value("UpdateID");

    // Looks up to 100 times with 200 ms between, so about 20 seconds plus the time of the calls.
    // It returns the last page whether or not the count was reached, which is why callers check
    // the count again.
    auto waitForCount = [&](const std::string& count) {
        BrowsePage page;
        for (int i = 0; i < 100; ++i) {
            page = Browse(cds, top, "BrowseDirectChildren");
            if (page.answer.Value("TotalMatches") == count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return page;
    };
    // Removes the served folder itself and not just its file, so the server loses its root while
    // running.
    fs::remove_all(media);
    const BrowsePage gone = waitForCount("0");
    EXPECT_EQ(gone.answer.Value("TotalMatches"), "0") << gone.answer.body;
    // A control point compares UpdateID to learn that what it has cached is stale, so the number
    // must move when the contents do.
    EXPECT_NE(gone.answer.Value("UpdateID"), updateBefore);
    EXPECT_EQ(Browse(cds, item, "BrowseMetadata").answer.upnpError, 701);

    // Back again: found at the next look, under the same id.
    host.WriteTone("tone.mp3", Tone(1500), {}, media);
    const BrowsePage back = waitForCount("1");
    ASSERT_EQ(back.objects.size(), 1u);
    // The tone has been deleted and written anew, yet an id that a control point has stored, in a
    // playlist for example, must still lead to it.
    EXPECT_EQ(back.objects[0].attribute("id").value(), item);

    // Root may read a folder whatever its mode, so for root the chmod would hide nothing and the
    // wait would end in a failure.
    if (geteuid() != 0) {
        chmod(media.c_str(), 0);
        EXPECT_EQ(waitForCount("0").answer.Value("TotalMatches"), "0");
        // Gives the folder its rights back so that it can be read and deleted again after the
        // test.
        chmod(media.c_str(), 0755);
    }
    EXPECT_FALSE(server.process().Exited());
}

TEST_F(Device, TwoServersHaveTheirOwnUdnsAndPortsAndEachKeepsItsUdnAcrossARestart) {
    const fs::path other = host.dir() / "other";
    host.WriteTone("b.mp3", Tone(500), {}, other);
    // Declared outside the block so that the UDNs are still there to compare once both servers
    // have stopped.
    Announced first, second;
    {
        ServedFolder a(host, media);
        ServedFolder b(host, other);
        first = WaitForDevice(a);
        second = WaitForDevice(b);
        // Both servers run at the same time with the same host and differ only in the folder they
        // serve, so that alone must give them separate identities.
        EXPECT_NE(first.udn, second.udn);
        EXPECT_NE(Url::Parse(first.location)->port, Url::Parse(second.location)->port);
        EXPECT_NE(first.name, second.name);
        DeviceDocument da, db;
        std::string text;
        ASSERT_TRUE(FetchDevice(first.location, da, text));
        ASSERT_TRUE(FetchDevice(second.location, db, text));
        WaitForLibrary(b);
        const BrowsePage folder = Browse(*db.Control(kContentDirectory), Folders(*db.Control(kContentDirectory)), "BrowseDirectChildren");
        ASSERT_FALSE(folder.objects.empty());
        EXPECT_STREQ(folder.objects.at(0).child_value("dc:title"), "b");
        // Stopped by hand rather than by leaving the block, so that the exit status can be
        // checked; a server must end with 0 for the restart below to count as an ordinary one.
        EXPECT_EQ(a.process().Stop(), 0) << a.process().err();
        EXPECT_EQ(b.process().Stop(), 0) << b.process().err();
    }
    ServedFolder again(host, media);
    // Same host environment and same folder as the first server, hence the same UDN. A control
    // point that knows the device by it sees the old device return.
    EXPECT_EQ(WaitForDevice(again).udn, first.udn);
    // Another state folder is another identity.
    ServedFolder elsewhere(host, media, {"--state", (host.dir() / "elsewhere").string()});
    const Announced moved = WaitForDevice(elsewhere);
    EXPECT_NE(moved.udn, first.udn);
    // Nothing in the test makes this folder, so its existence shows that the server created it.
    EXPECT_TRUE(fs::exists(host.dir() / "elsewhere"));
}

TEST_F(Device, AStateFolderThatCannotBeMadeIsNamedAndTheStreamsStillServe) {
    const fs::path blocked = host.dir() / "blocked";
    // A regular file in the place of the folder makes creating it fail for any user, root
    // included, which a folder without write permission would not.
    std::ofstream(blocked) << "a file, not a folder";
    ServedFolder server(host, media, {"--state", blocked.string()});
    ASSERT_TRUE(server.process().WaitForError("no UPnP device", std::chrono::seconds(30))) << server.process().err();
    EXPECT_NE(server.process().err().find(blocked.string()), std::string::npos) << server.process().err();
    auto client = server.Client();
    // Fetched straight from the streaming server by its media path, without any description or
    // browse, as there is no device to ask.
    const auto r = client->Get(ServedFolder::MediaPath("tone.mp3", "mp3"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Device, GupnpDlnaInfoNamesTheProfileEachResClaims) {
    REQUIRE_PROGRAM(dlnaInfo, "gupnp-dlna-info");
    ServedFolder server(host, media);
    Announced announced;
    DeviceDocument device;
    ASSERT_NO_FATAL_FAILURE(Describe(server, announced, device));
    const Url cds = ContentDirectoryOf(device);
    const BrowsePage meta = Browse(cds, Browse(cds, "0", "BrowseDirectChildren").objects.at(0).attribute("id").value(), "BrowseMetadata");
    const Environment env = ClientHome(host.dir() / "client");
    std::vector<std::string> unnamed;
    for (pugi::xml_node res : meta.objects.at(0).children("res")) {
        const std::vector<std::string> fields = ProtocolInfoFields(res.attribute("protocolInfo").value());
        std::smatch pn;
        // The group stops at the first character outside capitals, digits and underscores:
        // "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" gives MP3. A std::smatch only points into the string it
        // searched, so fields must stay unchanged while pn is in use.
        ASSERT_TRUE(std::regex_search(fields[3], pn, std::regex("DLNA.ORG_PN=([A-Z0-9_]+)"))) << fields[3];
        const ProcessResult r = RunProgram({dlnaInfo, "--timeout", "30", res.child_value()}, env, std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Failed to guess"), std::string::npos) << r.out;
        std::smatch named;
        // The tool can succeed and still name no profile. A named one must agree with the res in
        // both profile and MIME type; otherwise its output must say that none matched, and the
        // claimed profile is kept for the message at the end.
        if (std::regex_search(r.out, named, std::regex("Profile Name: (\\S+)"))) {
            EXPECT_EQ(named[1], pn[1].str()) << res.child_value();
            std::smatch mime;
            ASSERT_TRUE(std::regex_search(r.out, mime, std::regex("Profile MIME: (\\S+)"))) << r.out;
            EXPECT_EQ(mime[1], fields[2]);
        } else {
            EXPECT_NE(r.out.find("no matching profile found"), std::string::npos) << r.out;
            unnamed.push_back(pn[1]);
        }
    }
    // Debian's tool has its profiles matched by GStreamer's discoverer, which
    // gives an MP3 stream no bitrate and knows LPCM only as DVD audio: then
    // it names nothing, and there is nothing left to compare.
    if (!unnamed.empty()) GTEST_SKIP() << "gupnp-dlna-info named no profile for " << ::testing::PrintToString(unnamed) << " (it read each stream)";
}

}  // namespace
}  // namespace kvo::e2e
