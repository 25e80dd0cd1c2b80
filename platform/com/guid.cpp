/*
 * Converts GUIDs to and from the braced 38-character text form; wide text is narrowed to ASCII
 * first, then handed to GuidParse.
 */
#include <cstdio>
#include <win/guid.h>

std::string GuidToString(const GUID& g) {
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                  g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string GuidToWString(const GUID& g) {
    std::string s = GuidToString(g);
    return std::u16string(s.begin(), s.end());
}

bool GuidFromWString(const char16_t* s, GUID& out) {
    if (!s) return false;
    char narrow[40];
    int n = 0;
    for (; s[n] != 0; ++n) {
        // Stops at a 39th character or a non-ASCII one, so the cast loses nothing and narrow has
        // room for the terminator.
        if (n >= 38 || s[n] > 0x7F) return false;
        narrow[n] = static_cast<char>(s[n]);
    }
    narrow[n] = '\0';
    bool ok = false;
    GUID g = GuidParse(narrow, ok);
    if (ok) out = g;
    return ok;
}
