// What the streaming server reads from and writes into HTTP headers, as pure
// functions: byte ranges, DLNA time seeks (npt), content features and the
// transfer mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Client.h"

namespace kvo::host {

// One range of a "Range: bytes=" header: first-last, first- (last = -1) or a
// suffix -length (first = -1, last = the length).
struct ByteRangeSpec {
    int64_t first = -1;
    int64_t last = -1;
    bool suffix() const { return first < 0; }
};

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
