/*
 * Checks the UTF-16 and UTF-8 conversions in both directions, first with tables of single cases
 * and then with one long round trip. Each table row supplies a name, an input and the exact
 * expected output, and one parameterized test per direction compares them. The rows cover
 * ill-formed input as well as valid text, since both converters are expected to substitute U+FFFD
 * rather than fail. The round trip then feeds the output of ToUtf8 to FromUtf8, so it holds only
 * if the two agree.
 */
#include <gtest/gtest.h>

#include <win/comutil.h>

namespace {

struct Utf16Case {
    // Becomes the suffix of the test's name, so it must be unique in its table and use only
    // letters and digits.
    const char* name;
    std::u16string in;
    std::string out;
};

class ToUtf8Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(ToUtf8Test, Converts) { EXPECT_EQ(kvo::ToUtf8(GetParam().in), GetParam().out); }

// The bytes EF BF BD are U+FFFD in UTF-8. A reversed pair yields two of them, one for each
// unpaired unit. EmbeddedNul passes its length of 3, since the text would otherwise end at the
// zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToUtf8Test,
    ::testing::Values(Utf16Case{"Empty", u"", ""}, Utf16Case{"Ascii", u"/opt/host/a.mp3", "/opt/host/a.mp3"},
                      Utf16Case{"TwoByte", u"\u00e9", "\xC3\xA9"}, Utf16Case{"ThreeByte", u"\u20ac", "\xE2\x82\xAC"},
                      Utf16Case{"SurrogatePair", u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
                      Utf16Case{"LoneHighThenAscii", std::u16string{0xD83C, u'a'}, "\xEF\xBF\xBD" "a"},
                      Utf16Case{"LoneHighAtEnd", std::u16string{u'a', 0xD83C}, "a\xEF\xBF\xBD"},
                      Utf16Case{"LoneLow", std::u16string{0xDFB5}, "\xEF\xBF\xBD"},
                      Utf16Case{"ReversedPair", std::u16string{0xDFB5, 0xD83C}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf16Case{"EmbeddedNul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct Utf8Case {
    const char* name;
    std::string in;
    std::u16string out;
};

class FromUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(FromUtf8Test, Converts) { EXPECT_EQ(kvo::FromUtf8(GetParam().in), GetParam().out); }

// Each maximal ill-formed subpart becomes one U+FFFD and decoding resumes at
// the first byte that did not belong to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromUtf8Test,
    ::testing::Values(Utf8Case{"Ascii", "abc", u"abc"}, Utf8Case{"TwoByte", "\xC3\xA9", u"\u00e9"},
                      Utf8Case{"FourByte", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
                      Utf8Case{"MaxScalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                      Utf8Case{"OverlongTwoByte", "\xC0\x80", u"\uFFFD\uFFFD"},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"AboveMax", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"StrayContinuation", "a\x80" "b", u"a\uFFFDb"},
                      Utf8Case{"InvalidLead", "\xFF", u"\uFFFD"},
                      Utf8Case{"TruncatedBeforeAscii", "\xE2\x82" "A", u"\uFFFDA"},
                      Utf8Case{"TruncatedAtEnd", "x\xF0\x9F\x8E", u"x\uFFFD"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Utf, RoundTripKeepsEveryScalarValue) {
    std::u16string all;
    // Steps by 97 to sample the range up to U+10FFFF, and starts at 1, so U+0000 is left to the
    // table above.
    for (char32_t c = 1; c <= 0x10FFFF; c += 97) {
        // Surrogates are not scalar values: alone, each would come back as U+FFFD and break the
        // equality.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x10000) {
            all.push_back(static_cast<char16_t>(c));
        } else {
            // The first value to get here is U+10025: its offset 0x25 gives the high unit 0xD800
            // and the low unit 0xDC25.
            all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    EXPECT_EQ(kvo::FromUtf8(kvo::ToUtf8(all)), all);
}

}  // namespace
