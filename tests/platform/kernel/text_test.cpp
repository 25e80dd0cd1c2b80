// Code-page conversion: surrogate pairs, ill-formed input, the size query,
// buffers too small, the cut on a character boundary, and the debugger string.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <win/kernel.h>

#include "TestSupport.h"

namespace {

// "A", e with acute, the euro sign, a grinning face (a surrogate pair).
const char16_t kMixed[] = u"A\u00E9\u20AC\U0001F600";
// The four characters take 1, 2, 3 and 4 bytes, 10 in all, and 5 UTF-16 units as the last one is a
// pair. The sizes in the tests below rest on these numbers.
const std::string kMixedUtf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// Converts in two calls: the first, without a buffer, asks for the size, and the second fills a
// string of that size. The length is passed explicitly, so zeros inside the text are kept and no
// terminator is counted.
std::string Narrow(UINT cp, DWORD flags, std::u16string_view s, const char* def = nullptr, BOOL* used = nullptr) {
    const INT n = WideCharToMultiByte(cp, flags, s.data(), static_cast<INT>(s.size()), nullptr, 0, def, used);
    std::string out(static_cast<size_t>(n), '\0');
    // A size of 0 means that the conversion failed, and the caller gets an empty string.
    if (n) {
        EXPECT_EQ(WideCharToMultiByte(cp, flags, s.data(), static_cast<INT>(s.size()), out.data(), n, def, used), n);
    }
    return out;
}

TEST(WideCharToMultiByte, ConvertsPairsAndReplacesUnpairedSurrogates) {
    struct Case {
        const char* what;
        std::u16string in;
        UINT cp;
        std::string out;
    };
    // CP_ACP yields UTF-8 here too, but the replacement differs: an unpaired surrogate becomes "?"
    // there and U+FFFD, the bytes EF BF BD, with CP_UTF8. The reversed pair counts as two unpaired
    // halves, hence two marks.
    const Case cases[] = {
        {"mixed, UTF-8", kMixed, CP_UTF8, kMixedUtf8},
        {"mixed, ANSI", kMixed, CP_ACP, kMixedUtf8},
        {"lone high at end, UTF-8", u"a\xD83D", CP_UTF8, "a\xEF\xBF\xBD"},
        {"lone low, UTF-8", u"\xDE00z", CP_UTF8, "\xEF\xBF\xBDz"},
        {"reversed pair, ANSI", u"\xDE00\xD83D", CP_ACP, "??"},
        {"embedded zero", std::u16string(u"a\0b", 3), CP_UTF8, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(Narrow(c.cp, 0, c.in), c.out) << c.what;

    BOOL used = FALSE;
    EXPECT_EQ(Narrow(CP_ACP, 0, u"x\xD800y", "*", &used), "x*y");
    EXPECT_TRUE(used);
    // "used" is still TRUE from the conversion before, so this also checks that the call sets it
    // back to FALSE.
    EXPECT_EQ(Narrow(CP_ACP, 0, u"xy", "*", &used), "xy");
    EXPECT_FALSE(used);
}

TEST(WideCharToMultiByte, StrictModeRefusesUnpairedSurrogates) {
    const char16_t in[] = u"ok\xD800";
    char out[16];
    SetLastError(0);
    // The length 3 covers "ok" and the lone surrogate but not the terminator. The buffer is large
    // enough, so only the surrogate can make the call fail.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in, 3, out, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(WideCharToMultiByte, SizeQueryCountsTheTerminatorOfAZeroEndedString) {
    // A length of -1 means up to and including the terminator: 10 bytes of text and 1 for the
    // zero.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kMixed, -1, nullptr, 0, nullptr, nullptr), 11);
    char out[11];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kMixed, -1, out, 11, nullptr, nullptr), 11);
    EXPECT_EQ(std::string(out), kMixedUtf8);
}

TEST(WideCharToMultiByte, TooSmallBufferFailsAndHoldsOnlyWholeCharacters) {
    // The 4-byte face does not fit into 8 bytes after "A", e-acute and the euro sign (6 bytes).
    struct Case {
        int size;
        std::string written;
    };
    // Conversion stops before the first character that does not fit whole. With size 2, "A" leaves
    // one byte and the e-acute needs two, so only "A" is written; with size 9, 3 bytes are left
    // after the euro sign and the face needs 4.
    const Case cases[] = {{1, "A"}, {2, "A"}, {3, "A\xC3\xA9"}, {5, "A\xC3\xA9"}, {6, "A\xC3\xA9\xE2\x82\xAC"}, {9, "A\xC3\xA9\xE2\x82\xAC"}};
    for (const Case& c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        SetLastError(0);
        // The length is given as 5 units, so no terminator is converted or expected in the output.
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kMixed, 5, out, c.size, nullptr, nullptr), 0) << c.size;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.size;
        EXPECT_EQ(std::string(out, c.written.size()), c.written) << c.size;
        // The fill character must survive behind the last whole character, also in the part of the
        // buffer that the call was allowed to use.
        for (size_t i = c.written.size(); i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << c.size << " at " << i;
    }
}

TEST(WideCharToMultiByte, RefusesBadArguments) {
    char out[4];
    BOOL used;
    struct Case {
        const char* what;
        UINT cp;
        DWORD flags;
        const char16_t* in;
        INT cch;
        char* out;
        INT size;
        BOOL* used;
        DWORD error;
    };
    // Each row has one thing wrong and is otherwise acceptable, so the expected error can be
    // traced to that argument.
    const Case cases[] = {
        {"null input", CP_UTF8, 0, nullptr, 3, out, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, u"a", 0, out, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"length below -1", CP_UTF8, 0, u"a", -2, out, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"size without buffer", CP_UTF8, 0, u"a", 1, nullptr, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"unknown code page", 1252, 0, u"a", 1, out, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"default flag for UTF-8", CP_UTF8, 0, u"a", 1, out, 4, &used, ERROR_INVALID_PARAMETER},
        {"unknown flag for UTF-8", CP_UTF8, 0x400, u"a", 1, out, 4, nullptr, ERROR_INVALID_FLAGS},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.in, c.cch, c.out, c.size, nullptr, c.used), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(MultiByteToWideChar, DecodesAndReplacesIllFormedSequences) {
    struct Case {
        const char* what;
        std::string in;
        std::u16string out;
    };
    // Bytes that cannot begin or continue a valid sequence are replaced one by one: A0 may not
    // follow ED, so the encoded surrogate gives three marks. E2 82 is a valid beginning that was
    // cut off, so both bytes together give one.
    const Case cases[] = {
        {"mixed", kMixedUtf8, kMixed},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"cut sequence", "a\xE2\x82", u"a\xFFFD"},
        {"stray continuation", "\x80z", u"\xFFFDz"},
    };
    for (const Case& c : cases) {
        const INT n = MultiByteToWideChar(CP_UTF8, 0, c.in.data(), static_cast<INT>(c.in.size()), nullptr, 0);
        std::u16string out(static_cast<size_t>(n), u'\0');
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.in.data(), static_cast<INT>(c.in.size()), out.data(), n), n) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
        // The mixed text is the only well-formed row; every other one must be refused once
        // MB_ERR_INVALID_CHARS is set.
        if (c.in != kMixedUtf8) {
            SetLastError(0);
            EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), static_cast<INT>(c.in.size()), out.data(), n), 0)
                << c.what;
            EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.what;
        }
    }
}

TEST(MultiByteToWideChar, TooSmallBufferNeverSplitsASurrogatePair) {
    WCHAR out[8];
    std::fill(std::begin(out), std::end(out), u'#');
    SetLastError(0);
    // "A", e-acute, euro: three units, then the pair needs two more.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kMixedUtf8.data(), static_cast<INT>(kMixedUtf8.size()), out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(out, 3), u"A\u00E9\u20AC");
    EXPECT_EQ(out[3], u'#');
    // Three letters and the terminator, which a length of -1 includes.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
}

TEST(KvoWideToAnsiTruncate, CutsOnACharacterBoundaryAndAlwaysTerminates) {
    struct Case {
        const char16_t* in;
        INT size;
        std::string out;
    };
    // The size includes the terminator. Size 3 leaves 2 bytes for text: "A" takes one and the
    // e-acute no longer fits, so "A" remains. Size 10 leaves 9, too few for all 10 bytes, and size
    // 11 is the first that holds everything.
    const Case cases[] = {
        {kMixed, 1, ""},
        {kMixed, 2, "A"},
        {kMixed, 3, "A"},
        {kMixed, 4, "A\xC3\xA9"},
        {kMixed, 7, "A\xC3\xA9\xE2\x82\xAC"},
        {kMixed, 10, "A\xC3\xA9\xE2\x82\xAC"},
        {kMixed, 11, kMixedUtf8},
        {kMixed, 64, kMixedUtf8},
        {u"a\xD800z", 8, "a?z"},
        {u"", 4, ""},
    };
    for (const Case& c : cases) {
        char out[80];
        memset(out, '#', sizeof out);
        const INT n = KvoWideToAnsiTruncate(c.in, -1, out, c.size);
        // The returned length leaves out the terminator, so out[n] is where the zero must be.
        EXPECT_EQ(n, static_cast<INT>(c.out.size())) << c.size;
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out) << c.size;
        EXPECT_EQ(out[n], '\0') << c.size;
        for (size_t i = static_cast<size_t>(c.size); i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << c.size << ": wrote past the buffer";
    }
    char out[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room even for the terminator, so nothing may be written. Null input
    // with a real buffer gives an empty string instead.
    EXPECT_EQ(KvoWideToAnsiTruncate(kMixed, -1, out, 0), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(KvoWideToAnsiTruncate(nullptr, -1, out, 4), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(OutputDebugString, WritesTheWholeTextToStandardError) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(pipes[1], STDERR_FILENO);
    // From here on standard error is the only write end of the pipe left in this process.
    close(pipes[1]);
    // Nothing reads until all three calls are done, so the text has to be short enough to fit into
    // the pipe's buffer.
    OutputDebugStringW(kMixed);
    OutputDebugStringW(nullptr);
    OutputDebugStringW(u"\r\n");
    // Restoring standard error also closes the last write end. Without that the loop below would
    // never see the end of the data and would block in read().
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(pipes[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(pipes[0]);
    // The null call adds nothing, and no line end appears except the one passed in.
    EXPECT_EQ(got, kMixedUtf8 + "\r\n");
}

}  // namespace
