// The header logic of the streaming server as pure functions: whether a
// request is answered at all (target, Host, bounds), byte ranges, DLNA time
// seeks, content features, the transfer mode, and the byte position in a PCM
// stream turned into a time seek.
#include <gtest/gtest.h>

#include <string>

#include "HttpHeaders.h"

namespace kvo::host {
namespace {

// An empty path means that the target is refused. The query and fragment are cut off, a missing
// path becomes "/", and the authority keeps its case and port as sent. The origin form has no
// authority, which leaves the choice of host to the Host header.
TEST(RequestTarget, OriginAndAbsoluteFormsGiveTheirPath) {
    const struct {
        const char* target;
        std::optional<std::string> path, authority;
    } cases[] = {
        {"/", "/", std::nullopt},
        {"/media/ab/mp3?x=1#f", "/media/ab/mp3", std::nullopt},
        {"http://127.0.0.1:8200/index.json", "/index.json", "127.0.0.1:8200"},
        {"HTTP://LocalHost/a?b", "/a", "LocalHost"},
        {"http://host", "/", "host"},
        {"http://host?q", "/", "host"},
        {"*", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"index.json", std::nullopt, std::nullopt},
        {"http:///index.json", std::nullopt, std::nullopt},
        {"https://host/index.json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto t = ParseRequestTarget(c.target);
        ASSERT_EQ(t.has_value(), c.path.has_value());
        // The ASSERT above has made sure that a missing result was expected, so refused targets
        // end here, before the result is read.
        if (!t) continue;
        EXPECT_EQ(t->path, *c.path);
        EXPECT_EQ(t->authority, c.authority);
    }
}

// The host comes back ready for comparison: lower case, without surrounding blanks, port, brackets
// or a final dot. An IPv6 address needs its brackets, since in "::1" a port could not be told from
// the address. A port has to be a number, and six digits are too many.
TEST(HostHeader, NamesAndAddressesAreReadWithoutTheirPort) {
    const struct {
        const char* value;
        std::optional<std::string> host;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},       {"127.0.0.1:8200", "127.0.0.1"}, {"[::1]:8200", "::1"},
        {"[::1]", "::1"},                 {"LocalHost.", "localhost"},    {" media-box:80 ", "media-box"},
        {"", std::nullopt},               {":80", std::nullopt},          {"::1", std::nullopt},
        {"[::1", std::nullopt},           {"[nonsense]", std::nullopt},   {"a b", std::nullopt},
        {"a/b", std::nullopt},            {"user@host", std::nullopt},    {"host:http", std::nullopt},
        {"host:123456", std::nullopt},    {"[::1]x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(HostOf(c.value), c.host);
    }
}

// Addresses are compared by value, so 0:0:0:0:0:0:0:1 equals ::1 and the IPv4 address equals its
// ::ffff: form. An address must be the one the client connected to; a name must match a listed one
// as a whole, so neither "localhost.rebound.example" nor "box" passes. The final dot of
// "media-box.local." does not count.
TEST(HostHeader, OnlyTheLocalAddressAndTheMachinesNamesNameThisServer) {
    const std::vector<std::string> names = {"localhost", "media-box", "media-box.local."};
    const struct {
        const char* host;
        const char* local;
        bool ours;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::1", "::1", true},
        {"0:0:0:0:0:0:0:1", "::1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"localhost", "127.0.0.1", true},
        {"media-box", "192.168.1.9", true},
        {"media-box.local", "192.168.1.9", true},
        {"rebound.example", "127.0.0.1", false},
        {"localhost.rebound.example", "127.0.0.1", false},
        {"box", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " to " + c.local);
        EXPECT_EQ(NamesThisServer(c.host, c.local, names), c.ours);
    }
}

TEST(Admission, RequestsAreRefusedBeforeAnyRouteForTheirFormHostAndBounds) {
    const std::vector<std::string> names = {"localhost"};
    auto request = [](std::string version, std::string target, HeaderList headers) {
        HttpRequest r;
        r.method = "GET";
        r.version = std::move(version);
        r.target = std::move(target);
        r.headers = std::move(headers);
        r.localAddress = "127.0.0.1";
        return r;
    };
    // Host and 100 more make 101 fields, one above the bound; the last check of this test takes
    // one away again.
    HeaderList many = {{"Host", "localhost"}};
    for (int i = 0; i < 100; ++i) many.emplace_back("X-" + std::to_string(i), "v");
    // Status 0 means admitted, and only then is there a path. The body bound is inclusive: 65536
    // passes and 65537 gives 413, while a length too large for 64 bits is malformed and gives 400.
    // HTTP/1.0 may leave Host out, but one that is sent must still name this server. Two Host
    // lines are refused even when they agree.
    const struct {
        HttpRequest request;
        int status;
        std::string path;
    } cases[] = {
        {request("HTTP/1.1", "/index.json", {{"Host", "localhost:8200"}}), 0, "/index.json"},
        {request("HTTP/1.1", "/index.json?x", {{"host", "127.0.0.1"}}), 0, "/index.json"},
        {request("HTTP/1.0", "/", {}), 0, "/"},
        {request("HTTP/1.1", "/", {}), 400, ""},
        {request("HTTP/1.1", "/", {{"Host", "localhost"}, {"Host", "localhost"}}), 400, ""},
        {request("HTTP/1.1", "/", {{"Host", "rebound.example"}}), 421, ""},
        {request("HTTP/1.0", "/", {{"Host", "rebound.example"}}), 421, ""},
        {request("HTTP/1.1", "/", {{"Host", "bad host"}}), 400, ""},
        {request("HTTP/1.1", "http://localhost/status.json", {{"Host", "rebound.example"}}), 0, "/status.json"},
        {request("HTTP/1.1", "http://rebound.example/", {{"Host", "localhost"}}), 421, ""},
        {request("HTTP/1.1", "*", {{"Host", "localhost"}}), 400, ""},
        {request("HTTP/1.1", "/" + std::string(8192, 'a'), {{"Host", "localhost"}}), 414, ""},
        {request("HTTP/1.1", "/", many), 431, ""},
        {request("HTTP/2.0", "/", {{"Host", "localhost"}}), 505, ""},
        {request("HTTP/1.1", "/", {{"Host", "localhost"}, {"Content-Length", "65536"}}), 0, "/"},
        {request("HTTP/1.1", "/", {{"Host", "localhost"}, {"Content-Length", "65537"}}), 413, ""},
        {request("HTTP/1.1", "/", {{"Host", "localhost"}, {"Content-Length", "99999999999999999999"}}), 400, ""},
        {request("HTTP/1.1", "/", {{"Host", "localhost"}, {"Content-Length", "-1"}}), 400, ""},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters because one of the targets is 8193 long.
        SCOPED_TRACE(c.request.version + " " + c.request.target.substr(0, 40));
        const Admission a = AdmitRequest(c.request, names);
        EXPECT_EQ(a.status, c.status) << a.why;
        EXPECT_EQ(a.path, c.path);
        // A reason is given for a refusal and for nothing else, so callers may test either field.
        EXPECT_EQ(a.why.empty(), c.status == 0);
    }
    many.pop_back();
    EXPECT_EQ(AdmitRequest(request("HTTP/1.1", "/", many), names).status, 0) << "100 fields are within bounds";
}

// HTTP/1.0 counts as closing even with keep-alive. For HTTP/1.1 the header is a comma-separated
// list whose entries are trimmed and compared whole and without case: " close " closes, "closed"
// does not.
TEST(Connection, ClientsThatCloseAfterTheAnswerAreKnown) {
    const struct {
        const char* version;
        const char* connection;
        bool closes;
    } cases[] = {
        {"HTTP/1.0", "", true},          {"HTTP/1.0", "keep-alive", true}, {"HTTP/1.1", "", false},
        {"HTTP/1.1", "close", true},     {"HTTP/1.1", "Close", true},      {"HTTP/1.1", "keep-alive, close", true},
        {"HTTP/1.1", "keep-alive", false}, {"HTTP/1.1", "closed", false},   {"HTTP/1.1", "upgrade,  close ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.connection);
        HttpRequest r;
        r.version = c.version;
        // An empty text in the table means that the header is absent, not that it is sent empty.
        if (*c.connection) r.headers.emplace_back("connection", c.connection);
        EXPECT_EQ(r.ClosesAfter(), c.closes);
    }
}

// Looks at the unit and the equals sign only, so "Bytes =abc" counts although ParseRangeHeader
// would refuse such a set. That lets a caller ignore foreign units and still treat a broken byte
// range as its own case.
TEST(RangeHeader, OnlyByteRangesAreRanges) {
    EXPECT_TRUE(IsByteRange("bytes=0-1"));
    EXPECT_TRUE(IsByteRange(" Bytes =abc"));
    EXPECT_FALSE(IsByteRange("items=0-9"));
    EXPECT_FALSE(IsByteRange("bytes"));
    EXPECT_FALSE(IsByteRange(""));
}

// -1 marks the side left out. As last it means up to the end; as first it makes last a count of
// bytes from the end, so "bytes=-500" becomes {-1, 500}.
struct RangeCase {
    const char* header;
    std::vector<ByteRangeSpec> ranges;
};

// Empty list entries are skipped, as in "0-1,,2-3". "bytes=-0" is well formed here and yields no
// bytes only once it is resolved against a size.
TEST(RangeHeader, WellFormedSetsGiveTheirRanges) {
    const RangeCase cases[] = {
        {"bytes=0-499", {{0, 499}}},
        {"bytes=500-", {{500, -1}}},
        {"bytes=-500", {{-1, 500}}},
        {"bytes=0-0,-1", {{0, 0}, {-1, 1}}},
        {"Bytes=1-2", {{1, 2}}},
        {" bytes = 3-4 ", {{3, 4}}},
        {"bytes=0-1,,2-3", {{0, 1}, {2, 3}}},
        {"bytes=7-7", {{7, 7}}},
        {"bytes=-0", {{-1, 0}}},
        {"bytes=123456789012345678-", {{123456789012345678, -1}}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.header);
        const auto parsed = ParseRangeHeader(c.header);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->size(), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ((*parsed)[i].first, c.ranges[i].first);
            EXPECT_EQ((*parsed)[i].last, c.ranges[i].last);
        }
    }
}

TEST(RangeHeader, MalformedSetsAreRefused) {
    std::string many = "bytes=0-1";
    // One range and 64 more make 65, which is refused for the number of ranges, as each of them is
    // valid alone.
    for (int i = 0; i < 64; ++i) many += ",0-1";
    // One bad range spoils the whole set. The 20-digit numbers do not fit into 64 bits and must be
    // refused rather than wrap round. The text with a NUL has its length, 9, given so that it is
    // not cut there.
    const std::string cases[] = {
        "", "bytes", "bytes=", "bytes=-", "bytes=,", "bytes=abc", "bytes=5-3", "items=0-1", "bytes=0-1-2", "bytes=1x-2",
        "bytes=+1-2", "bytes=0x10-20", "bytes=1.5-2", "bytes=--1", "bytes=1--2", "bytes=99999999999999999999-",
        "bytes=0-99999999999999999999", std::string("bytes=\0-1", 9), "bytes 0-1", "=0-1", "bytes=0-1;1-2", many,
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(ParseRangeHeader(c).has_value());
    }
}

// Both ends are inclusive and the last one is cut to the size: {0, 5000} of 1000 bytes becomes 0
// to 999. The final 200 bytes start at 1000 - 200 = 800, and a suffix longer than the file means
// the whole file. A start at or behind the end, a suffix of 0 and an empty file give no span.
TEST(RangeHeader, RangesResolveAgainstTheSize) {
    struct Case {
        ByteRangeSpec range;
        int64_t size;
        std::optional<std::pair<int64_t, int64_t>> span;
    } cases[] = {
        {{0, 499}, 1000, {{0, 499}}},
        {{500, -1}, 1000, {{500, 999}}},
        {{0, 5000}, 1000, {{0, 999}}},
        {{-1, 200}, 1000, {{800, 999}}},
        {{-1, 5000}, 1000, {{0, 999}}},
        {{999, 999}, 1000, {{999, 999}}},
        {{999, -1}, 1000, {{999, 999}}},
        {{1000, -1}, 1000, std::nullopt},
        {{1000, 2000}, 1000, std::nullopt},
        {{-1, 0}, 1000, std::nullopt},
        {{0, -1}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.first) + "-" + std::to_string(c.range.last) + " of " + std::to_string(c.size));
        const auto span = ResolveRange(c.range, c.size);
        ASSERT_EQ(span.has_value(), c.span.has_value());
        if (!span) continue;
        EXPECT_EQ(span->first, c.span->first);
        EXPECT_EQ(span->last, c.span->second);
        EXPECT_EQ(span->length(), c.span->second - c.span->first + 1);
    }
}

// Digits beyond the millisecond are dropped, not rounded: 0.1234 gives 123. 00:05:35.3 is 5 * 60 +
// 35 = 335 seconds and 300 ms. The largest time, 596:31:23.647, is 2147483647 ms, the highest
// value of a signed 32-bit integer.
TEST(TimeSeekRange, WellFormedTimesGiveMilliseconds) {
    struct Case {
        const char* header;
        int64_t start;
        std::optional<int64_t> end;
    } cases[] = {
        {"npt=0-", 0, std::nullopt},
        {"npt=10-", 10000, std::nullopt},
        {"npt=1.5-", 1500, std::nullopt},
        {"npt=0.1234-", 123, std::nullopt},
        {"npt=0:00:01.500-", 1500, std::nullopt},
        {"npt=00:05:35.3-", 335300, std::nullopt},
        {"npt=1:02:03-", 3723000, std::nullopt},
        {"npt=10-20", 10000, 20000},
        {"npt=0:00:10-0:00:12.25", 10000, 12250},
        {"npt=5-5", 5000, 5000},
        {"NPT=5-", 5000, std::nullopt},
        {" npt=3- ", 3000, std::nullopt},
        {"npt=596:31:23.647-", 2147483647, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto r = ParseTimeSeekRange(c.header);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->startMs, c.start);
        // Two optionals are compared, so an open end must come back as absent and not as some
        // number.
        EXPECT_EQ(r->endMs, c.end);
    }
}

// With colons, the form is hours, two-digit minutes and two-digit seconds, the latter two below
// 60: "0:0:1" and "1:2" both fail. The hyphen is required even without an end, an end before the
// start is refused, and 596:31:23.648 is one millisecond too many.
TEST(TimeSeekRange, MalformedTimesAreRefused) {
    const std::string cases[] = {
        "", "npt=", "npt=-", "npt=abc-", "npt=10", "bytes=0-", "npt=1:60:00-", "npt=0:00:60-", "npt=0:0:1-", "npt=20-10",
        "npt=1.-", "npt=.5-", "npt=now-", "npt=-5", "npt=99999999999-", "npt=596:31:23.648-", "npt=1-2-3", "npt=1:2-",
        "npt=1:00:00:00-", "npt= 1-", "npt=1e3-", "npt=0x10-", std::string("npt=1\0-", 7), "range=npt=1-",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(ParseTimeSeekRange(c).has_value());
    }
}

// Hours are not padded and may grow past two digits; a negative time is written as zero.
TEST(TimeSeekRange, TimesAreWrittenAsHoursMinutesSeconds) {
    EXPECT_EQ(FormatNpt(0), "0:00:00.000");
    EXPECT_EQ(FormatNpt(1500), "0:00:01.500");
    EXPECT_EQ(FormatNpt(3723004), "1:02:03.004");
    EXPECT_EQ(FormatNpt(360000000), "100:00:00.000");
    EXPECT_EQ(FormatNpt(-5), "0:00:00.000");
    // A written time must read back as the same number of milliseconds, up to the largest one the
    // parser takes.
    for (int64_t ms : {0LL, 999LL, 61001LL, 2147483647LL}) {
        SCOPED_TRACE(ms);
        const auto back = ParseTimeSeekRange("npt=" + FormatNpt(ms) + "-");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->startMs, ms);
    }
}

// The three flags of a profile show up in order: the first as the CI digit, the second and third
// as the two OP digits, time seek and byte ranges. LPCM with true, true, false thus gives OP=10
// and CI=1. A profile without a name leaves out the PN part altogether.
TEST(ContentFeatures, EachProfileKindAnnouncesItsOperations) {
    const std::string flags = ";DLNA.ORG_FLAGS=01500000000000000000000000000000";
    struct Case {
        ProfileFacts profile;
        std::string features;
    } cases[] = {
        {{"MP3", "audio/mpeg", false, true, true}, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=11;DLNA.ORG_CI=0" + flags},
        {{"MP3X", "audio/mpeg", false, true, true}, "DLNA.ORG_PN=MP3X;DLNA.ORG_OP=11;DLNA.ORG_CI=0" + flags},
        {{"", "audio/mpeg", false, true, true}, "DLNA.ORG_OP=11;DLNA.ORG_CI=0" + flags},
        {{"LPCM", "audio/L16;rate=44100;channels=2", true, true, false}, "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1" + flags},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile.name);
        EXPECT_EQ(ContentFeatures(c.profile), c.features);
    }
}

// A missing header means streaming. A known mode that is not offered and a word that is no mode
// have separate results, so a caller can answer them differently.
TEST(TransferMode, StreamingAndBackgroundAreOffered) {
    EXPECT_EQ(ReadTransferMode(""), TransferModeAnswer::Streaming);
    EXPECT_EQ(ReadTransferMode("Streaming"), TransferModeAnswer::Streaming);
    EXPECT_EQ(ReadTransferMode(" streaming "), TransferModeAnswer::Streaming);
    EXPECT_EQ(ReadTransferMode("Background"), TransferModeAnswer::Background);
    EXPECT_EQ(ReadTransferMode("Interactive"), TransferModeAnswer::NotOffered);
    EXPECT_EQ(ReadTransferMode("Bulk"), TransferModeAnswer::Malformed);
}

// The time has to be one at which a sample frame begins exactly. At 44100 Hz that happens every 10
// ms, after 441 frames of 4 bytes or 1764 bytes: byte 1763 is time 0 with a skip of 1763, and byte
// 1766 is 10 ms with a skip of 2. At 48000 Hz each millisecond is 48 frames or 192 bytes.
TEST(PcmSeek, BytePositionsBecomeWholeSampleTimesAndASkip) {
    const PcmFormat cd{44100, 2, 16};
    const PcmFormat dat{48000, 2, 16};
    struct Case {
        PcmFormat format;
        int64_t byte;
        int32_t timeMs;
        uint64_t skip;
    } cases[] = {
        {cd, 0, 0, 0},          {cd, 4, 0, 4},          {cd, 1763, 0, 1763},     {cd, 1764, 10, 0},
        {cd, 1766, 10, 2},      {cd, 176400, 1000, 0},  {cd, 176403, 1000, 3},   {cd, 176400 * 60 + 8, 60000, 8},
        {dat, 191, 0, 191},     {dat, 192, 1, 0},       {dat, 192000, 1000, 0},  {dat, 192001, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format.sampleRate) + " Hz byte " + std::to_string(c.byte));
        const auto seek = PcmSeekFor(c.byte, c.format);
        ASSERT_TRUE(seek.has_value());
        EXPECT_EQ(seek->timeMs, c.timeMs);
        EXPECT_EQ(seek->skipBytes, c.skip);
        // The time names a whole sample: the skip lands exactly on the byte.
        const int64_t startFrame = static_cast<int64_t>(seek->timeMs) * c.format.sampleRate / 1000;
        // Without this the division above could hide a fraction: 1 ms at 44100 Hz would be 44.1
        // frames, 10 ms are exactly 441.
        EXPECT_EQ(static_cast<int64_t>(seek->timeMs) * c.format.sampleRate % 1000, 0);
        EXPECT_EQ(startFrame * c.format.FrameBytes() + static_cast<int64_t>(seek->skipBytes), c.byte);
    }
    EXPECT_FALSE(PcmSeekFor(-1, cd).has_value());
    // A position this far on would need a time beyond 32 bits of milliseconds, so there is no seek
    // instead of an overflowed one.
    EXPECT_FALSE(PcmSeekFor(int64_t{1} << 62, cd).has_value());
    // A format left at its defaults gives no seek, not even to byte 0.
    EXPECT_FALSE(PcmSeekFor(0, PcmFormat{}).has_value());
}

// The sample width is taken from the type itself, L16 or L24, in either case of letters. Without
// parameters the rate is 44100 and the sound mono. A rate of 0 refuses the type as a whole rather
// than falling back to the default.
TEST(PcmMediaType, LinearPcmTypesGiveTheirFormat) {
    struct Case {
        const char* type;
        std::optional<PcmFormat> format;
    } cases[] = {
        {"audio/L16;rate=44100;channels=2", PcmFormat{44100, 2, 16}},
        {"audio/L16;rate=48000;channels=2", PcmFormat{48000, 2, 16}},
        {"AUDIO/l16;rate=48000;channels=2", PcmFormat{48000, 2, 16}},
        {"audio/L16", PcmFormat{44100, 1, 16}},
        {"audio/L24;rate=44100;channels=2", PcmFormat{44100, 2, 24}},
        {"audio/mpeg", std::nullopt},
        {"audio/L16;rate=0;channels=2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto f = ParsePcmMediaType(c.type);
        ASSERT_EQ(f.has_value(), c.format.has_value());
        if (!f) continue;
        EXPECT_EQ(f->sampleRate, c.format->sampleRate);
        EXPECT_EQ(f->channels, c.format->channels);
        EXPECT_EQ(f->bitsPerSample, c.format->bitsPerSample);
    }
}

// The token is the name in lower case, as used in request paths; a profile without a name gets
// "mpeg" there and "(unnamed)" as its label. Whether a profile is PCM goes by the exact name:
// "lpcm" with the same media type is not.
TEST(ProfileNames, TokensAndLabelsNameEveryProfile) {
    EXPECT_EQ(ProfileToken({"MP3", "audio/mpeg"}), "mp3");
    EXPECT_EQ(ProfileToken({"MP3X", "audio/mpeg"}), "mp3x");
    EXPECT_EQ(ProfileToken({"LPCM", "audio/L16;rate=44100;channels=2"}), "lpcm");
    EXPECT_EQ(ProfileToken({"", "audio/mpeg"}), "mpeg");
    EXPECT_EQ(ProfileLabel({"", "audio/mpeg"}), "(unnamed)");
    EXPECT_EQ(ProfileLabel({"MP3", "audio/mpeg"}), "MP3");
    EXPECT_TRUE(IsPcmProfile({"LPCM", "audio/L16"}));
    EXPECT_FALSE(IsPcmProfile({"lpcm", "audio/L16"}));
}

}  // namespace
}  // namespace kvo::host
