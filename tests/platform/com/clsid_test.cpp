/*
 * Round-trips class identifiers between braced text and binary form, and checks what happens to
 * the output on refused input. One constant GUID serves as the expected parse result, as the stale
 * value that a failed parse must overwrite, and as the source for formatting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <win/objbase.h>

#include "hresult.h"

namespace {

constexpr GUID kSample = MakeGuid("{22C07561-CA84-4130-9D7D-DA6EC80559D7}");

TEST(ClsidText, ParsesTheBracedFormInEitherCase) {
    for (const char16_t* text : {u"{22C07561-CA84-4130-9D7D-DA6EC80559D7}", u"{22c07561-ca84-4130-9d7d-da6ec80559d7}"}) {
        CLSID got{};
        EXPECT_HR(S_OK, CLSIDFromString(text, &got));
        EXPECT_EQ(got, kSample);
    }
}

TEST(ClsidText, MalformedTextIsRefusedAndLeavesNull) {
    // Nearly every entry breaks the braced form in one place. The sixth moves the first hyphen to
    // the end, so its length is still 38 and only a check of hyphen positions catches it.
    const char16_t* bad[] = {
        u"",
        u"22C07561-CA84-4130-9D7D-DA6EC80559D7",
        u"{22C07561-CA84-4130-9D7D-DA6EC80559D7",
        u"{22C07561-CA84-4130-9D7D-DA6EC80559D7}x",
        u"{22C07561-CA84-4130-9D7D-DA6EC80559DG}",
        u"{22C07561CA84-4130-9D7D-DA6EC80559D7-}",
        u"{22C07561-CA84-4130-9D7D-DA6EC80559D}",
        u"{22C07561-CA84-4130-9D7D-DA6EC80559D7\u00E9}",
        u"Kvo.Sample.1",
    };
    for (const char16_t* text : bad) {
        SCOPED_TRACE(testing::Message() << std::u16string(text).size() << " characters");
        // Starts as a real value, so the GUID_NULL check proves that the failing call wrote the
        // output.
        CLSID got = kSample;
        EXPECT_HR(CO_E_CLASSSTRING, CLSIDFromString(text, &got));
        EXPECT_EQ(got, GUID_NULL);
    }
}

TEST(ClsidText, NullArguments) {
    CLSID got = kSample;
    // Null text is a success that yields GUID_NULL, unlike malformed text.
    EXPECT_HR(S_OK, CLSIDFromString(nullptr, &got));
    EXPECT_EQ(got, GUID_NULL);
    EXPECT_HR(E_INVALIDARG, CLSIDFromString(u"{22C07561-CA84-4130-9D7D-DA6EC80559D7}", nullptr));
}

TEST(ClsidText, FormatsUpperCaseIntoABufferOfAtLeast39) {
    OLECHAR buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // The count includes the terminator: 38 characters plus one is 39, so index 39 is the first
    // element that must stay untouched.
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{22C07561-CA84-4130-9D7D-DA6EC80559D7}");
    EXPECT_EQ(buffer[39], u'#');

    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // One element short gives 0 and writes nothing, not a truncated string.
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);

    CLSID back{};
    ASSERT_EQ(StringFromGUID2(GUID_NULL, buffer, 64), 39);
    EXPECT_HR(S_OK, CLSIDFromString(buffer, &back));
    EXPECT_EQ(back, GUID_NULL);
}

}  // namespace
