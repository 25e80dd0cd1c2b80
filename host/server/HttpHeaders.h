// What the streaming server reads from and writes into HTTP headers, as pure
// functions: whether a request is answered at all (its target, its Host,
// the bounds of its head), byte ranges, DLNA time seeks (npt), content
// features and the transfer mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Client.h"
#include "HttpExchange.h"

namespace kvo::host {

// The path a request target names: the origin form "/path?query", or the
// absolute form "http://host[:port]/path?query" with its authority (which
// then stands for Host). nullopt for any other form ("*", a bare name).
struct RequestTarget {
    std::string path;  // without the query; "/" for "http://host"
    std::optional<std::string> authority;
};
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// The host a Host value (or an absolute target's authority) names: a name,
// an IPv4 address or a bracketed IPv6 one, each with an optional ":port";
// lower case, without brackets or a final dot. nullopt when malformed.
std::optional<std::string> HostOf(std::string_view authority);

// Whether host (as HostOf gives it) names this server: the address the
// request came to, or one of the machine's own names. A web page whose
// name was made to resolve to this machine (DNS rebinding) sends its own
// name and is refused.
bool NamesThisServer(std::string_view host, std::string_view localAddress, const std::vector<std::string>& ownNames);

struct RequestLimits {
    size_t maxTargetBytes = 8192;
    size_t maxHeaders = 100;
    // No request here has a body; one declared beyond this is refused (413),
    // one within it dropped unread.
    uint64_t maxBodyBytes = 64 * 1024;
};

// Whether a request is answered at all, before any route looks at it.
struct Admission {
    int status = 0;  // 0: admitted; else the status to refuse it with
    std::string why;
    std::string path;  // of an admitted request
};
Admission AdmitRequest(const HttpRequest& request, const std::vector<std::string>& ownNames, const RequestLimits& limits = {});

// One range of a "Range: bytes=" header: first-last, first- (last = -1) or a
// suffix -length (first = -1, last = the length).
struct ByteRangeSpec {
    int64_t first = -1;
    int64_t last = -1;
    bool suffix() const { return first < 0; }
};

// Whether a Range value is in bytes; a server ignores ranges in units it
// does not know and answers the whole resource.
bool IsByteRange(std::string_view value);

// The ranges of a Range header; nullopt when it is not a well-formed byte
// range set (another unit, a bad number, last before first, an empty set).
std::optional<std::vector<ByteRangeSpec>> ParseRangeHeader(std::string_view value);

struct ByteSpan {
    int64_t first = 0;
    int64_t last = 0;  // inclusive
    int64_t length() const { return last - first + 1; }
};

// The bytes a range names in a representation of size bytes; nullopt when
// none of them exist (a 416).
std::optional<ByteSpan> ResolveRange(const ByteRangeSpec& range, int64_t size);

// "TimeSeekRange.dlna.org: npt=START-[END]", times as seconds ("12.5") or
// H:MM:SS[.fff]; milliseconds, fractions beyond them cut off.
struct NptRange {
    int64_t startMs = 0;
    std::optional<int64_t> endMs;
};
// nullopt when malformed: no "npt=", a bad time, minutes or seconds beyond
// 59, an end before the start, a time beyond 32-bit milliseconds.
std::optional<NptRange> ParseTimeSeekRange(std::string_view value);
// "H:MM:SS.mmm"
std::string FormatNpt(int64_t ms);

// The value of contentFeatures.dlna.org for a profile: DLNA.ORG_PN (when the
// profile has a name), DLNA.ORG_OP (time seek, and byte seek for the stored
// bytes), DLNA.ORG_CI (1 for converted streams) and DLNA.ORG_FLAGS.
std::string ContentFeatures(const ProfileFacts& profile);

// How to answer a transferMode.dlna.org request value (empty when absent).
enum class TransferModeAnswer { Streaming, Background, NotOffered, Malformed };
TransferModeAnswer ReadTransferMode(std::string_view value);

}  // namespace kvo::host
