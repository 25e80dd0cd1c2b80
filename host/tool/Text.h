// Text for the page, the JSON index and the terminal: escaping and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvo::host {

// Invalid UTF-8 (file names are bytes) becomes U+FFFD.
std::string ValidUtf8(std::string_view s);
// A JSON string literal, quotes included.
std::string JsonString(std::string_view s);
std::string HtmlEscape(std::string_view s);
// "%.*f"
std::string Fixed(double value, int decimals);
// 1536 -> "1.5 KiB"
std::string ByteCount(uint64_t bytes);

}  // namespace kvo::host
