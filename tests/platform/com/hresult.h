// HRESULTs compared and printed in hex, so that a failure names the code.
#pragma once

#include <cstdio>
#include <string>
#include <win/types.h>

namespace kvo::test {
inline std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}
}  // namespace kvo::test

#define EXPECT_HR(expected, actual) EXPECT_EQ(::kvo::test::Hex(expected), ::kvo::test::Hex(actual))
#define ASSERT_HR(expected, actual) ASSERT_EQ(::kvo::test::Hex(expected), ::kvo::test::Hex(actual))
