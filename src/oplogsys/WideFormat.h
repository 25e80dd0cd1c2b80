// printf-style formatting of UTF-16 format strings, with the conversions of
// the Windows wide printf family: %s and %c take UTF-16 text, %S, %hs and %hc
// narrow text in the ANSI code page; 'l' is 32 bits as on Windows, I64 and ll
// are 64. %n stores nothing.
#pragma once

#include <cstdarg>
#include <string>

#include <win/types.h>

namespace opLogSys::Common {

// Formats at most maxChars UTF-16 units; a longer result is cut there (never
// inside a surrogate pair) and *cut, when given, is set.
std::u16string FormatWideV(LPCWSTR format, va_list args, size_t maxChars, bool* cut = nullptr);
std::u16string FormatWide(size_t maxChars, LPCWSTR format, ...);

}  // namespace opLogSys::Common
