/*
 * Checks that the message stream builds UTF-16 text from mixed pieces and formats numbers as a
 * standard stream does. The numeric tests send the same values and manipulators to a
 * std::ostringstream and compare the results, while the others compare with fixed text.
 */
#include <iomanip>
#include <sstream>

#include <win/oleauto.h>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/MessageStream.h"

using opLogSys::CMessageStream;
using namespace oplogsys_test;

TEST(LogMessageStreamTest, ComposesTheBoundarysPieces) {
    CMessageStream s;
    // The value is negative as a signed HRESULT, yet std::hex shows its bit pattern, so the text
    // has 80070057 and no minus sign.
    const HRESULT hr = static_cast<HRESULT>(0x80070057);
    s << "[ERR]" << " " << "<exception> " << "HRESULT" << "(0x" << std::hex << hr << ":" << u"The parameter is incorrect." << ")";
    EXPECT_EQ(U8(s.str()), "[ERR] <exception> HRESULT(0x80070057:The parameter is incorrect.)");
}

TEST(LogMessageStreamTest, IntegersFollowTheManipulatorsAsAStandardStreamDoes) {
    struct Case {
        std::ios_base& (*manipulator)(std::ios_base&);
        int32_t value;
        const char* expected;
    };
    const Case cases[] = {
        {std::dec, -5, "-5"},
        {std::hex, -5, "fffffffb"},
        {std::hex, 0, "0"},
        {std::hex, 0x7FFFFFFF, "7fffffff"},
        {std::oct, 8, "10"},
        {std::uppercase, 0xABC, "ABC"},
    };
    for (const Case& c : cases) {
        CMessageStream s;
        // Uppercase changes only the letters, not the base. Without hex first, 0xABC would print
        // as 2748 and the case would prove nothing.
        if (c.manipulator == std::uppercase) s << std::hex;
        s << c.manipulator << c.value;
        std::ostringstream reference;
        if (c.manipulator == std::uppercase) reference << std::hex;
        reference << c.manipulator << c.value;
        EXPECT_EQ(U8(s.str()), c.expected);
        // The fixed text guards the value itself, the reference stream the agreement; -5 in hex is
        // fffffffb, the 32-bit pattern.
        EXPECT_EQ(U8(s.str()), reference.str());
    }
}

TEST(LogMessageStreamTest, TypesOfEveryWidthMatchTheStandardStream) {
    CMessageStream s;
    std::ostringstream reference;
    const short sh = -2;
    const unsigned short ush = 65535;
    const long long ll = -3;
    const unsigned long long ull = 18446744073709551615ULL;
    const uint32_t u32 = 0x8007000E;
    // Negative values keep the width of their type in hex: the short -2 gives fffe and the long
    // long -3 gives fffffffffffffffd. After std::dec both print with a minus sign.
    s << std::hex << sh << " " << ush << " " << ll << " " << ull << " " << u32 << std::dec << " " << sh << " " << ll;
    reference << std::hex << sh << " " << ush << " " << ll << " " << ull << " " << u32 << std::dec << " " << sh << " " << ll;
    EXPECT_EQ(U8(s.str()), reference.str());
}

TEST(LogMessageStreamTest, TextOfEveryKindBecomesUtf16) {
    CMessageStream s;
    const BSTR bstr = SysAllocString(u"bstr\u00e9");
    s << "narrow\xc3\xa9" << '|' << u"utf16\u20ac" << u'|' << L"wide\U0001F600" << L'|' << bstr << std::string("|s")
      << std::u16string(u"|u") << static_cast<const char*>(nullptr) << static_cast<const char16_t*>(nullptr);
    // Freed before the text is compared, so the stream must have copied it. The null pointers sent
    // above add nothing, and the emoji becomes a surrogate pair.
    SysFreeString(bstr);
    EXPECT_EQ(s.str(), u"narrow\u00e9|utf16\u20ac|wide\U0001F600|bstr\u00e9|s|u");
}

TEST(LogMessageStreamTest, BoolAndShowbaseFollowTheirFlags) {
    CMessageStream s;
    // Flags act only on what follows them: true prints as 1 before boolalpha. Showbase puts 0x
    // before ff but nothing before zero.
    s << true << " " << std::boolalpha << false << " " << std::showbase << std::hex << 255 << " " << 0;
    EXPECT_EQ(U8(s.str()), "1 false 0xff 0");
}
