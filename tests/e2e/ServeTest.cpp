// "kvohost serve" as a DLNA renderer meets it: the DLNA headers, byte ranges
// and time seeks on both kinds of stream, HEAD, the index and the page, and
// everything a hostile or careless client or a changing folder can do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "FileCatalog.h"
#include "support/Host.h"

namespace kvo::e2e {
namespace {

using test::ReadFileBytes;

// The tests compare this with the whole header value, so the order and spelling of the fields
// count as well as their values. OP=11 offers time and byte seeks, and CI=0 marks content that was
// not converted.
const std::string kMp3Features = "DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
// The LPCM profile offers time seeks; a stream whose exact length is known offers byte seeks too.
const std::string kLpcmFeatures = "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000";
// This is what a response for the LPCM stream carries, while the index lists the form above with
// OP=10. A change to one of them must not be copied blindly to the other.
const std::string kExactLpcmFeatures = "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=11;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000";

// A request that failed has no response to read, so it yields an empty body and the comparison
// fails instead of dereferencing nothing.
std::vector<uint8_t> Body(const httplib::Result& r) { return r ? Bytes(r->body) : std::vector<uint8_t>{}; }

// The range is half open, and both ends are clamped to the size, so an end past the data means "to
// the end". From must not exceed to.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(std::min(from, v.size())), v.begin() + static_cast<long>(std::min(to, v.size())));
}

// GoogleTest builds a new fixture for each test, so each gets its own folder and may delete or add
// files. No server is started here: the tests start their own, most of them after placing further
// files.
class Serve : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and media, tone and file each use
    // the one before, so host must stay first.
    HostEnvironment host;
    const fs::path media = host.dir() / "media";
    const fs::path tone = host.WriteTone("tone.mp3", Tone(2000), {}, media);
    // The bytes are read during set-up, so they remain available for comparison after a test has
    // removed or changed files in the folder.
    const std::vector<uint8_t> file = ReadFileBytes(tone);
    const std::string mp3 = ServedFolder::MediaPath("tone.mp3", "mp3");
    const std::string lpcm = ServedFolder::MediaPath("tone.mp3", "lpcm");

    // The stream of the file as the command line gives it.
    std::vector<uint8_t> Reference(const std::string& profile, const std::vector<std::string>& extra = {}) {
        // Each call writes to the same output path, so the bytes are returned as a copy and a
        // later call cannot disturb an earlier result.
        std::vector<std::string> args = {"stream", tone.string(), "--profile", profile, "-o", (host.dir() / "reference").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = host.Kvohost(args);
        // This is an EXPECT because the ASSERT macros can only be used in functions that return
        // void.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadFileBytes(host.dir() / "reference");
    }
};

TEST_F(Serve, EachProfileIsServedWithItsDlnaHeaders) {
    ServedFolder server(host, media);
    auto client = server.Client();
    // A client that keeps its connection gets LPCM chunked.
    client->set_keep_alive(true);
    const httplib::Headers asks = {{"getcontentFeatures.dlna.org", "1"}, {"transferMode.dlna.org", "Streaming"}};

    auto stored = client->Get(mp3, asks);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(stored->get_header_value("Content-Type"), "audio/mpeg");
    EXPECT_EQ(stored->get_header_value("contentFeatures.dlna.org"), kMp3Features);
    EXPECT_EQ(stored->get_header_value("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(stored->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(stored->get_header_value("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(Body(stored), file);

    auto pcm = client->Get(lpcm, asks);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->status, 200);
    EXPECT_EQ(pcm->get_header_value("Content-Type"), "audio/L16;rate=44100;channels=2");
    EXPECT_EQ(pcm->get_header_value("contentFeatures.dlna.org"), kExactLpcmFeatures) << "time and byte seeks";
    EXPECT_EQ(pcm->get_header_value("Accept-Ranges"), "bytes");
    // The reference comes from a separate run of the command line, so the stream is checked
    // against a second route through the program and not against the server itself.
    const std::vector<uint8_t> reference = Reference("LPCM");
    EXPECT_EQ(pcm->get_header_value("Content-Length"), std::to_string(reference.size())) << "the exact length, before the first byte";
    // A response carries either a length or chunks. As the length is known beforehand, even this
    // kept connection must get no chunked encoding.
    EXPECT_FALSE(pcm->has_header("Transfer-Encoding"));
    EXPECT_EQ(Body(pcm), reference);
}

TEST_F(Serve, HeadAnswersTheHeadersOfGetWithoutStreaming) {
    ServedFolder server(host, media);
    auto client = server.Client();
    client->set_keep_alive(true);
    auto stored = client->Head(mp3.c_str());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(stored->get_header_value("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(stored->get_header_value("contentFeatures.dlna.org"), kMp3Features);
    EXPECT_TRUE(stored->body.empty());
    // HEAD must honour a range too, answering 206 and the same Content-Range as a GET would, so a
    // client can probe a seek without fetching data.
    auto ranged = client->Head(mp3.c_str(), {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 100-199/" + std::to_string(file.size()));
    auto pcm = client->Head(lpcm.c_str());
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->status, 200);
    // Two seconds at 44100 frames of 4 bytes make 352800 bytes. The length has to be known without
    // decoding the stream to its end, as the next check shows that no stream was completed.
    EXPECT_EQ(pcm->get_header_value("Content-Length"), std::to_string(44100 * 2 * 4));
    EXPECT_EQ(pcm->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(server.Status("completed"), 0) << "HEAD starts no stream";
    EXPECT_TRUE(server.WaitIdle());
}

TEST_F(Serve, ByteRangesOfTheStoredBytesAreAnsweredExactly) {
    ServedFolder server(host, media);
    auto client = server.Client();
    const size_t size = file.size();
    // Here last is the last byte included, as in Content-Range, hence the + 1 for the length and
    // for the end given to Slice. "bytes=-500" means the final 500 bytes, and ends or suffixes
    // that are too large are clamped to the file.
    const struct {
        std::string range;
        size_t first, last;
    } cases[] = {
        {"bytes=0-99", 0, 99},
        {"bytes=100-", 100, size - 1},
        {"bytes=-500", size - 500, size - 1},
        {"bytes=0-0", 0, 0},
        {"bytes=" + std::to_string(size - 1) + "-", size - 1, size - 1},
        {"bytes=1000-99999999", 1000, size - 1},
        {"bytes=-99999999", 0, size - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = client->Get(mp3, {{"Range", c.range}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->get_header_value("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_EQ(Body(r), Slice(file, c.first, c.last + 1));
    }
    for (const std::string& beyond : {"bytes=" + std::to_string(size) + "-", std::string("bytes=-0")}) {
        SCOPED_TRACE(beyond);
        auto r = client->Get(mp3, {{"Range", beyond}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 416);
        EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
    }
    auto several = client->Get(mp3, {{"Range", "bytes=0-1,10-11"}});
    ASSERT_TRUE(several);
    EXPECT_EQ(several->status, 200) << "several ranges are answered with the whole file";
    EXPECT_EQ(Body(several), file);
}

TEST_F(Serve, TimeSeeksLineUpWithTheSameSeekThroughTheCommandLine) {
    ServedFolder server(host, media);
    auto client = server.Client();
    const std::string size = std::to_string(file.size());

    auto stored = client->Get(mp3, {{"TimeSeekRange.dlna.org", "npt=1-"}});
    ASSERT_TRUE(stored);
    // A time seek is answered with 200 and not 206, even though only part of the file is sent.
    EXPECT_EQ(stored->status, 200);
    const std::vector<uint8_t> cliStored = Reference("MP3", {"--time", "1000"});
    EXPECT_EQ(Body(stored), cliStored);
    // The sought stream runs to the end of the file, so its first byte offset is the file size
    // less its length. This ties the bytes in the header to those actually sent.
    const size_t first = file.size() - cliStored.size();
    // The last two digits of the end time and duration are left open, so the test does not depend
    // on how the MP3's length is rounded. The byte positions are still matched exactly.
    EXPECT_TRUE(std::regex_match(stored->get_header_value("TimeSeekRange.dlna.org"),
                                 std::regex(R"(npt=0:00:01\.000-0:00:02\.0\d\d/0:00:02\.0\d\d bytes=)" + std::to_string(first) +
                                            "-" + std::to_string(file.size() - 1) + "/" + size)))
        << stored->get_header_value("TimeSeekRange.dlna.org");
    EXPECT_EQ(stored->get_header_value("Content-Length"), std::to_string(cliStored.size()));

    // The same second is written here as hours, minutes and seconds, where the MP3 request gave
    // plain seconds. At 176400 bytes per second it begins at byte 176400 of 352800.
    auto pcm = client->Get(lpcm, {{"TimeSeekRange.dlna.org", "npt=0:00:01.000-"}});
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->status, 200);
    EXPECT_EQ(Body(pcm), Reference("LPCM", {"--time", "1000"}));
    // The time names a sample, and with it the bytes of the exact stream.
    EXPECT_TRUE(std::regex_match(pcm->get_header_value("TimeSeekRange.dlna.org"),
                                 std::regex(R"(npt=0:00:01\.000-0:00:02\.0\d\d/0:00:02\.0\d\d bytes=176400-352799/352800)")))
        << pcm->get_header_value("TimeSeekRange.dlna.org");
    EXPECT_EQ(pcm->get_header_value("Content-Length"), "176400");

    // An end time ends the PCM stream at its sample.
    auto window = client->Get(lpcm, {{"TimeSeekRange.dlna.org", "npt=0.5-1.5"}});
    ASSERT_TRUE(window);
    EXPECT_EQ(Body(window), Slice(Reference("LPCM", {"--time", "500"}), 0, 176400));
    // The first 28 characters cover the two times and the slash after them. The total duration
    // that follows is not compared.
    EXPECT_EQ(window->get_header_value("TimeSeekRange.dlna.org").substr(0, 28), "npt=0:00:00.500-0:00:01.500/");

    // Thirty seconds lies beyond the two-second tone, so both kinds of stream must answer 416 and
    // not an empty 200.
    for (const std::string& path : {mp3, lpcm}) {
        auto late = client->Get(path, {{"TimeSeekRange.dlna.org", "npt=30-"}});
        ASSERT_TRUE(late);
        EXPECT_EQ(late->status, 416) << path;
    }
}

// A byte offset in LPCM is a sample position (4 bytes a sample frame): a
// range is the same bytes cut from the whole stream, at any offset.
TEST_F(Serve, ByteRangesOnLpcmAreTheBytesOfTheWholeStream) {
    ServedFolder server(host, media);
    auto client = server.Client();
    const std::vector<uint8_t> pcm = Reference("LPCM");
    const std::string size = std::to_string(pcm.size());
    // Here end is one past the last byte, unlike the table for the stored bytes, so Content-Range
    // takes end - 1. Offset 100003 is 25000 * 4 + 3, the last byte of a frame, so the server must
    // start decoding at a frame and drop the bytes before the offset.
    const struct {
        std::string range;
        size_t first, end;
    } cases[] = {
        {"bytes=100003-", 100003, pcm.size()},
        {"bytes=176400-176499", 176400, 176500},
        {"bytes=1-2", 1, 3},
        {"bytes=0-", 0, pcm.size()},
        {"bytes=-100", pcm.size() - 100, pcm.size()},
        {"bytes=350001-99999999", 350001, pcm.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = client->Get(lpcm, {{"Range", c.range}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.end - 1) + "/" + size);
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.end - c.first));
        EXPECT_EQ(Body(r), Slice(pcm, c.first, c.end));
    }
    // The offset equals the stream's length, the first position with nothing behind it, so this is
    // the smallest start that must be refused.
    auto beyond = client->Get(lpcm, {{"Range", "bytes=" + size + "-"}});
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 416);
    EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */" + size);
}

TEST_F(Serve, DlnaRequestHeadersAreHonoured) {
    ServedFolder server(host, media);
    auto client = server.Client();
    // A transfer mode that is known but does not suit audio gives 406, while an unknown mode or a
    // bad value gives 400. Asking for a byte range and a time range together is also 400, since
    // the two could name different parts.
    const struct {
        httplib::Headers headers;
        int status;
        std::string mode;
    } cases[] = {
        {{{"getcontentFeatures.dlna.org", "1"}}, 200, "Streaming"},
        {{{"getcontentFeatures.dlna.org", "0"}}, 400, ""},
        {{{"transferMode.dlna.org", "Background"}}, 200, "Background"},
        {{{"transferMode.dlna.org", "Interactive"}}, 406, ""},
        {{{"transferMode.dlna.org", "Bulk"}}, 400, ""},
        {{{"Range", "bytes=0-1"}, {"TimeSeekRange.dlna.org", "npt=0-"}}, 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.begin()->first + ": " + c.headers.begin()->second);
        auto r = client->Head(mp3.c_str(), c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // The mode is compared only on success, which is why the refused cases leave it empty.
        if (c.status == 200) {
            EXPECT_EQ(r->get_header_value("transferMode.dlna.org"), c.mode);
        }
    }
}

TEST_F(Serve, HostileRequestsGetAFourHundredAndTheServerCarriesOn) {
    // This text begins like /etc/passwd, so the one search for "root:x" below catches the contents
    // of either file in a response.
    std::ofstream(media / "bad.mp3") << "root:x:0:0 not audio";
    ServedFolder server(host, media);
    // A real id makes the request reach an existing file, so the expected status comes from the
    // faulty part of the request and not from an unknown file.
    const std::string id = kvo::host::FileCatalog::IdFor("tone.mp3");
    const std::string longPath(9000, 'a');
    std::string manyRanges = "bytes=0-1";
    // This makes 101 ranges, which must give 400, whereas a request with two ranges is answered
    // with the whole file.
    for (int i = 0; i < 100; ++i) manyRanges += ",0-1";
    // A request may hold further header lines after "\r\n", as the loop adds the remaining headers
    // and the blank line. Ranges that cannot be parsed give 400, even a number too large for 64
    // bits. 416 is kept for well-formed ranges outside the stream.
    const struct {
        std::string request;  // the request line and headers after it
        int status;  // 0: the connection closed without an answer
    } cases[] = {
        {"GET /media/0000000000000000/mp3 HTTP/1.1", 404},
        {"GET /media/" + id + "/flac HTTP/1.1", 404},
        {"GET /media/" + kvo::host::FileCatalog::IdFor("bad.mp3") + "/mp3 HTTP/1.1", 404},
        {"GET /media/D4A7ADAE81AA0E69/mp3 HTTP/1.1", 404},
        {"GET /../../etc/passwd HTTP/1.1", 404},
        {"GET /media/../../../etc/passwd HTTP/1.1", 404},
        {"GET /media/%2e%2e%2f%2e%2e%2fetc%2fpasswd/mp3 HTTP/1.1", 404},
        {"GET /media/" + id + "/mp3/../../../etc/passwd HTTP/1.1", 404},
        {"GET /media/" + id + "/mp3%00 HTTP/1.1", 404},
        {"GET /media/" + id + "/mp3?file=/etc/passwd HTTP/1.1", 200},
        {"GET /etc/passwd HTTP/1.1", 404},
        {"GET /" + longPath + " HTTP/1.1", 414},
        {"POST /media/" + id + "/mp3 HTTP/1.1\r\nContent-Length: 0", 405},
        {"GET /media/" + id + "/mp3 HTTP/1.1\r\nRange: bytes=abc", 400},
        {"GET /media/" + id + "/lpcm HTTP/1.1\r\nRange: bytes=abc", 400},
        {"GET /media/" + id + "/mp3 HTTP/1.1\r\nRange: bytes=5-3", 400},
        {"GET /media/" + id + "/mp3 HTTP/1.1\r\nRange: bytes=99999999999999999999999-", 400},
        {"GET /media/" + id + "/mp3 HTTP/1.1\r\nRange: " + manyRanges, 400},
        {"GET /media/" + id + "/mp3 HTTP/1.1\r\nRange: bytes=" + std::string(7000, '1') + "-", 400},
        {"GET /media/" + id + "/mp3 HTTP/1.1\r\nTimeSeekRange.dlna.org: npt=abc-", 400},
        {"GET /media/" + id + "/lpcm HTTP/1.1\r\nTimeSeekRange.dlna.org: npt=20-10", 400},
        {"GET /media/" + id + "/lpcm HTTP/1.1\r\nTimeSeekRange.dlna.org: npt=1:60:00-", 400},
        {"GET /media/" + id + "/lpcm HTTP/1.1\r\nTimeSeekRange.dlna.org: bytes=0-", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'x'), 431},
        {"GET / HTTP/9.9", 505},
        {"GET / SMTP", 400},
        // No request line at all: closed unanswered.
        {"HELLO", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 120));
        // The text goes out over a raw socket so that dot segments, broken versions and missing
        // request lines arrive exactly as written.
        const RawResponse r = RawHttp(server.port(), c.request + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_EQ(r.body.find("root:x"), std::string::npos);
        // A new connection after every case shows that the server still accepts clients, so a
        // crash is pinned to the request in the trace and not noticed only at the end.
        auto index = server.Client()->Get("/index.json");
        ASSERT_TRUE(index) << "the server went away";
        EXPECT_EQ(index->status, 200);
    }
    EXPECT_FALSE(server.process().Exited());
    EXPECT_TRUE(server.WaitIdle());
}

TEST_F(Serve, TheIndexAndThePageListFilesWithProfilesAndEscapedNames) {
    std::ofstream(media / "bad.mp3") << "not audio";
    // The name holds a tag, both kinds of quote and a ready-made "&amp;". The last must be escaped
    // once more, or the page would show a different name from the file's.
    const std::string hostile = "<img src=x onerror=\"alert('x')\">&amp;.mp3";
    fs::copy_file(tone, media / hostile);
    // This folder must be outside the served one and live until the end of the test. The link
    // below then has a valid target, so the 404 comes from where it points and not from a dangling
    // link.
    test::TempDir outside;
    const fs::path secret = host.WriteTone("secret.mp3", {}, {}, outside.path());
    fs::create_symlink(secret, media / "link-out.mp3");
    ServedFolder server(host, media);
    auto client = server.Client();

    auto index = client->Get("/index.json");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->get_header_value("Content-Type"), "application/json");
    const std::string& json = index->body;
    // The JSON is searched as text, so the order of the fields and the absence of spaces are part
    // of what is checked.
    EXPECT_NE(json.find("\"name\":\"tone.mp3\",\"size\":" + std::to_string(file.size()) + ",\"served\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"url\":\"" + lpcm + "\""), std::string::npos) << json;
    // The index lists the profile's general features, with time seeks only. The byte seeks appear
    // in the response for the stream itself.
    EXPECT_NE(json.find("\"contentFeatures\":\"" + kLpcmFeatures + "\""), std::string::npos) << json;
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("info":\{"duration":"00:00:02\.0\d\d","size":")"))) << json;
    EXPECT_NE(json.find("\"name\":\"bad.mp3\",\"size\":9,\"served\":false,\"error\":\"the server offers no profile for this file\""),
              std::string::npos)
        << json;
    // JSON needs only the double quotes escaped, so the angle brackets and the ampersand stay as
    // they are here. They are escaped in the page.
    EXPECT_NE(json.find("\"name\":\"<img src=x onerror=\\\"alert('x')\\\">&amp;.mp3\""), std::string::npos) << json;
    EXPECT_EQ(json.find("secret"), std::string::npos);
    EXPECT_EQ(json.find("link-out"), std::string::npos);

    // The page shows what the library took in: every served track, its
    // bit rate in kbit/s (the server gives bytes per second), a player that
    // loads nothing before it is played, and names escaped.
    ASSERT_TRUE(server.process().WaitForOutput(std::regex(R"(kvohost: library: \d+ file)"), std::chrono::seconds(60)));
    // The matches point into json, which refers to the index response's body, so index must stay
    // alive while rate is used.
    std::smatch rate;
    // The [^}]* keeps the match inside one profile's object, so the bit rate cannot be taken from
    // a later profile.
    ASSERT_TRUE(std::regex_search(json, rate, std::regex(R"re("name":"MP3"[^}]*"bitrate":"(\d+)")re"))) << json;
    // Adding 500 rounds to the nearest kbit/s. For example 15999 bytes per second are 127992 bits,
    // which give 128, where plain division would give 127.
    const long kbits = (std::stol(rate[1]) * 8 + 500) / 1000;
    auto page = client->Get("/?view=all");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;amp;"), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find("<img"), std::string::npos);
    EXPECT_NE(page->body.find("<td class=\"bitrate\">" + std::to_string(kbits) + " kbit/s</td>"), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("data-src=\"" + mp3 + "\" data-type=\"audio/mpeg; codecs=&quot;mp3&quot;\""), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("audio.preload = 'none'"), std::string::npos);
    EXPECT_EQ(page->body.find("preload=\"metadata\""), std::string::npos);
    EXPECT_EQ(page->body.find("secret"), std::string::npos);

    // Being absent from the index is not enough: the id can be worked out from the name, so a
    // direct request for the link must fail as well.
    auto linked = client->Get(ServedFolder::MediaPath("link-out.mp3", "mp3"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 404);
}

TEST_F(Serve, FilesThatVanishOrChangeWhileServedEndCleanly) {
    const test::ToneSpec longTone = Tone(120000);  // 1.9 MB, far more than a connection buffers
    const fs::path big = host.WriteTone("big.mp3", longTone, {}, media);
    // The whole file is kept in memory before it is cut, as the bytes received can only be checked
    // against the original.
    const std::vector<uint8_t> bigBytes = ReadFileBytes(big);
    ServedFolder server(host, media);
    auto client = server.Client();

    // Deleted before the request: gone, by id.
    fs::remove(tone);
    for (const std::string& path : {mp3, lpcm}) {
        auto r = client->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
    }

    // Cut short while the stored bytes are read: the response ends short of
    // its length with the bytes read before the cut, and nothing else.
    constexpr size_t kCut = 1024 * 1024;
    {
        SlowClient reader(server.port(), ServedFolder::MediaPath("big.mp3", "mp3"));
        // Reading only a little leaves the server in the middle of the stream, held back by full
        // connection buffers, when the file is cut.
        ASSERT_TRUE(reader.ReadBody(1000));
        fs::resize_file(big, kCut);
        reader.ReadToEnd();
        EXPECT_TRUE(reader.closedByServer());
        // The head was sent before the cut and still promises the full length. Closing the
        // connection early is then the only way to tell the client that the body is incomplete.
        EXPECT_NE(reader.head().find("Content-Length: " + std::to_string(bigBytes.size())), std::string::npos);
        // Everything before the cut could still be read, so at least 1 MiB must arrive. Reaching
        // the original size would mean that bytes were made up after the cut.
        EXPECT_GE(reader.body().size(), kCut);
        EXPECT_LT(reader.body().size(), bigBytes.size());
        EXPECT_EQ(Bytes(reader.body()), Slice(bigBytes, 0, reader.body().size()));
    }
    // The server must be idle before the counter is read, because the stream is counted only once
    // it has ended.
    EXPECT_TRUE(server.WaitIdle());
    EXPECT_EQ(server.Status("aborted"), 1);

    // Removed while decoded: the stream ends; nothing is left open.
    const fs::path other = host.WriteTone("other.mp3", longTone, {}, media);
    size_t got = 0;
    // The file is removed on the first piece only, when decoding has surely begun. The result is
    // ignored because the stream may end early or run on from data already open. What counts is
    // that some data came and that the server becomes idle.
    client->Get(ServedFolder::MediaPath("other.mp3", "lpcm"), [&](const char*, size_t n) {
        if (got == 0) fs::remove(other);
        got += n;
        return true;
    });
    EXPECT_GT(got, 0u);
    EXPECT_TRUE(server.WaitIdle());
    EXPECT_FALSE(server.process().Exited());
    auto after = client->Get("/index.json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body.find("other.mp3"), std::string::npos);
}

TEST_F(Serve, StreamsBeyondTheLimitAreRefusedWithServiceUnavailable) {
    host.WriteTone("long.mp3", Tone(60000), {}, media);
    ServedFolder server(host, media, {"--max-streams", "1"});
    SlowClient holder(server.port(), ServedFolder::MediaPath("long.mp3", "lpcm"));
    // Waiting for one body byte makes sure the stream holds the only slot before the second
    // request is sent. Without it, either request could be the one refused.
    ASSERT_TRUE(holder.ReadBody(1));
    ASSERT_EQ(server.Status("activeStreams"), 1);
    auto refused = server.Client()->Get(mp3);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "2");
    EXPECT_EQ(server.Status("refused"), 1);
    holder.Close();
    // The slot is freed when the server notices the closed connection, not at the moment of Close,
    // so an immediate retry could still get 503.
    ASSERT_TRUE(server.WaitIdle());
    auto served = server.Client()->Get(mp3);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(Body(served), file);
}

TEST_F(Serve, AClientThatGoesAwayStopsAndClosesItsTranscoder) {
    host.WriteTone("long.mp3", Tone(120000), {}, media);  // 1.9 MB stored, 21 MB of PCM: more than a connection buffers
    ServedFolder server(host, media);
    // Both tokens are tried because the stored MP3 also goes through a transcoder object, which
    // has to be released just as the PCM one is.
    for (const std::string token : {"lpcm", "mp3"}) {
        SCOPED_TRACE(token);
        const long before = server.Status("aborted");
        {
            // The client lives only in this block, so leaving the block drops the connection with
            // most of the stream unsent.
            SlowClient client(server.port(), ServedFolder::MediaPath("long.mp3", token));
            ASSERT_TRUE(client.ReadBody(1000));
            EXPECT_EQ(server.Status("openTranscoders"), 1);
        }
        ASSERT_TRUE(server.WaitIdle());
        // The counter is compared with its value at the start of the pass, as the first pass has
        // already raised it by one.
        EXPECT_EQ(server.Status("aborted"), before + 1) << "stopped, not played to its end";
    }
    EXPECT_EQ(server.Status("completed"), 0);
    EXPECT_TRUE(server.process().WaitForError("client gone", std::chrono::seconds(5))) << server.process().err();
}

TEST_F(Serve, SigtermStopsTheServerEvenDuringAStream) {
    host.WriteTone("long.mp3", Tone(60000), {}, media);
    ServedFolder server(host, media);
    SlowClient client(server.port(), ServedFolder::MediaPath("long.mp3", "lpcm"));
    // One body byte proves that the stream is running when the stop arrives. The client stays
    // connected throughout, so the server must end the stream itself and still exit with 0.
    ASSERT_TRUE(client.ReadBody(1));
    EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
    EXPECT_NE(server.process().err().find("serve: stopped"), std::string::npos);
}

TEST(ServeSetup, AMissingSinkIsNamedAtStartAndLpcmRequestsSayWhatFailed) {
    // The modules named here do not provide DlnaSrc, which the PCM graph needs. The server must
    // still start, and only warn about it.
    HostEnvironment host({"KvoMp3Transcoder.so", "KvoHostObjects.so", "KvoFileSource.ax"});
    const fs::path media = host.dir() / "media";
    const fs::path tone = host.WriteTone("tone.mp3", Tone(1000), {}, media);
    ServedFolder server(host, media);
    EXPECT_TRUE(server.process().WaitForError("serve: warning: DlnaSrc (the PCM graph's sink) is not registered", std::chrono::seconds(10)))
        << server.process().err();
    auto client = server.Client();
    auto pcm = client->Get(ServedFolder::MediaPath("tone.mp3", "lpcm"));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->status, 500);
    // 0x80040154 is the COM error for a class that is not registered. The body must name the
    // failing call and the code, so that the cause can be seen from the client's side.
    EXPECT_NE(pcm->body.find("IKvoMediaTranscoder::Start failed: 0x80040154"), std::string::npos) << pcm->body;
    // The stored bytes need no PCM graph, so the missing sink must not affect this profile.
    auto stored = client->Get(ServedFolder::MediaPath("tone.mp3", "mp3"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(Bytes(stored->body), ReadFileBytes(tone));
    EXPECT_TRUE(server.WaitIdle());
}

TEST(ServeBind, OnlyLoopbackIsTheDefault) {
    HostEnvironment host;
    ServedFolder server(host, host.dir());
    // No address is passed, so the start message must name the loopback address with the port in
    // use, and the warning about listening more widely must be absent.
    EXPECT_NE(server.process().out().find("at http://127.0.0.1:" + std::to_string(server.port()) + "/"), std::string::npos);
    EXPECT_EQ(server.process().err().find("listening beyond this machine"), std::string::npos);
}

}  // namespace
}  // namespace kvo::e2e
