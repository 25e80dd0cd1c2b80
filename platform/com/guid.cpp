/*
 * Turns GUIDs into braced upper-case text, narrow or UTF-16, through one shared template, and
 * reads UTF-16 text back by narrowing it for GuidParse.
 */
#include <win/guid.h>

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case: the registry's key
// names, formed at every activation (snprintf was most of what it cost).
constexpr size_t kGuidChars = 38;

template <class Char>
void FormatGuid(const GUID& g, Char* out) {
    constexpr char kHex[] = "0123456789ABCDEF";
    size_t at = 0;
    // Highest digit first, leading zeros kept: hex(0x1F, 4) starts at shift 12 and writes 001F.
    auto hex = [&](uint32_t v, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out[at++] = static_cast<Char>(kHex[(v >> shift) & 0xF]);
    };
    out[at++] = '{';
    hex(g.Data1, 8);
    out[at++] = '-';
    hex(g.Data2, 4);
    out[at++] = '-';
    hex(g.Data3, 4);
    out[at++] = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) out[at++] = '-';
        hex(g.Data4[i], 2);
    }
    out[at++] = '}';
}

}  // namespace

std::string GuidToString(const GUID& g) {
    // FormatGuid checks no size, so the string must have its full length beforehand.
    std::string s(kGuidChars, '\0');
    FormatGuid(g, s.data());
    return s;
}

std::u16string GuidToWString(const GUID& g) {
    std::u16string s(kGuidChars, u'\0');
    FormatGuid(g, s.data());
    return s;
}

bool GuidFromWString(const char16_t* s, GUID& out) {
    if (!s) return false;
    char narrow[40];
    int n = 0;
    for (; s[n] != 0; ++n) {
        // Tested before the cast, which would turn U+0130 into '0'. A 39th character is refused,
        // so the terminator lands at index 38 at most.
        if (n >= 38 || s[n] > 0x7F) return false;
        narrow[n] = static_cast<char>(s[n]);
    }
    narrow[n] = '\0';
    bool ok = false;
    GUID g = GuidParse(narrow, ok);
    // On failure the caller's value stays untouched.
    if (ok) out = g;
    return ok;
}
