// GUIDs with a compile-time parser for the "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// form, and the one way an interface names its IID (KVO_IID).
#pragma once

#include <cstring>
#include <string>
#include <win/types.h>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
    friend constexpr bool operator<(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
        return false;
    }
};
static_assert(sizeof(GUID) == 16);

typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID& REFGUID;

namespace kvo::detail {
constexpr int HexDigit(char c) {
    return (c >= '0' && c <= '9') ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
         : -1;
}
constexpr uint64_t HexField(const char* s, int pos, int digits, bool& ok) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(s[pos + i]);
        if (d < 0) ok = false;
        v = (v << 4) | static_cast<uint64_t>(d < 0 ? 0 : d);
    }
    return v;
}
}  // namespace kvo::detail

// Parses exactly 38 characters "{8-4-4-4-12}"; ok is false for anything else.
constexpr GUID GuidParse(const char* s, bool& ok) {
    using kvo::detail::HexField;
    ok = true;
    GUID g{};
    int len = 0;
    while (s[len] != '\0' && len < 40) ++len;
    if (len != 38 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}') {
        ok = false;
        return g;
    }
    g.Data1 = static_cast<uint32_t>(HexField(s, 1, 8, ok));
    g.Data2 = static_cast<uint16_t>(HexField(s, 10, 4, ok));
    g.Data3 = static_cast<uint16_t>(HexField(s, 15, 4, ok));
    g.Data4[0] = static_cast<uint8_t>(HexField(s, 20, 2, ok));
    g.Data4[1] = static_cast<uint8_t>(HexField(s, 22, 2, ok));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(HexField(s, 25 + 2 * i, 2, ok));
    return g;
}

// For literals: a malformed literal fails to compile when used in a constant expression.
consteval GUID MakeGuid(const char* s) {
    bool ok = true;
    GUID g = GuidParse(s, ok);
    if (!ok) throw "malformed GUID literal";
    return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry stores it.
KVO_CXX_API std::string GuidToString(const GUID& g);
KVO_CXX_API std::u16string GuidToWString(const GUID& g);
// Parses the braced form from UTF-16 text; false when it is not exactly that form.
KVO_CXX_API bool GuidFromWString(const char16_t* s, GUID& out);

// Every interface declares its IID with this, first thing in its body.
#define KVO_IID(text) static constexpr ::GUID iid = ::MakeGuid(text)

template <class T>
constexpr const IID& uuidof() {
    return T::iid;
}

constexpr GUID GUID_NULL{};

constexpr BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b ? TRUE : FALSE; }
constexpr BOOL IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
constexpr BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

// Defines the GUID wherever it is included: an inline variable has one
// definition in the program without INITGUID, which is therefore not needed.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
