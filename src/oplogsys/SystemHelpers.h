// The few system facts the library needs, over the platform's Windows calls.
#pragma once

#include <string>
#include <string_view>

#include <win/kernel.h>

namespace opLogSys::Common {

// The bytes the ANSI buffers of the outputs hold: 1023 and the terminating zero.
constexpr size_t kAnsiBufferBytes = 1024;

// Converts to the ANSI code page (the locale encoding, UTF-8 here) into a
// zero-filled buffer of kAnsiBufferBytes, cut after the last whole character
// that fits; returns the bytes before the first zero.
size_t ToAnsiBuffer(LPCWSTR text, char (&buffer)[kAnsiBufferBytes]);

// ANSI bytes to UTF-16, at most maxChars units.
std::u16string FromAnsi(const char* bytes, size_t count, size_t maxChars);

// Each narrow character widened: for the ASCII texts of the library itself.
std::u16string WidenAscii(std::string_view text);

// The parts _wsplitpath_s makes of a path, each whole however long the path.
struct PathParts {
    std::u16string drive, dir, fname, ext;
};
PathParts SplitPath(const std::u16string& path);

// The full path of the executable of this process, however long.
std::u16string ExecutablePath();
// Its directory, ending with one '/'.
std::u16string ExecutableDirectory();

// True when not all count bytes at p can be read. Asks the kernel to copy
// them (process_vm_readv on this process, or a write into a pipe where that
// call is refused), so an unreadable block never faults.
bool IsBadReadPtr(const void* p, size_t count);
// Its two ways: the first sets *refused when the system does not allow the call.
bool ReadableByVmRead(const void* p, size_t count, bool* refused);
bool ReadableThroughPipe(const void* p, size_t count);

inline bool IsSlash(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace opLogSys::Common
