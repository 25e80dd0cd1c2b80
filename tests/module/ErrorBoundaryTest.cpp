// The method error boundary: each kind a body may throw, the method's result,
// the exact diagnostic line in the error log and the thread's error object.
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#include <win/comutil.h>

#include "support/TestFiles.h"
#include "module/ErrorBoundary.h"
#include "oplogsys/AppLogger.h"

namespace {

using kvo::ComPtr;

std::string Utf8(std::u16string_view s) { return kvo::ToUtf8(s); }

// The digits are lower case and not padded, so S_FALSE begins with "(0x1:" and E_INVALIDARG with
// "(0x80070057:".
std::string Hresult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<uint32_t>(hr));
    return "(0x" + std::string(buf) + ":" + Utf8(_com_error(hr).ErrorMessage()) + ")";
}

// The error log's lines without their "[time][pid][tid] " stamp and CR LF.
std::vector<std::string> MessageLines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    // Splitting at LF in binary mode leaves the CR as the last character, where it can be checked
    // and then removed.
    while (std::getline(in, line)) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "line not ended by CR LF: " << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t stamp = 0;
        // Finds the third closing bracket, each search starting one past the previous hit. In
        // "[t][p][x] msg" the hits are 2, 5 and 8, and the text begins at 8 + 2 = 10.
        for (int i = 0; i < 3 && stamp != std::string::npos; ++i) stamp = line.find(']', stamp + (i ? 1 : 0));
        EXPECT_NE(stamp, std::string::npos) << line;
        if (stamp == std::string::npos) continue;
        lines.push_back(line.substr(stamp + 2));
    }
    return lines;
}

// The object is filled in through ICreateErrorInfo and then queried for IErrorInfo, the interface
// that SetErrorInfo and _com_error take.
ComPtr<IErrorInfo> MakeErrorInfo(const char16_t* source, const char16_t* description) {
    ComPtr<ICreateErrorInfo> create;
    EXPECT_EQ(CreateErrorInfo(create.put()), S_OK);
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    return create.as<IErrorInfo>();
}

// A logger configured in its own directory, set as the module's logger while the test runs.
class BoundaryLog {
public:
    BoundaryLog(int minLevel, int maxLevel) {
        // Written before the logger is constructed, in the directory handed to it and under the
        // logger's own name plus ".applog.xml".
        dir_.WriteText("kivo.middle.KvoMp3Transcoder.applog.xml",
                       "<config><FILTERLIST><FILTER subject=\"Default\" minLevel=\"" + std::to_string(minLevel) +
                           "\" maxLevel=\"" + std::to_string(maxLevel) + "\"/></FILTERLIST></config>");
        std::u16string directory = kvo::test::WidePath(dir_.path()) + u"/";
        logger_ = new CAppLogger(u"Default", u"kivo.middle.KvoMp3Transcoder", directory);
        g_pAppLogger = logger_;
    }
    ~BoundaryLog() {
        // The global is cleared before the delete so that it never points to a destroyed logger.
        // It goes back to null and not to an earlier value, so only one BoundaryLog may live at a
        // time.
        g_pAppLogger = nullptr;
        delete logger_;
    }
    std::vector<std::string> Messages() const {
        const std::filesystem::path file = dir_.path() / "kivo.log";
        // No file counts as no messages, so a test that expects silence works whether or not the
        // log was created.
        if (!std::filesystem::exists(file)) return {};
        std::vector<std::string> lines = MessageLines(file);
        // The process header comes first: a rule, the executable, a rule.
        EXPECT_GE(lines.size(), 3u);
        if (lines.size() >= 3) lines.erase(lines.begin(), lines.begin() + 3);
        return lines;
    }

private:
    kvo::test::TempDir dir_;
    CAppLogger* logger_;
};

struct ThrowCase {
    const char* kind;
    // A function per case keeps the static type of each thrown object, which is what a catch
    // clause is matched by.
    void (*raise)();
    HRESULT result;
    int level;
    std::string message;  // what the boundary composes, before " {file,line}"
};

void ThrowE_INVALIDARG() { throw HRESULT(E_INVALIDARG); }
// A thrown success code is still logged as an error, yet the caller gets it back unchanged.
void ThrowS_FALSE() { throw HRESULT(S_FALSE); }
// This comes back as E_FAIL, not E_OUTOFMEMORY; its log line has code 0 and the text of what().
void ThrowBadAlloc() { throw std::bad_alloc(); }
void ThrowAtl() { throw CAtlException(E_OUTOFMEMORY); }
void ThrowComError() { throw _com_error(E_NOINTERFACE); }
void ThrowLog4Kivo() { throw log4kivo::Exception(E_OUTOFMEMORY); }
void ThrowUnsigned() { throw 7u; }
// Has the digits of E_INVALIDARG but a 64-bit type. Catch clauses do no integer conversion, so it
// is handled as unknown and gives E_FAIL.
void ThrowLongLong() { throw 0x80070057LL; }

std::vector<ThrowCase> Cases() {
    return {
        {"HRESULT", ThrowE_INVALIDARG, E_INVALIDARG, 1, "[ERR] <exception> HRESULT" + Hresult(E_INVALIDARG)},
        {"success code", ThrowS_FALSE, S_FALSE, 1, "[ERR] <exception> HRESULT" + Hresult(S_FALSE)},
        {"std::bad_alloc", ThrowBadAlloc, E_FAIL, 1,
         "[ERR] <exception> std::exception(0x0:" + std::string(std::bad_alloc().what()) + ")"},
        {"CAtlException", ThrowAtl, E_OUTOFMEMORY, 1, "[ERR] <exception> CAtlException" + Hresult(E_OUTOFMEMORY)},
        {"_com_error without info", ThrowComError, E_NOINTERFACE, 1,
         "[ERR] <exception> _com_error" + Hresult(E_NOINTERFACE)},
        {"log4kivo::Exception", ThrowLog4Kivo, E_OUTOFMEMORY, 4,
         "[DBG] <exception> <exception trace>" + Hresult(E_OUTOFMEMORY)},
        {"unsigned int", ThrowUnsigned, E_FAIL, 1, "[ERR] <exception> unknown"},
        {"64-bit integer", ThrowLongLong, E_FAIL, 1, "[ERR] <exception> unknown"},
    };
}

TEST(ErrorBoundary, EachKindGivesItsResultAndItsLine) {
    // The second filter drops the level 4 line of log4kivo::Exception but must leave every result
    // as it was.
    for (auto [minLevel, maxLevel] : {std::pair{0, 4}, std::pair{0, 1}}) {
        BoundaryLog log(minLevel, maxLevel);
        std::vector<std::string> expected;
        // Each case gets its own number, 601 to 608, so a log line can be traced to its case;
        // under the narrower filter 606 is absent.
        int32_t line = 600;
        for (const ThrowCase& c : Cases()) {
            ++line;
            HRESULT hr = GuardedCall(kvo::boundary::kConverterSource, line, [&]() -> HRESULT {
                c.raise();
                // Reached only if nothing was thrown, and S_OK is not the expected result of any
                // case, so that would fail below.
                return S_OK;
            });
            EXPECT_EQ(hr, c.result) << c.kind;
            if (c.level <= maxLevel)
                expected.push_back(c.message + " {.\\Mp3Converter," + std::to_string(line) + "}");
        }
        EXPECT_EQ(log.Messages(), expected) << "filter " << minLevel << ".." << maxLevel;
    }
}

TEST(ErrorBoundary, ComErrorWithInfoLogsSourceAndDescriptionAndHandsTheInfoOn) {
    BoundaryLog log(0, 4);
    ComPtr<IErrorInfo> info = MakeErrorInfo(u"Host.Profile", u"the name is \"odd\"");
    // Starts with no error object on the thread, so the one found afterwards must have been set
    // during the guarded call.
    SetErrorInfo(0, nullptr);
    HRESULT hr = GuardedCall(kvo::boundary::kConverterInfoSource, 364, [&]() -> HRESULT {
        // The last argument makes _com_error take a reference of its own, which it releases later;
        // info keeps the one it holds.
        throw _com_error(E_ACCESSDENIED, info.get(), true);
    });
    EXPECT_EQ(hr, E_ACCESSDENIED);
    ComPtr<IErrorInfo> after;
    // GetErrorInfo also removes the object from the thread, so it can be fetched only once.
    ASSERT_EQ(GetErrorInfo(0, after.put()), S_OK);
    EXPECT_EQ(after.get(), info.get());

    std::string hex = Hresult(E_ACCESSDENIED);
    hex.pop_back();  // the closing parenthesis comes after the description
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"[ERR] <exception> _com_error" + hex +
                                       "<Src=\"Host.Profile\", Desc=\"the name is \"odd\") {.\\Mp3ConverterInfo,364}"});
}

TEST(ErrorBoundary, ComErrorWithoutInfoLeavesTheThreadErrorObject) {
    BoundaryLog log(0, 4);
    ComPtr<IErrorInfo> earlier = MakeErrorInfo(u"earlier", u"kept");
    SetErrorInfo(0, earlier.get());
    EXPECT_EQ(GuardedCall(kvo::boundary::kConverterSource, 803, []() -> HRESULT { throw _com_error(E_FAIL); }), E_FAIL);
    ComPtr<IErrorInfo> after;
    ASSERT_EQ(GetErrorInfo(0, after.put()), S_OK);
    // Had the boundary cleared or replaced the thread's object for an error that carries none, the
    // earlier pointer would not come back here.
    EXPECT_EQ(after.get(), earlier.get());
}

TEST(ErrorBoundary, WithoutLoggerResultsAndErrorInfoAreUnchanged) {
    // Relies on the destructor of BoundaryLog having reset the global after earlier tests.
    ASSERT_EQ(g_pAppLogger, nullptr);
    ComPtr<IErrorInfo> info = MakeErrorInfo(u"S", u"D");
    EXPECT_EQ(GuardedCall(kvo::boundary::kConverterSource, 1, [&]() -> HRESULT {
        throw _com_error(E_POINTER, info.get(), true);
    }), E_POINTER);
    ComPtr<IErrorInfo> after;
    ASSERT_EQ(GetErrorInfo(0, after.put()), S_OK);
    EXPECT_EQ(after.get(), info.get());
    // The same table is used for its results alone, since there is no log to compare messages
    // with.
    for (const ThrowCase& c : Cases())
        EXPECT_EQ(GuardedCall(kvo::boundary::kConverterSource, 1, [&]() -> HRESULT {
            c.raise();
            return S_OK;
        }), c.result) << c.kind;
}

TEST(ErrorBoundary, BodyResultPassesWhenNothingIsThrown) {
    BoundaryLog log(0, 4);
    // A code that is returned, whether success or failure, passes through as it is and writes no
    // line; only exceptions are logged.
    EXPECT_EQ(GuardedCall(kvo::boundary::kConverterSource, 1, [] { return S_FALSE; }), S_FALSE);
    EXPECT_EQ(GuardedCall(kvo::boundary::kConverterSource, 1, [] { return E_ABORT; }), E_ABORT);
    EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
