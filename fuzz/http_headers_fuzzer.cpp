// The host server's request header parsing: Range with its resolution
// against a file size, TimeSeekRange.dlna.org with its formatting, and
// transferMode.dlna.org, all on arbitrary header text. The input starts with
// the representation size (4 bytes, little-endian); the text is the rest.
#include <limits>

#include "FuzzSupport.h"
#include "HttpHeaders.h"

namespace {

using kvo::host::ByteRangeSpec;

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

void CheckRanges(std::string_view text, int64_t size) {
    const auto ranges = kvo::host::ParseRangeHeader(text);
    if (!ranges) return;
    FUZZ_CHECK(!ranges->empty());
    for (const ByteRangeSpec& r : *ranges) {
        if (r.suffix()) {
            FUZZ_CHECK(r.last >= 0);
        } else {
            FUZZ_CHECK(r.last == -1 || r.last >= r.first);
        }
        const auto span = kvo::host::ResolveRange(r, size);
        if (!span) {
            FUZZ_CHECK(size <= 0 || (r.suffix() ? r.last <= 0 : r.first >= size));
            continue;
        }
        FUZZ_CHECK(0 <= span->first && span->first <= span->last && span->last < size);
        FUZZ_CHECK(span->length() >= 1 && span->length() <= size);
        if (r.suffix()) {
            FUZZ_CHECK(span->length() == std::min(r.last, size));
        } else {
            FUZZ_CHECK(span->first == r.first);
            FUZZ_CHECK(r.last < 0 || span->last <= r.last);
        }
    }
    // The ranges written out again read the same.
    const auto again = kvo::host::ParseRangeHeader(Format(*ranges));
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
    FUZZ_CHECK(again && again->startMs == range->startMs && again->endMs == range->endMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvo::fuzz::ParamReader params(data, size);
    // Sizes up to 4 GiB, and the empty and unknown ones the server also meets.
    const int64_t raw = params.Take<uint32_t>();
    const int64_t fileSize = raw == 0xFFFFFFFF ? -1 : raw;
    const std::string_view text(reinterpret_cast<const char*>(params.data()), params.size());

    CheckRanges(text, fileSize);
    CheckTimeSeek(text);
    const auto mode = kvo::host::ReadTransferMode(text);
    FUZZ_CHECK(kvo::host::ReadTransferMode(" " + std::string(text) + "\t") == mode);
    return 0;
}
