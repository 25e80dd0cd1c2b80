#include "HttpHeaders.h"

#include <cctype>
#include <cstdio>
#include <limits>

namespace kvo::host {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A run of decimal digits, nothing else, that fits in 62 bits.
std::optional<int64_t> Digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::optional<std::vector<ByteRangeSpec>> ParseRangeHeader(std::string_view value) {
    value = Trim(value);
    const size_t eq = value.find('=');
    if (eq == std::string_view::npos || !IEquals(Trim(value.substr(0, eq)), "bytes")) return std::nullopt;
    std::string_view set = value.substr(eq + 1);
    std::vector<ByteRangeSpec> ranges;
    // Far more ranges than any player sends is an attack, not a request.
    constexpr size_t kMaxRanges = 64;
    for (;;) {
        const size_t comma = set.find(',');
        const std::string_view item = Trim(set.substr(0, comma));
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
    if (f.empty()) return std::nullopt;
    int64_t ms = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] < '0' || f[i] > '9') return std::nullopt;
        if (i < 3) ms = ms * 10 + (f[i] - '0');
    }
    for (size_t i = f.size(); i < 3; ++i) ms *= 10;
    return ms;
}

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
        if (*hours > 1000000) return std::nullopt;
        seconds = *hours * 3600 + *minutes * 60 + *secs;
    } else {
        const auto s = Digits(t);
        if (!s || *s > 1000000000) return std::nullopt;
        seconds = *s;
    }
    const int64_t ms = seconds * 1000 + fraction;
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
        if (!e || *e < *start) return std::nullopt;
        r.endMs = *e;
    }
    return r;
}

std::string FormatNpt(int64_t ms) {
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
    if (value.empty() || IEquals(value, "Streaming")) return TransferModeAnswer::Streaming;
    if (IEquals(value, "Background")) return TransferModeAnswer::Background;
    if (IEquals(value, "Interactive")) return TransferModeAnswer::NotOffered;
    return TransferModeAnswer::Malformed;
}

}  // namespace kvo::host
