// The method error boundary: every interface method but the transcoder's
// Close runs its body through GuardedCall, which turns whatever the body
// throws into the method's HRESULT, passes COM error information on to the
// caller and hands one diagnostic line per failure to the application logger.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <win/comutil.h>

#include "oplogsys/Exception.h"

namespace kvo::boundary {

// Source names the diagnostic lines carry, as the build of the original units records them.
inline constexpr const char* kConverterSource = ".\\Mp3Converter";
inline constexpr const char* kConverterInfoSource = ".\\Mp3ConverterInfo";

// "(0x80070057:<text of the code>)"
std::u16string HresultPart(HRESULT hr);

// True when the application logger exists, so that a message is worth composing.
bool LoggerPresent() noexcept;

// Hands a composed message to the application logger; never throws.
void Report(const std::u16string& message, int32_t level, const char* file, int32_t line) noexcept;

// Handler bodies, one per caught kind; each composes, logs and returns the result.
HRESULT OnLogException(const log4kivo::Exception& e, const char* file, int32_t line) noexcept;
HRESULT OnComError(const _com_error& e, const char* file, int32_t line) noexcept;
HRESULT OnStdException(const std::exception& e, const char* file, int32_t line) noexcept;
HRESULT OnAtlException(const CAtlException& e, const char* file, int32_t line) noexcept;
HRESULT OnHresult(HRESULT hr, const char* file, int32_t line) noexcept;
HRESULT OnUnknown(const char* file, int32_t line) noexcept;

}  // namespace kvo::boundary

// Runs body (returning an HRESULT) inside the six handlers, in their order.
template <class Body>
HRESULT GuardedCall(const char* file, int32_t line, Body&& body) noexcept {
    using namespace kvo::boundary;
    try {
        return body();
    } catch (const log4kivo::Exception& e) {
        return OnLogException(e, file, line);
    } catch (const _com_error& e) {
        return OnComError(e, file, line);
    } catch (const std::exception& e) {
        return OnStdException(e, file, line);
    } catch (const CAtlException& e) {
        return OnAtlException(e, file, line);
    } catch (HRESULT hr) {
        return OnHresult(hr, file, line);
    } catch (...) {
        return OnUnknown(file, line);
    }
}
