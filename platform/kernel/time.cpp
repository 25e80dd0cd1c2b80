// Clock, process and thread: SYSTEMTIME from clock_gettime, FILETIME as
// 100 ns units since 1601-01-01 UTC, the process start from /proc.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "kernel/internal.h"

using kvo::kernel::Fail;

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kEpochDifference = 116444736000000000LL;
// FILETIME counts in this unit: one tick is 100 ns, so seconds are multiplied by it, nanoseconds
// divided by 100 and microseconds multiplied by 10.
constexpr LONGLONG kTicksPerSecond = 10000000LL;

// struct tm counts years from 1900 and months from 0, SYSTEMTIME uses the full year and months
// from 1: tm_year 124 with tm_mon 0 becomes 2024 and 1. Weekdays start at Sunday = 0 in both. The
// nanoseconds are cut, not rounded, to milliseconds: 123456789 gives 123.
void FromTm(const struct tm& tm, long nanoseconds, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

// Calendar fields and milliseconds come from one clock reading, so they belong to the same
// instant. A null st returns without any error.
void Now(SYSTEMTIME* st, bool local) {
    if (!st) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    if (local) {
        localtime_r(&ts.tv_sec, &tm);
    } else {
        gmtime_r(&ts.tv_sec, &tm);
    }
    FromTm(tm, ts.tv_nsec, st);
}

// The halves are joined unsigned, so no sign bit spreads from the low one. A value with its top
// bit set comes out negative, which is what the FileTimeTo... functions test for.
LONGLONG ToTicks(const FILETIME& ft) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME FromTicks(LONGLONG t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(t));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32);
    return ft;
}

// Turns an instant since 1970 into one since 1601: one second past the Unix epoch gives
// 116444736010000000. The timeval overload must not add that offset, because it converts
// durations.
LONGLONG ToTicks(const timespec& ts) {
    return kEpochDifference + static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

// A length of CPU time, counted from zero: 2 s and 500000 µs give 25000000 ticks.
LONGLONG ToTicks(const timeval& tv) { return static_cast<LONGLONG>(tv.tv_sec) * kTicksPerSecond + tv.tv_usec * 10; }

// The 22nd field of /proc/self/stat: clock ticks from boot to the process start.
bool StartTicksSinceBoot(unsigned long long& ticks) {
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    // Closed before the local variable named close below hides the function.
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name in parentheses may hold spaces and parentheses: fields
    // are counted from its last ')', which is followed by field 3.
    const std::string line(buf, static_cast<size_t>(n));
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    size_t pos = close + 1;
    // pos starts just behind the ')', so the first pass takes field 3. Each pass skips the blanks,
    // finds the end of its field and leaves pos there for the next.
    for (int field = 3; field <= 22; ++field) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const size_t end = line.find(' ', pos);
        if (field == 22) {
            const std::string value = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            char* stop = nullptr;
            // strtoull reports overflow through errno but does not clear it on success, so an old
            // error would otherwise look like a failure here.
            errno = 0;
            ticks = std::strtoull(value.c_str(), &stop, 10);
            return errno == 0 && stop && *stop == '\0' && !value.empty();
        }
        if (end == std::string::npos) return false;
        pos = end;
    }
    return false;
}

}  // namespace

KVO_API void GetLocalTime(SYSTEMTIME* lpSystemTime) { Now(lpSystemTime, true); }

KVO_API void GetSystemTime(SYSTEMTIME* lpSystemTime) { Now(lpSystemTime, false); }

KVO_API HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

KVO_API DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

KVO_API DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

KVO_API BOOL GetProcessTimes(HANDLE hProcess, FILETIME* lpCreationTime, FILETIME* lpExitTime, FILETIME* lpKernelTime,
                             FILETIME* lpUserTime) {
    // Just the pseudo-handle of the calling process is accepted, since both /proc/self and
    // RUSAGE_SELF describe the caller.
    if (hProcess != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpCreationTime || !lpExitTime || !lpKernelTime || !lpUserTime) return Fail(ERROR_NOACCESS, FALSE);
    unsigned long long startTicks;
    const long hz = sysconf(_SC_CLK_TCK);
    if (!StartTicksSinceBoot(startTicks) || hz <= 0) return Fail(ERROR_GEN_FAILURE, FALSE);
    // The start is measured on the boot-time clock; the wall clock now minus
    // the time elapsed since then gives the start on the wall clock.
    timespec real, boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const LONGLONG sinceBoot = static_cast<LONGLONG>(boot.tv_sec) * kTicksPerSecond + boot.tv_nsec / 100;
    // Whole seconds and remainder are converted apart, which keeps the product small and the
    // fraction exact. With hz = 100, 12345 clock ticks give 123 * 10000000 + 45 * 10000000 / 100 =
    // 1234500000, or 123.45 s.
    const LONGLONG startSinceBoot = static_cast<LONGLONG>(startTicks / static_cast<unsigned long long>(hz)) * kTicksPerSecond +
                                    static_cast<LONGLONG>(startTicks % static_cast<unsigned long long>(hz)) * kTicksPerSecond / hz;
    *lpCreationTime = FromTicks(ToTicks(real) - (sinceBoot - startSinceBoot));
    *lpExitTime = FromTicks(0);
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return Fail(KvoWin32ErrorFromErrno(errno), FALSE);
    *lpKernelTime = FromTicks(ToTicks(usage.ru_stime));
    *lpUserTime = FromTicks(ToTicks(usage.ru_utime));
    return TRUE;
}

KVO_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) {
    if (!lpFileTime || !lpLocalFileTime) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const LONGLONG t = ToTicks(*lpFileTime);
    if (t < 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The zone's offset at that instant, so that a time from before a
    // daylight-saving change reads as the clock showed it then.
    const time_t seconds = static_cast<time_t>((t - kEpochDifference) / kTicksPerSecond);
    struct tm tm;
    if (!localtime_r(&seconds, &tm)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    LONGLONG local;
    // A zone west of UTC has a negative offset, which can push a time near 1601 below zero; that
    // is refused like an overflow. One hour east adds 36000000000 ticks.
    if (__builtin_add_overflow(t, static_cast<LONGLONG>(tm.tm_gmtoff) * kTicksPerSecond, &local) || local < 0)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *lpLocalFileTime = FromTicks(local);
    return TRUE;
}

KVO_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) {
    if (!lpFileTime || !lpSystemTime) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const LONGLONG t = ToTicks(*lpFileTime);
    // Windows refuses values with the top bit set.
    if (t < 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const LONGLONG sinceEpoch = t - kEpochDifference;
    LONGLONG seconds = sinceEpoch / kTicksPerSecond;
    LONGLONG rest = sinceEpoch % kTicksPerSecond;
    // Division truncates toward zero, so times before 1970 need the remainder made positive and a
    // second borrowed. One tick before the epoch gives seconds 0 and rest -1, corrected to -1 and
    // 9999999, which reads as 23:59:59.999 on 1969-12-31.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    const time_t s = static_cast<time_t>(seconds);
    struct tm tm;
    if (!gmtime_r(&s, &tm)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    FromTm(tm, static_cast<long>(rest * 100), lpSystemTime);
    return TRUE;
}
