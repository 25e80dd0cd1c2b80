/*
 * Checks FormatWide against the conversions, limits and malformed formats it has to handle. A
 * small helper formats with a limit of 1023 and converts to UTF-8, so most expectations are plain
 * strings; the limit tests compare UTF-16 directly, because the limit counts char16_t units.
 */
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/WideFormat.h"

using opLogSys::Common::FormatWide;
using namespace oplogsys_test;

namespace {

// Taking the arguments by value turns string literals into pointers, as a variadic call needs.
std::string F(LPCWSTR format, auto... args) { return U8(FormatWide(1023, format, args...)); }

}  // namespace

TEST(LogWideFormatTest, ConversionsOfTheWidePrintfFamily) {
    // The same letter in UTF-16 and in UTF-8, so both kinds of argument must give equal text.
    const char16_t* wide = u"w\u00e9";
    const char* narrow = "n\xc3\xa9";
    EXPECT_EQ(F(u"%05d:[%s] %s", 42, u"X", u"t"), "00042:[X] t");
    EXPECT_EQ(F(u"%d|%i|%u", -7, 8, 4294967295u), "-7|8|4294967295");
    EXPECT_EQ(F(u"%x|%X|%08X|%#x", 0xbeefu, 0xbeefu, 0xF34u, 255u), "beef|BEEF|00000F34|0xff");
    // The l prefix goes with 32-bit arguments here, whatever the width of the native long.
    EXPECT_EQ(F(u"%ld|%lx", static_cast<int32_t>(-1), 0x80070057u), "-1|80070057");
    EXPECT_EQ(F(u"%lld|%I64X|%llu", -5LL, 0x123456789ABCDEFULL, 18446744073709551615ULL), "-5|123456789ABCDEF|18446744073709551615");
    // Short sizes wrap: 70000 - 65536 = 4464 and 300 - 256 = 44.
    EXPECT_EQ(F(u"%hd|%hhu", 70000, 300), "4464|44");
    EXPECT_EQ(F(u"%s|%ls|%ws|%S|%hs", wide, wide, wide, narrow, narrow), "w\u00e9|w\u00e9|w\u00e9|n\u00e9|n\u00e9");
    EXPECT_EQ(F(u"%c%C%hc", u'a', 'b', 'c'), "abc");
    EXPECT_EQ(F(u"[%5s][%-5s][%.2s][%*d][%-*d]", u"ab", u"ab", u"abcdef", 4, 7, 3, 9), "[   ab][ab   ][ab][   7][9  ]");
    EXPECT_EQ(F(u"%.3f|%g|%e", 3.14159, 0.5, 1000.0), "3.142|0.5|1.000000e+03");
    EXPECT_EQ(F(u"100%%"), "100%");
    EXPECT_EQ(F(u"%s", static_cast<const char16_t*>(nullptr)), "(null)");
}

TEST(LogWideFormatTest, PercentNStoresNothing) {
    int target = 12345;
    // The specification leaves no text, and the pointer passed for it is not written through.
    EXPECT_EQ(F(u"ab%ncd", &target), "abcd");
    EXPECT_EQ(target, 12345);
}

TEST(LogWideFormatTest, ResultsAreCutAfterTheLimit) {
    const std::u16string long1500(1500, u'a');
    EXPECT_EQ(FormatWide(1023, u"%s", long1500.c_str()), std::u16string(1023, u'a'));
    // Literal text counts towards the limit: 1 + 1022 = 1023.
    EXPECT_EQ(FormatWide(1023, u"x%s", long1500.c_str()), u"x" + std::u16string(1022, u'a'));
    EXPECT_EQ(FormatWide(1023, u"%s", std::u16string(1023, u'b').c_str()), std::u16string(1023, u'b'));
}

TEST(LogWideFormatTest, ACutNeverSplitsASurrogatePair) {
    // 1022 units plus a pair make 1024; cutting at 1023 would leave half the pair, so the result
    // stops at 1022.
    std::u16string text(1022, u'a');
    text += u"\U0001F600";
    const std::u16string result = FormatWide(1023, u"%s", text.c_str());
    EXPECT_EQ(result, std::u16string(1022, u'a'));
}

TEST(LogWideFormatTest, HugeWidthsAndPrecisionsStayBounded) {
    EXPECT_EQ(FormatWide(1023, u"%999999999d", 1).size(), 1023u);
    EXPECT_EQ(FormatWide(1023, u"%.999999999f", 1.0).size(), 1023u);
    // The lowest int as a width asks for left alignment, but its positive counterpart doesn't fit
    // an int.
    EXPECT_EQ(FormatWide(1023, u"%*s", -2147483647 - 1, u"x").size(), 1023u);
}

TEST(LogWideFormatTest, AnUnfinishedSpecificationEndsTheText) {
    EXPECT_EQ(F(u"abc%"), "abc");
    EXPECT_EQ(F(u"abc%-08"), "abc");
    // An unknown conversion loses its percent sign and keeps its letter.
    EXPECT_EQ(F(u"a%qb"), "aqb");
}
