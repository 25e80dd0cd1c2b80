/*
 * Converts text between UTF-16 and the ANSI code page, splits paths, finds the running executable
 * and tests whether memory can be read without touching it directly. IsBadReadPtr asks through
 * process_vm_readv first and turns to a pipe only when the system refuses that call. Both ways
 * share one walk over the pages of the block. No function here keeps state between calls.
 */
#include "oplogsys/SystemHelpers.h"

#include <win/shell.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace opLogSys::Common {

size_t ToAnsiBuffer(LPCWSTR text, char (&buffer)[kAnsiBufferBytes]) {
    std::memset(buffer, 0, sizeof buffer);
    // Null and empty text leave the buffer all zeros, so it is a valid empty string either way.
    if (!text || !*text) return 0;
    KvoWideToAnsiTruncate(text, -1, buffer, static_cast<INT>(sizeof buffer));
    return std::strlen(buffer);
}

std::u16string FromAnsi(const char* bytes, size_t count, size_t maxChars) {
    if (!bytes || count == 0 || maxChars == 0) return {};
    std::u16string out(maxChars, u'\0');
    // The whole input is tried first, because multi-byte characters need fewer units than bytes: 6
    // bytes that form 3 characters fit a maxChars of 3.
    INT n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<INT>(count), out.data(), static_cast<INT>(maxChars));
    if (n <= 0) {
        // Too long: a byte gives at most one unit, so that many bytes fit.
        n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<INT>(std::min(count, maxChars)), out.data(),
                                static_cast<INT>(maxChars));
    }
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::u16string WidenAscii(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Without the unsigned cast a negative char would be sign-extended, 0xE9 becoming 0xFFE9.
    for (char c : text) out.push_back(static_cast<unsigned char>(c));
    return out;
}

PathParts SplitPath(const std::u16string& path) {
    // No part can be longer than the path itself, so its length plus the terminating zero is
    // enough for each buffer.
    const size_t size = path.size() + 1;
    std::u16string drive(size, u'\0'), dir(size, u'\0'), fname(size, u'\0'), ext(size, u'\0');
    PathParts parts;
    if (_wsplitpath_s(path.c_str(), drive.data(), size, dir.data(), size, fname.data(), size, ext.data(), size) != 0) {
        // A path that cannot be split is handed back whole as the directory, with the other parts
        // empty.
        parts.dir = path;
        return parts;
    }
    parts.drive = drive.c_str();
    parts.dir = dir.c_str();
    parts.fname = fname.c_str();
    parts.ext = ext.c_str();
    return parts;
}

std::u16string ExecutablePath() {
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(GetModuleHandleW(nullptr), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A result that fills the buffer may have been cut, so the size doubles from 260 until one
        // unit is left over, or stops at 33280, the first size past the limit.
        if (n < buffer.size() - 1 || buffer.size() >= 32768) {
            buffer.resize(n);
            return buffer;
        }
        buffer.assign(buffer.size() * 2, u'\0');
    }
}

std::u16string ExecutableDirectory() {
    std::u16string path = ExecutablePath();
    size_t end = path.size();
    while (end > 0 && !IsSlash(path[end - 1])) --end;
    path.resize(end);
    // A path without a slash, or none at all, ends up empty here and becomes the current
    // directory.
    if (path.empty()) path = u"./";
    return path;
}

namespace {

uintptr_t PageSize() {
    const auto size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uintptr_t>(size) : 4096;
}

// Calls probe(address) for the first byte, the first byte of each later page
// and the last byte: one readable byte proves its whole page readable.
template <class Probe>
bool EveryPageReadable(const void* p, size_t count, Probe probe) {
    const uintptr_t page = PageSize();
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t last = at + (count - 1);
    for (;;) {
        if (!probe(at)) return false;
        if (at == last) return true;
        // Rounds up to the next page start: with 4096-byte pages 0x1F00 gives 0x2000. At the top
        // of the address space the sum wraps to a lower value, which the next line turns into the
        // last byte.
        const uintptr_t next = (at | (page - 1)) + 1;
        at = next > last || next < at ? last : next;
    }
}

}  // namespace

bool ReadableByVmRead(const void* p, size_t count, bool* refused) {
    *refused = false;
    return EveryPageReadable(p, count, [&](uintptr_t at) {
        uint8_t byte;
        iovec local{&byte, 1};
        iovec remote{reinterpret_cast<void*>(at), 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1) return true;
        // Only these two errors mean that the call itself is not allowed; another failure, such as
        // EFAULT, is a real answer about the memory.
        if (errno == ENOSYS || errno == EPERM) *refused = true;
        return false;
    });
}

bool ReadableThroughPipe(const void* p, size_t count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const bool readable = EveryPageReadable(p, count, [&](uintptr_t at) {
        // The kernel copies from our memory and answers EFAULT instead of faulting.
        if (write(fds[1], reinterpret_cast<const void*>(at), 1) != 1) return false;
        uint8_t drain;
        // Taking the byte out again keeps the pipe empty, so a large block cannot fill it and make
        // a later write fail.
        return read(fds[0], &drain, 1) == 1;
    });
    close(fds[0]);
    close(fds[1]);
    return readable;
}

bool IsBadReadPtr(const void* p, size_t count) {
    if (count == 0) return false;
    // The sum wraps when the block would run past the end of the address space. A count of zero
    // was answered before, so count - 1 cannot underflow here or in the page walk.
    if (!p || reinterpret_cast<uintptr_t>(p) + (count - 1) < reinterpret_cast<uintptr_t>(p)) return true;
    bool refused = false;
    if (ReadableByVmRead(p, count, &refused)) return false;
    return refused ? !ReadableThroughPipe(p, count) : true;
}

}  // namespace opLogSys::Common
