/*
 * Checks the system message table through FormatMessageW and through _com_error, which builds on
 * the same texts. SystemText does the lookup for most tests and turns a failed one into an empty
 * string. One test reads the declared codes from winerror.h itself, so the table and the header
 * cannot drift apart unnoticed. The rest cover the error codes and buffer rules that callers rely
 * on, and the fallback texts for codes the table lacks.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <win/comutil.h>
#include <win/kernel.h>

#include "hresult.h"

namespace {

// Ignoring inserts means that sequences such as %1 are left in the text and no arguments are
// needed.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// Looks a code up and returns its text, or an empty string if there is none. A text is thus the
// caller's own copy, and the system buffer does not outlive the call.
std::u16string SystemText(DWORD code) {
    WCHAR* text = nullptr;
    // With ALLOCATE_BUFFER the function stores the address of a new buffer through this argument,
    // so it takes the address of text, cast to the type of a plain buffer. The result is the
    // length without the terminator.
    const DWORD n = FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0x0400,
                                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string s = n ? std::u16string(text, n) : std::u16string();
    // Runs after the copy is made. On failure text is null, which LocalFree accepts.
    LocalFree(text);
    return s;
}

// Every code the system meets has a text of its own, ending as system texts do.
TEST(MessageTable, KnownCodesHaveTextsEndingInCrLf) {
    const HRESULT codes[] = {
        S_OK, S_FALSE, E_FAIL, E_INVALIDARG, E_POINTER, E_OUTOFMEMORY, E_UNEXPECTED, E_NOINTERFACE, E_NOTIMPL,
        E_ACCESSDENIED, E_HANDLE, E_ABORT, CLASS_E_NOAGGREGATION, CLASS_E_CLASSNOTAVAILABLE, REGDB_E_CLASSNOTREG,
        REGDB_E_READREGDB, REGDB_E_WRITEREGDB, REGDB_E_KEYMISSING, CO_E_DLLNOTFOUND, CO_E_ERRORINDLL, CO_E_CLASSSTRING,
        DISP_E_BADVARTYPE, DISP_E_OVERFLOW, DISP_E_BADINDEX, DISP_E_TYPEMISMATCH, DISP_E_ARRAYISLOCKED,
        HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
        HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT),
        HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_TIMEOUT)};
    for (HRESULT hr : codes) {
        const std::u16string text = SystemText(static_cast<DWORD>(hr));
        // Three characters are the line break and at least one more. The size is asserted because
        // substr below would throw on a text shorter than two.
        ASSERT_GE(text.size(), 3u) << kvo::test::Hex(hr);
        EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << kvo::test::Hex(hr);
        // Inserts are not filled in, so a percent sign would reach the reader as it stands.
        EXPECT_EQ(text.find(u'%'), std::u16string::npos) << kvo::test::Hex(hr);
    }
}

// A code added to winerror.h without a text would print as "Unknown error"
// in every log line that names it. DirectShow's own codes are the exception:
// they print as IDispatch errors, as on the original system.
TEST(MessageTable, EveryDeclaredCodeHasAText) {
    // Read from the source tree when the test runs, so a newly declared code is checked without a
    // change here.
    std::ifstream in(std::string(KVO_SOURCE_DIR) + "/platform/include/win/winerror.h");
    ASSERT_TRUE(in) << "winerror.h not found under KVO_SOURCE_DIR";
    std::stringstream header;
    header << in.rdbuf();
    const std::string text = header.str();
    // Group 2 is the name and group 3 the number. The optional MakeHr( lets one pattern match both
    // a plain constant and one wrapped in that call.
    const std::regex declaration(R"(constexpr (DWORD|HRESULT) (\w+) = (?:MakeHr\()?(0x[0-9A-Fa-f]+|\d+))");
    int checked = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
        const std::string name = (*it)[2];
        if (name.rfind("VFW_", 0) == 0) continue;
        // Base 0 makes stoul go by the prefix, so 0x10 is read as 16 and 10 as ten.
        const DWORD code = static_cast<DWORD>(std::stoul((*it)[3], nullptr, 0));
        EXPECT_FALSE(SystemText(code).empty()) << name;
        ++checked;
    }
    // Without this, a change in the header's style that stops the pattern from matching would let
    // the test pass with nothing checked.
    EXPECT_GT(checked, 0) << "no declarations recognised in winerror.h";
}

// HRESULT_FROM_WIN32 puts 0x8007 above the Win32 code, so 5 becomes 0x80070005. Both forms have to
// lead to the same text.
TEST(MessageTable, Win32CodeAndItsHresultShareOneText) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_OUTOFMEMORY, ERROR_INVALID_PARAMETER,
                       ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER, ERROR_MR_MID_NOT_FOUND}) {
        const std::u16string plain = SystemText(code);
        EXPECT_FALSE(plain.empty()) << code;
        EXPECT_EQ(plain, SystemText(static_cast<DWORD>(HRESULT_FROM_WIN32(code)))) << code;
    }
    // E_INVALIDARG is 0x80070057, the wrapped form of ERROR_INVALID_PARAMETER (0x57), so the two
    // share a text although they are declared under separate names.
    EXPECT_EQ(SystemText(static_cast<DWORD>(E_INVALIDARG)), SystemText(ERROR_INVALID_PARAMETER));
    // Guards against a table that answers several codes with one general text.
    EXPECT_NE(SystemText(static_cast<DWORD>(E_FAIL)), SystemText(static_cast<DWORD>(E_UNEXPECTED)));
}

TEST(MessageTable, UnknownCodesReportMessageNotFound) {
    for (DWORD code : {0x12345678u, 0x80040200u, 0x80040209u, 0x8007FFF0u, 0xFFFFu}) {
        // Cleared first, so the value read below was set by this call and not left by an earlier
        // one.
        SetLastError(0);
        // Starts non-null to show that a failed lookup resets the caller's pointer, which may then
        // be passed to LocalFree.
        WCHAR* text = reinterpret_cast<WCHAR*>(&text);
        EXPECT_EQ(FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                                 reinterpret_cast<LPWSTR>(&text), 0, nullptr),
                  0u)
            << std::hex << code;
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND) << std::hex << code;
    }
}

TEST(MessageTable, CallerBufferMustHoldTextAndTerminator) {
    const std::u16string expected = SystemText(static_cast<DWORD>(E_FAIL));
    ASSERT_FALSE(expected.empty());
    // Exactly one unit more than the text, the smallest size that works. The comparison below
    // covers the last unit too, so it also proves that the terminator was written over the filler.
    std::u16string buf(expected.size() + 1, u'#');
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, static_cast<DWORD>(E_FAIL), 0, buf.data(), static_cast<DWORD>(buf.size()),
                             nullptr),
              expected.size());
    EXPECT_EQ(buf, expected + u'\0');

    // Room for the text but not for its terminator. The call has to fail with 0 instead of cutting
    // the text short.
    std::u16string small(expected.size(), u'#');
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, static_cast<DWORD>(E_FAIL), 0, small.data(),
                             static_cast<DWORD>(small.size()), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(MessageTable, OnlySystemTextsAreServed) {
    WCHAR buf[64];
    SetLastError(0);
    // No source flag is given, so there is nowhere to look the message up.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0, 0, buf, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // A null buffer is refused even with a size of 64, because ALLOCATE_BUFFER is not set.
    EXPECT_EQ(FormatMessageW(kSystem, nullptr, 0, 0, nullptr, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

struct MessageCase {
    uint32_t code;
    std::u16string text;
};

class ErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

// The number in the IDispatch form is the code minus 0x80040200: 0x80040265 gives 0x65, which is
// 101, and 0x8004FFFF gives 0xFDFF, which is 65023. The hex form has no leading zeros, so
// 0x0000ABCD prints as 0xABCD.
TEST_P(ErrorMessageTest, ExactText) {
    _com_error e(static_cast<HRESULT>(GetParam().code));
    // Wrapped in a string so that the characters are compared and not two pointers.
    EXPECT_EQ(std::u16string(e.ErrorMessage()), GetParam().text);
}

// Table texts lose their final line break; codes without a text fall back to
// the IDispatch form inside 0x80040201..0x8004FFFF and to the hex form outside.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorMessageTest,
    ::testing::Values(MessageCase{0x80070057u, u"An argument is not valid."},
                      MessageCase{0x80004005u, u"The operation failed for an unspecified reason."},
                      MessageCase{0x80040154u, u"The class is not registered."},
                      MessageCase{0x00000000u, u"Done without error."},
                      MessageCase{0x80040201u, u"IDispatch error #1"},
                      MessageCase{0x80040209u, u"IDispatch error #9"},
                      MessageCase{0x80040265u, u"IDispatch error #101"},
                      MessageCase{0x8004FFFFu, u"IDispatch error #65023"},
                      MessageCase{0x80040200u, u"Unknown error 0x80040200"},
                      MessageCase{0x80050000u, u"Unknown error 0x80050000"},
                      MessageCase{0x12345678u, u"Unknown error 0x12345678"},
                      MessageCase{0x0000ABCDu, u"Unknown error 0xABCD"}),
    [](const auto& tc) {
        // The letter, eight hex digits and the terminator take 10 of the 16 bytes. Test names may
        // hold only letters, digits and underscores, and each has to be unique, which the code
        // ensures.
        char name[16];
        std::snprintf(name, sizeof name, "x%08X", tc.param.code);
        return std::string(name);
    });

}  // namespace
