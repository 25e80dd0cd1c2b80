// The streaming server's request header parsing: Range with its resolution
// against a file size, TimeSeekRange.dlna.org with its formatting, and
// transferMode.dlna.org, all on arbitrary header text; and the admission of
// a whole request head (its target, its Host, its bounds), the text read as
// a request line and header lines. The input starts with the representation
// size (4 bytes, little-endian); the text is the rest.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "FuzzSupport.h"
#include "HttpHeaders.h"

namespace {

using kvo::host::ByteRangeSpec;

// Writes the specs back as a header for the round trip in CheckRanges. A suffix spec keeps its
// length in last, and a negative last means an open end: 0 to 99, 500 onward and the final 200
// bytes give "bytes=0-99,500-,-200".
std::string Format(const std::vector<ByteRangeSpec>& ranges) {
    std::string text = "bytes=";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i) text += ",";
        const ByteRangeSpec& r = ranges[i];
        if (r.suffix())
            text += "-" + std::to_string(r.last);
        else
            text += std::to_string(r.first) + "-" + (r.last < 0 ? std::string() : std::to_string(r.last));
    }
    return text;
}

// Refused text ends the check. Accepted specs are tested one by one against the size, then as a
// whole by formatting and parsing them again.
void CheckRanges(std::string_view text, int64_t size) {
    const auto ranges = kvo::host::ParseRangeHeader(text);
    if (!ranges) return;
    FUZZ_CHECK(!ranges->empty());
    for (const ByteRangeSpec& r : *ranges) {
        if (r.suffix()) {
            FUZZ_CHECK(r.last >= 0);
        } else {
            // An open end such as "5-" is stored as last == -1, while a reversed pair such as
            // "5-3" must have been refused by the parser.
            FUZZ_CHECK(r.last == -1 || r.last >= r.first);
        }
        const auto span = kvo::host::ResolveRange(r, size);
        if (!span) {
            // No span is right only for an empty or unknown size, a suffix of zero, or a start at
            // or past the end. With size 100, "99-" has to resolve.
            FUZZ_CHECK(size <= 0 || (r.suffix() ? r.last <= 0 : r.first >= size));
            continue;
        }
        FUZZ_CHECK(0 <= span->first && span->first <= span->last && span->last < size);
        FUZZ_CHECK(span->length() >= 1 && span->length() <= size);
        if (r.suffix()) {
            // A suffix longer than the file yields the whole file: "-500" of 100 bytes has length
            // 100.
            FUZZ_CHECK(span->length() == std::min(r.last, size));
        } else {
            FUZZ_CHECK(span->first == r.first);
            // The end may be pulled back to the last byte but not pushed out: "90-200" of 100
            // bytes cannot end after 99.
            FUZZ_CHECK(r.last < 0 || span->last <= r.last);
        }
    }
    // The ranges written out again read the same.
    const auto again = kvo::host::ParseRangeHeader(Format(*ranges));
    // Equal counts have to be established first, since the loop below indexes both lists by the
    // same i.
    FUZZ_CHECK(again && again->size() == ranges->size());
    for (size_t i = 0; i < ranges->size(); ++i)
        FUZZ_CHECK((*again)[i].first == (*ranges)[i].first && (*again)[i].last == (*ranges)[i].last);
}

void CheckTimeSeek(std::string_view text) {
    const auto range = kvo::host::ParseTimeSeekRange(text);
    if (!range) return;
    FUZZ_CHECK(range->startMs >= 0 && range->startMs <= std::numeric_limits<int32_t>::max());
    if (range->endMs) FUZZ_CHECK(*range->endMs >= range->startMs && *range->endMs <= std::numeric_limits<int32_t>::max());
    // Times written as H:MM:SS.mmm read back to the same milliseconds.
    const std::string written =
        "npt=" + kvo::host::FormatNpt(range->startMs) + "-" + (range->endMs ? kvo::host::FormatNpt(*range->endMs) : std::string());
    const auto again = kvo::host::ParseTimeSeekRange(written);
    // endMs is compared as an optional, so an open end must come back open and not as zero.
    FUZZ_CHECK(again && again->startMs == range->startMs && again->endMs == range->endMs);
}

void CheckHost(std::string_view text) {
    const auto host = kvo::host::HostOf(text);
    if (!host) return;
    FUZZ_CHECK(!host->empty() && host->back() != '.');
    for (char c : *host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != '/' && c != ' ' && c != '@' && c != '[' && c != ']');
    // A host read again, bracketed where it is an IPv6 address, is itself.
    const bool v6 = host->find(':') != std::string::npos;
    // Without the brackets, the colons inside an IPv6 address could not be told from the one
    // before the port.
    FUZZ_CHECK(kvo::host::HostOf(v6 ? "[" + *host + "]:80" : *host + ":80") == host);
}

void CheckTarget(std::string_view text) {
    const auto target = kvo::host::ParseRequestTarget(text);
    if (!target) return;
    FUZZ_CHECK(!target->path.empty() && target->path.front() == '/');
    FUZZ_CHECK(target->path.find_first_of("?#") == std::string::npos);
    if (target->authority) FUZZ_CHECK(!target->authority->empty() && target->authority->find('/') == std::string::npos);
}

// The text as a request head: "METHOD TARGET VERSION" and "Name: value" lines.
void CheckAdmission(std::string_view text) {
    kvo::host::HttpRequest request;
    request.localAddress = "127.0.0.1";
    size_t at = 0;
    // With <=, text ending in a newline gives one more empty line, which has no colon and is
    // skipped; at then passes the size and the loop ends.
    for (bool first = true; at <= text.size(); first = false) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            const size_t a = line.find(' '), b = line.rfind(' ');
            // Two separate spaces are needed. In "GET /a HTTP/1.1" a is 3 and b is 6, so the
            // target is the 2 characters between; further spaces would stay inside the target.
            if (a == std::string_view::npos || a == b) return;
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            request.version = line.substr(b + 1);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The value keeps any blank after the colon, as in " localhost", so the code under test
        // has to cope with it.
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    // Limits this low let short inputs cross them: a target of 65 bytes or a ninth header is
    // enough.
    const kvo::host::RequestLimits limits{.maxTargetBytes = 64, .maxHeaders = 8, .maxBodyBytes = 100};
    const std::vector<std::string> names = {"localhost", "media-box"};
    const kvo::host::Admission a = kvo::host::AdmitRequest(request, names, limits);
    const int known[] = {0, 400, 413, 414, 421, 431, 505};
    FUZZ_CHECK(std::find(std::begin(known), std::end(known), a.status) != std::end(known));
    FUZZ_CHECK(a.why.empty() == (a.status == 0));
    // The checks below describe admitted requests only, those with status 0.
    if (a.status != 0) return;
    FUZZ_CHECK(request.headers.size() <= limits.maxHeaders && request.target.size() <= limits.maxTargetBytes);
    if (request.Has("Content-Length")) {
        const std::string length = request.Header("Content-Length");
        const size_t digits = length.find_first_of("0123456789");
        // Parsing starts at the first digit because the value may begin with blanks. On overflow
        // strtoull returns its maximum, so an enormous length still fails the comparison.
        FUZZ_CHECK(digits != std::string::npos && std::strtoull(length.c_str() + digits, nullptr, 10) <= limits.maxBodyBytes);
    }
    FUZZ_CHECK(!a.path.empty() && a.path.front() == '/');
    const auto target = kvo::host::ParseRequestTarget(request.target);
    FUZZ_CHECK(target && target->path == a.path);
    size_t hosts = 0;
    for (const auto& [name, value] : request.headers) hosts += kvo::host::IEquals(name, "host") ? 1 : 0;
    // Repeated Host headers must not be admitted, and only an HTTP/1.0 request may come without
    // one.
    FUZZ_CHECK(hosts == 1 || (hosts == 0 && request.Http10()));
    // An authority in the target takes precedence over the Host header.
    const std::string authority = target->authority ? *target->authority : request.Header("Host");
    if (target->authority || hosts) {
        const auto host = kvo::host::HostOf(authority);
        FUZZ_CHECK(host && kvo::host::NamesThisServer(*host, request.localAddress, names));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvo::fuzz::ParamReader params(data, size);
    // Sizes up to 4 GiB, and the empty and unknown ones the server also meets.
    const int64_t raw = params.Take<uint32_t>();
    // The 64-bit type keeps sizes above 2 GiB positive, leaving -1 free to stand for an unknown
    // size.
    const int64_t fileSize = raw == 0xFFFFFFFF ? -1 : raw;
    const std::string_view text(reinterpret_cast<const char*>(params.data()), params.size());

    CheckRanges(text, fileSize);
    CheckTimeSeek(text);
    CheckHost(text);
    CheckTarget(text);
    CheckAdmission(text);
    const auto mode = kvo::host::ReadTransferMode(text);
    // Blanks around the value must not change the answer, whether or not the text is a known mode.
    FUZZ_CHECK(kvo::host::ReadTransferMode(" " + std::string(text) + "\t") == mode);
    return 0;
}
