/*
 * Runs tables of UTF-16 texts through the media type parser and through the yes-or-no checks for
 * PCM types, MPEG types, profile names and file extensions. The parser is lenient: it fills in or
 * skips odd parameters and raises an error only for the type in front. IsAcceptedPcmMediaType is
 * strict about the resulting rate, channels and bits. The last test applies these checks to the
 * profile table, so that the two can't drift apart. Failure messages carry the text in UTF-8 to
 * show which case it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <win/comutil.h>
#include <win/winerror.h>

#include "media/AudioMediaType.h"
#include "media/ProfileVocabulary.h"
#include "support/Hresult.h"

using namespace kvo::test;

namespace {

// A missing rate counts as 44,100 and missing channels as 1, while the bits come from the type's
// name. The first of two equal keys wins. Keys must match in case, so "Rate" is ignored, though
// the type itself may be in capitals.
TEST(AudioMediaType, ParsesAsWritten) {
    const struct {
        std::u16string_view type;
        // Signed, because the parser keeps a negative rate as it is. It checks no range, so
        // whoever uses the numbers has to. Digits are read up to the first other character, and a
        // value without digits gives 0, not the default.
        LONG rate, channels, bits;
    } cases[] = {
        {u"audio/L16;rate=48000;channels=2", 48000, 2, 16},
        {u"audio/L16;rate=44100;channels=2", 44100, 2, 16},
        {u"audio/L16", 44100, 1, 16},
        {u"AUDIO/l16;rate=48000;channels=2", 48000, 2, 16},
        {u"audio/L24;rate=44100;channels=2", 44100, 2, 24},
        {u"audio/L16;Rate=48000;channels=2", 44100, 2, 16},
        {u"audio/L16;rate=48000;rate=44100;channels=2", 48000, 2, 16},
        {u"audio/L16;channels=2;channels=6", 44100, 2, 16},
        {u"audio/L16;rate=abc;channels=2", 0, 2, 16},
        {u"audio/L16;rate;channels", 0, 0, 16},
        {u"audio/L16;rate=;channels=2", 0, 2, 16},
        {u"audio/L16; rate=48000;channels=2", 44100, 2, 16},   // the key keeps its space
        {u"audio/L16;rate= 48000;channels=2", 48000, 2, 16},   // the number skips it
        {u"audio/L16;rate=48000x;channels=2y", 48000, 2, 16},
        {u"audio/L16;rate=-48000", -48000, 1, 16},
        {u"audio/L16;rate=+48000", 48000, 1, 16},
        {u"audio/L16;;rate=48000;;;channels=2;", 48000, 2, 16},
        {u"audio/L16;rate==48000=7", 48000, 1, 16},
        {u"audio/L16;=rate=48000", 48000, 1, 16},
        {u"audio/L16;===;channels=2", 44100, 2, 16},
        {u"audio/L16x;rate=48000", 48000, 1, 16},  // only nine characters are compared
        {u"audio/L16 ;rate=48000", 48000, 1, 16},
        // No wrap-around: a value past 32 bits saturates instead of aliasing 44,100.
        {u"audio/L16;rate=4295011396;channels=2", 2147483647, 2, 16},
        {u"audio/L16;rate=-99999999999", -2147483647 - 1, 1, 16},
        {u"audio/L16;rate=000048000;channels=02", 48000, 2, 16},
    };
    for (const auto& c : cases) {
        const std::string text = kvo::ToUtf8(c.type);
        // Runs of separators count as one: "rate==48000=7" splits into rate, 48000 and an ignored
        // 7, and empty parameters between semicolons are skipped.
        CAudioMediaType type(c.type);
        EXPECT_EQ(type.GetSampleRate(), c.rate) << text;
        EXPECT_EQ(type.GetChannelCount(), c.channels) << text;
        EXPECT_EQ(type.GetBitsPerSample(), c.bits) << text;
    }
}

// The type has to stand at the very start. A leading space or semicolon is not skipped, unlike the
// extra semicolons between parameters, and L8 or L32 fail however good their parameters are.
TEST(AudioMediaType, OtherTypesRaiseInvalidArg) {
    const std::u16string_view cases[] = {
        u"audio/mpeg", u"audio/L8;rate=44100", u"audio/L1", u"", u";;;", u";audio/L16;rate=44100",
        u" audio/L16", u"audio/l2", u"audio/L32;rate=48000;channels=2", u"video/L16",
    };
    // Both codes are compared as hex text, so a failure shows them in readable form.
    for (const auto& c : cases)
        EXPECT_EQ(HrHex(RaisedHr([&] { CAudioMediaType type(c); })), HrHex(E_INVALIDARG)) << kvo::ToUtf8(c);
}

// Accepted are 16 bits, two channels and a rate of 44,100 or 48,000, in any order of parameters.
// Plain "audio/L16" fails on its default of one channel, and so does " channels=2", whose key
// keeps the space. Cut to 32 bits, 4295011396 would become 44,100 and 4294967298 would become 2,
// so both must be refused.
TEST(AudioMediaType, AcceptedPcmMediaTypes) {
    const struct {
        std::u16string_view type;
        bool accepted;
    } cases[] = {
        {kMediaTypeL16Rate44100, true},
        {kMediaTypeL16Rate48000, true},
        {u"audio/l16;channels=2;rate=48000", true},
        {u"audio/L16;rate=48000;channels=2;rate=32000", true},
        {u"audio/L16", false},
        {u"audio/L16;rate=44100", false},
        {u"audio/L16;rate=32000;channels=2", false},
        {u"audio/L16;rate=48000;channels=1", false},
        {u"audio/L16;rate=48000; channels=2", false},
        {u"audio/L24;rate=44100;channels=2", false},
        {u"audio/L16;rate=4295011396;channels=2", false},
        {u"audio/L16;rate=4294967296;channels=2", false},
        {u"audio/L16;rate=48000;channels=4294967298", false},
        {kMediaTypeMpeg, false},
        {u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAcceptedPcmMediaType(c.type), c.accepted) << kvo::ToUtf8(c.type);
}

// Only the last four characters count, in any case, so ".mp3" alone passes and a trailing space
// fails. The escape takes four hex digits, which leaves the 3 as its own character. U+00D0 is the
// code of P plus 0x80, so a comparison that drops the top bit would wrongly accept it.
TEST(AudioMediaType, ExtensionRule) {
    const struct {
        std::u16string_view path;
        bool accepted;
    } cases[] = {
        {u"/music/a.mp3", true},   {u"a.MP3", true},         {u"b.Wav", true},           {u"c.rMp", true},
        {u".mp3", true},           {u"x.mp3 ", false},       {u"a.mpeg", false},         {u"mp3", false},
        {u"", false},              {u"a.mp", false},         {u"a.mp3.txt", false},      {u"a_mp3", false},
        {u"dir.mp3/file", false},  {u"a.m\u00D03", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAcceptedExtension(c.path), c.accepted) << kvo::ToUtf8(c.path);
}

TEST(ProfileVocabulary, NamesAndTypesAreJudgedAsTheTranscoderJudgesThem) {
    // Goes through the table itself, so a profile added later is checked without changing this
    // test.
    for (const ProfileDefinition& p : kProfileDefinitions) {
        const std::string name = kvo::ToUtf8(p.name);
        if (p.converted) {
            EXPECT_EQ(p.name, kProfileNameLpcm) << name;
            EXPECT_TRUE(IsAcceptedPcmMediaType(p.mediaType)) << name;
            // Converted profiles can be sought by time but not by byte; those passed through allow
            // both.
            EXPECT_FALSE(p.byteSeekable) << name;
        } else {
            EXPECT_TRUE(IsPassThroughProfileName(p.name)) << name;
            EXPECT_TRUE(IsMpegMediaType(p.mediaType)) << name;
            EXPECT_TRUE(p.byteSeekable) << name;
        }
        EXPECT_TRUE(p.timeSeekable) << name;
    }
    // Profile names are compared exactly, including case and a trailing space. MPEG types ignore
    // case but must match to the end, so a parameter is refused here, while the L16 parser takes
    // whatever follows its nine characters.
    EXPECT_FALSE(IsPassThroughProfileName(u"mp3"));
    EXPECT_FALSE(IsPassThroughProfileName(u"LPCM"));
    EXPECT_FALSE(IsPassThroughProfileName(u"MP3 "));
    EXPECT_TRUE(IsMpegMediaType(u"AUDIO/MPEG"));
    EXPECT_FALSE(IsMpegMediaType(u"audio/mpeg;rate=44100"));
    EXPECT_FALSE(IsMpegMediaType(u"audio/mpg"));
}

}  // namespace
