/*
 * Turns a caught exception into the HRESULT its method returns and sends one line about it to the
 * application logger. Each handler settles its result independently of the logging:
 * ComposeAndReport builds the text only when a logger exists and passes it to Report. Both swallow
 * exceptions, so a failure to build or write the line never changes the returned code.
 */
#include "module/ErrorBoundary.h"

#include <cstdio>
#include <vector>
#include <win/kernel.h>

#include "oplogsys/AppLogger.h"
#include "oplogsys/MessageStream.h"

namespace kvo::boundary {
namespace {

constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelDebug = 4;

std::u16string Ascii(const char* s) {
    std::u16string out;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // U+00E9, not U+FFE9.
    for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return out;
}

// No leading zeros are added, so 5 gives "5"; a 32-bit value needs at most 8 digits and the end
// mark, well within the buffer.
std::u16string LowerHex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return Ascii(buf);
}

// Takes the length from the BSTR itself, so embedded nulls are kept.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The exception's narrow text in the thread's ANSI code page; empty for null.
std::u16string WidenWhat(const char* what) {
    if (!what || !*what) return {};
    // The length -1 makes both calls count the terminating null, which is why buf can be read as a
    // C string below.
    int n = MultiByteToWideChar(CP_ACP, 0, what, -1, nullptr, 0);
    if (n <= 0) return {};
    std::vector<char16_t> buf(static_cast<size_t>(n));
    n = MultiByteToWideChar(CP_ACP, 0, what, -1, buf.data(), n);
    return n > 0 ? std::u16string(buf.data()) : std::u16string();
}

// Composing may itself fail (out of memory): such a failure loses the line only.
template <class Compose>
void ComposeAndReport(int32_t level, const char* file, int32_t line, Compose&& compose) noexcept {
    if (!LoggerPresent()) return;
    try {
        Report(compose(), level, file, line);
    } catch (...) {
    }
}

}  // namespace

// May throw when memory runs out, so the handlers call it only inside the function they give to
// ComposeAndReport.
std::u16string HresultPart(HRESULT hr) {
    _com_error err(hr);
    const OLECHAR* text = err.ErrorMessage();
    return u"(0x" + LowerHex(static_cast<uint32_t>(hr)) + u":" + (text ? std::u16string(text) : std::u16string()) + u")";
}

// The one handler that logs at debug level; the others use the error level.
HRESULT OnLogException(const log4kivo::Exception& e, const char* file, int32_t line) noexcept {
    const HRESULT hr = e.m_hr;
    ComposeAndReport(kLevelDebug, file, line, [&] { return u"[DBG] <exception> <exception trace>" + HresultPart(hr); });
    return hr;
}

HRESULT OnComError(const _com_error& e, const char* file, int32_t line) noexcept {
    const HRESULT hr = e.Error();
    // ErrorInfo() returns a counted reference; Attach takes it over without adding another.
    ComPtr<IErrorInfo> info = ComPtr<IErrorInfo>::Attach(e.ErrorInfo());
    if (info) {
        ComposeAndReport(kLevelError, file, line, [&] {
            // The results of the two calls are not checked; Text turns a null string into an empty
            // one.
            Bstr source, description;
            info->GetSource(source.put());
            info->GetDescription(description.put());
            _com_error text(hr);
            const OLECHAR* msg = text.ErrorMessage();
            return u"[ERR] <exception> _com_error(0x" + LowerHex(static_cast<uint32_t>(hr)) + u":" +
                   (msg ? std::u16string(msg) : std::u16string()) + u"<Src=\"" + Text(source.get()) + u"\", Desc=\"" +
                   Text(description.get()) + u")";
        });
        // Puts the error object back on the thread, where the method's caller can fetch it. This
        // comes after the logging, so it replaces any error object set meanwhile, and it happens
        // even without a logger.
        SetErrorInfo(0, info.get());
    } else {
        ComposeAndReport(kLevelError, file, line, [&] { return u"[ERR] <exception> _com_error" + HresultPart(hr); });
    }
    return hr;
}

// A std::exception carries no HRESULT, so the line shows a fixed 0x0 and the result is E_FAIL, for
// std::bad_alloc too.
HRESULT OnStdException(const std::exception& e, const char* file, int32_t line) noexcept {
    ComposeAndReport(kLevelError, file, line,
                     [&] { return u"[ERR] <exception> std::exception(0x0:" + WidenWhat(e.what()) + u")"; });
    return E_FAIL;
}

HRESULT OnAtlException(const CAtlException& e, const char* file, int32_t line) noexcept {
    const HRESULT hr = e.m_hr;
    ComposeAndReport(kLevelError, file, line, [&] { return u"[ERR] <exception> CAtlException" + HresultPart(hr); });
    return hr;
}

HRESULT OnHresult(HRESULT hr, const char* file, int32_t line) noexcept {
    ComposeAndReport(kLevelError, file, line, [&] { return u"[ERR] <exception> HRESULT" + HresultPart(hr); });
    return hr;
}

HRESULT OnUnknown(const char* file, int32_t line) noexcept {
    ComposeAndReport(kLevelError, file, line, [] { return std::u16string(u"[ERR] <exception> unknown"); });
    return E_FAIL;
}

}  // namespace kvo::boundary

namespace kvo::boundary {

bool LoggerPresent() noexcept { return g_pAppLogger != nullptr; }

// The stream is local because Log appends the source position to it. Calling this without a logger
// does nothing, as Log returns on a null pointer.
void Report(const std::u16string& message, int32_t level, const char* file, int32_t line) noexcept {
    try {
        opLogSys::CMessageStream stream;
        stream << message;
        CAppLogger::Log(&g_pAppLogger, stream, level, file, line);
    } catch (...) {
    }
}

}  // namespace kvo::boundary
