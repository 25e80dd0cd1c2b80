// HRESULT helpers for assertions: hex text (so failures print 0x80004005,
// not -2147467259) and the HRESULT a call raises.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <win/types.h>

namespace kvo::test {

inline std::string HrHex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Runs f and returns the HRESULT it throws, or S_OK (0) when it returns.
template <class F>
HRESULT RaisedHr(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (HRESULT hr) {
        return hr;
    }
    return 0;
}

}  // namespace kvo::test
