// CLSIDs as text: the braced "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" form.
#include <cstdio>
#include <win/objbase.h>

// Converts class identifiers to and from their braced text; a null string succeeds with GUID_NULL,
// while malformed text fails and leaves GUID_NULL in the output.
KVO_API HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    // No text names the null class.
    if (!lpsz) return S_OK;
    GUID g{};
    if (!GuidFromWString(lpsz, g)) return CO_E_CLASSSTRING;
    *pclsid = g;
    return S_OK;
}

KVO_API INT StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, INT cchMax) {
    // 38 characters (32 hex digits, four hyphens, two braces) plus the terminator, so the returned
    // count includes the null.
    constexpr INT kNeeded = 39;
    if (!lpsz || cchMax < kNeeded) return 0;
    char text[kNeeded];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid.Data1, rguid.Data2, rguid.Data3,
                  rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5],
                  rguid.Data4[6], rguid.Data4[7]);
    for (INT i = 0; i < kNeeded; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    return kNeeded;
}
