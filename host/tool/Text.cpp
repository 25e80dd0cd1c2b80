/*
 * Prepares strings and numbers for display. Both escapers pass their input through ValidUtf8
 * first, so their output is well-formed UTF-8 whatever bytes a file name holds. ByteCount formats
 * its scaled value with Fixed.
 */
#include "Text.h"

#include <cstdio>

namespace kvo::host {

std::string ValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // The lead byte gives the length n and the smallest code point that needs that length; n
        // stays 0 for a stray continuation byte. Example: E2 82 AC has n = 3, starts with 2, then
        // 0x82, and ends as 0x20AC.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t min = 0;
        if (c < 0x80) n = 1;
        else if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
        bool ok = n > 0 && i + n <= s.size();
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. C0 AF decodes to 0x2F,
        // below the 0x80 a two-byte form must reach.
        if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not n, so a valid character right after a broken lead byte is kept.
            ++i;
        }
    }
    return out;
}

std::string JsonString(std::string_view s) {
    const std::string text = ValidUtf8(s);
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
    // characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string HtmlEscape(std::string_view s) {
    const std::string text = ValidUtf8(s);
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ByteCount(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    // 5242880 bytes are 5120 KiB, then 5.0 MiB. The loop stops at TiB, so larger counts just give
    // a larger number.
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) v /= 1024, ++u;
    return Fixed(v, 1) + " " + units[u];
}

}  // namespace kvo::host
