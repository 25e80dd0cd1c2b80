/*
 * Turns request targets, Host values and DLNA or range headers into checked values, and writes the
 * time and feature strings that go back. AdmitRequest runs first for a request: it splits the
 * target, reduces the authority to a bare host and compares that with this machine's address and
 * names. The range and time parsers come later and check syntax alone; ResolveRange then fits a
 * parsed range to an actual size. Nothing here keeps state, and malformed input comes back as
 * nullopt or as a status, not as an exception.
 */
#include "HttpHeaders.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kvo::host {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A run of decimal digits, nothing else, that fits in 62 bits.
std::optional<int64_t> Digits(std::string_view s) {
    // Eighteen digits at most make 999999999999999999, which lies below 2^62, so the loop cannot
    // overflow. Signs and blanks fail the digit test, and an empty string is no number.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 are
    // where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// The 4 or 16 bytes of an address literal; empty when it is none.
std::string AddressBytes(std::string_view text) {
    // The C parser would stop at a NUL and take what comes before it.
    if (text.find('\0') != std::string_view::npos) return {};
    const std::string s(text);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, s.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(bytes, mapped, 12) == 0) return std::string(reinterpret_cast<char*>(bytes) + 12, 4);
        return std::string(reinterpret_cast<char*>(bytes), 16);
    }
    return {};
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
    RequestTarget t;
    if (target.size() >= 7 && IEquals(target.substr(0, 7), "http://")) {
        target.remove_prefix(7);
        const size_t end = target.find_first_of("/?#");
        t.authority = std::string(target.substr(0, end));
        if (t.authority->empty()) return std::nullopt;
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        if (target.empty() || target.front() != '/') {
            t.path = "/";
            return t;
        }
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    t.path = std::string(target.substr(0, target.find_first_of("?#")));
    return t;
}

std::optional<std::string> HostOf(std::string_view authority) {
    authority = Trim(authority);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        // Brackets hold a plain IPv6 address only: a name gives no bytes here, and an IPv4
        // address, bare or mapped, gives 4.
        if (AddressBytes(host).size() != 16) return std::nullopt;
        if (!port.empty() && port.front() != ':') return std::nullopt;
    } else {
        // An IPv6 address without brackets does not pass: "::1" splits into an empty host and the
        // port text "::1", whose second colon fails the digit check below.
        const size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon);
            host = host.substr(0, colon);
        }
        for (char c : host)
            if (!IsNameChar(c)) return std::nullopt;
    }
    // Here port still begins with its colon, so "host:" leaves an empty port and is accepted. Five
    // digits are the bound on length; the number itself is not compared with 65535.
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.size() > 5) return std::nullopt;
        for (char c : port)
            if (c < '0' || c > '9') return std::nullopt;
    }
    // "name." is the name rooted; "name.." none.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.back() == '.') return std::nullopt;
    return Lower(host);
}

bool NamesThisServer(std::string_view host, std::string_view localAddress, const std::vector<std::string>& ownNames) {
    const std::string bytes = AddressBytes(host);
    // A literal address is settled here and does not fall through to the names. Comparing bytes
    // makes different spellings of one address equal, such as "::1" and "0:0:0:0:0:0:0:1".
    if (!bytes.empty()) return bytes == AddressBytes(localAddress);
    for (const std::string& name : ownNames) {
        std::string_view n = name;
        if (!n.empty() && n.back() == '.') n.remove_suffix(1);
        if (!n.empty() && IEquals(host, n)) return true;
    }
    return false;
}

// The checks run from the cheapest and most general to the host, and the first that fails gives
// the status. Version, header count and target length are bounded before anything is parsed; on
// success the path comes back without its query.
Admission AdmitRequest(const HttpRequest& request, const std::vector<std::string>& ownNames, const RequestLimits& limits) {
    auto refuse = [](int status, std::string why) { return Admission{status, std::move(why), {}}; };
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
    if (request.headers.size() > limits.maxHeaders)
        return refuse(431, "more than " + std::to_string(limits.maxHeaders) + " header fields");
    if (request.target.size() > limits.maxTargetBytes) return refuse(414, "the request target is too long");
    const std::optional<RequestTarget> target = ParseRequestTarget(request.target);
    if (!target) return refuse(400, "the request target is neither a path nor an http URL");
    // Host fields are counted by hand because Header returns just the first one and would hide a
    // second.
    int hosts = 0;
    std::string hostValue;
    for (const auto& [name, value] : request.headers)
        if (IEquals(name, "Host")) {
            hosts++;
            hostValue = value;
        }
    if (hosts > 1) return refuse(400, "more than one Host header");
    if (request.Has("Content-Length")) {
        const auto length = Digits(Trim(request.Header("Content-Length")));
        if (!length) return refuse(400, "malformed Content-Length");
        if (static_cast<uint64_t>(*length) > limits.maxBodyBytes) return refuse(413, "the request body is too large");
    }
    if (hosts == 0 && !request.Http10()) return refuse(400, "an HTTP/1.1 request needs a Host header");
    // An absolute target's authority takes precedence over Host. Neither is present when an
    // HTTP/1.0 request sends a plain path without Host, and then there is no name to compare.
    const std::optional<std::string> authority = target->authority ? target->authority : hosts ? std::optional(hostValue) : std::nullopt;
    if (authority) {
        const std::optional<std::string> host = HostOf(*authority);
        if (!host) return refuse(400, "malformed Host");
        if (!NamesThisServer(*host, request.localAddress, ownNames))
            return refuse(421, "this server is not " + *host + "; address it by its address or by the name of its machine");
    }
    return Admission{0, {}, target->path};
}

bool IsByteRange(std::string_view value) {
    value = Trim(value);
    const size_t eq = value.find('=');
    return eq != std::string_view::npos && IEquals(Trim(value.substr(0, eq)), "bytes");
}

std::optional<std::vector<ByteRangeSpec>> ParseRangeHeader(std::string_view value) {
    value = Trim(value);
    const size_t eq = value.find('=');
    if (eq == std::string_view::npos || !IEquals(Trim(value.substr(0, eq)), "bytes")) return std::nullopt;
    // For "bytes=0-99,-500" the set is "0-99,-500" and yields {0, 99} and {-1, 500}; first = -1 is
    // what marks the suffix.
    std::string_view set = value.substr(eq + 1);
    std::vector<ByteRangeSpec> ranges;
    // Far more ranges than any player sends is an attack, not a request.
    constexpr size_t kMaxRanges = 64;
    for (;;) {
        const size_t comma = set.find(',');
        const std::string_view item = Trim(set.substr(0, comma));
        // Empty items between commas are skipped, so "bytes=,0-1" is one range, but a set of
        // nothing except commas is refused after the loop.
        if (!item.empty()) {
            const size_t dash = item.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
            ByteRangeSpec r;
            if (a.empty()) {
                const auto length = Digits(b);
                if (!length) return std::nullopt;
                r.last = *length;
            } else {
                const auto first = Digits(a);
                if (!first) return std::nullopt;
                r.first = *first;
                if (!b.empty()) {
                    const auto last = Digits(b);
                    if (!last || *last < *first) return std::nullopt;
                    r.last = *last;
                }
            }
            if (ranges.size() == kMaxRanges) return std::nullopt;
            ranges.push_back(r);
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

// With size 1000, "900-" gives 900 to 999, "0-5000" is cut to 0 to 999, "-300" gives 700 to 999,
// "-5000" gives the whole, and "1000-" gives nullopt.
std::optional<ByteSpan> ResolveRange(const ByteRangeSpec& range, int64_t size) {
    if (size <= 0) return std::nullopt;
    ByteSpan span;
    if (range.suffix()) {
        if (range.last <= 0) return std::nullopt;
        span.first = range.last >= size ? 0 : size - range.last;
        span.last = size - 1;
        return span;
    }
    if (range.first >= size) return std::nullopt;
    span.first = range.first;
    span.last = range.last < 0 || range.last >= size ? size - 1 : range.last;
    return span;
}

namespace {

// Up to three digits of fraction count; further ones are cut off.
std::optional<int64_t> Fraction(std::string_view f) {
    // "5" becomes 500 and "1239" becomes 123: missing digits count as zeros, and digits past the
    // third are still checked before being dropped.
    if (f.empty()) return std::nullopt;
    int64_t ms = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        if (i < 3) ms = ms * 10 + (f[i] - '0');
    }
    for (size_t i = f.size(); i < 3; ++i) ms *= 10;
    return ms;
}

// Takes off the fraction first, then reads either H:MM:SS or plain seconds: "1:02:03.5" is 3723
// seconds and 500 ms, so 3723500. Just one colon ("02:03") is refused, and so is a point with no
// digits after it.
std::optional<int64_t> NptTime(std::string_view t) {
    int64_t fraction = 0;
    if (const size_t dot = t.find('.'); dot != std::string_view::npos) {
        const auto f = Fraction(t.substr(dot + 1));
        if (!f) return std::nullopt;
        fraction = *f;
        t = t.substr(0, dot);
    }
    int64_t seconds = 0;
    if (const size_t colon = t.find(':'); colon != std::string_view::npos) {
        const size_t colon2 = t.find(':', colon + 1);
        if (colon2 == std::string_view::npos) return std::nullopt;
        const std::string_view h = t.substr(0, colon), m = t.substr(colon + 1, colon2 - colon - 1), s = t.substr(colon2 + 1);
        const auto hours = Digits(h), minutes = Digits(m), secs = Digits(s);
        if (!hours || !minutes || !secs || m.size() != 2 || s.size() != 2 || *minutes > 59 || *secs > 59) return std::nullopt;
        // These bounds on hours and seconds keep the products below well inside 64 bits, so that
        // the test against the 32-bit limit sees a true value.
        if (*hours > 1000000) return std::nullopt;
        seconds = *hours * 3600 + *minutes * 60 + *secs;
    } else {
        const auto s = Digits(t);
        if (!s || *s > 1000000000) return std::nullopt;
        seconds = *s;
    }
    const int64_t ms = seconds * 1000 + fraction;
    // Callers narrow these times to int32_t for the stream, so a larger one must not leave here.
    if (ms > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return ms;
}

}  // namespace

std::optional<NptRange> ParseTimeSeekRange(std::string_view value) {
    value = Trim(value);
    if (value.size() < 4 || !IEquals(value.substr(0, 4), "npt=")) return std::nullopt;
    value.remove_prefix(4);
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    NptRange r;
    const auto start = NptTime(value.substr(0, dash));
    if (!start) return std::nullopt;
    r.startMs = *start;
    const std::string_view end = value.substr(dash + 1);
    if (!end.empty()) {
        const auto e = NptTime(end);
        // An end equal to the start is accepted and names an empty stretch; the caller has to cope
        // with it.
        if (!e || *e < *start) return std::nullopt;
        r.endMs = *e;
    }
    return r;
}

std::string FormatNpt(int64_t ms) {
    // Negative times print as zero. Hours are neither padded nor bounded: 3723500 gives
    // "1:02:03.500".
    if (ms < 0) ms = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return text;
}

std::string ContentFeatures(const ProfileFacts& profile) {
    std::string features;
    if (!profile.name.empty()) features = "DLNA.ORG_PN=" + profile.name + ";";
    // OP: the first digit offers time seek, the second byte seek.
    features += std::string("DLNA.ORG_OP=") + (profile.timeSeekable ? "1" : "0") + (profile.byteSeekable ? "1" : "0");
    features += std::string(";DLNA.ORG_CI=") + (profile.converted ? "1" : "0");
    // Streaming and background transfer, DLNA 1.5; no pause by connection stall.
    features += ";DLNA.ORG_FLAGS=01500000000000000000000000000000";
    return features;
}

TransferModeAnswer ReadTransferMode(std::string_view value) {
    value = Trim(value);
    // A missing header reaches here as an empty string and means Streaming.
    if (value.empty() || IEquals(value, "Streaming")) return TransferModeAnswer::Streaming;
    if (IEquals(value, "Background")) return TransferModeAnswer::Background;
    if (IEquals(value, "Interactive")) return TransferModeAnswer::NotOffered;
    return TransferModeAnswer::Malformed;
}

}  // namespace kvo::host
