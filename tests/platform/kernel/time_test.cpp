// Clock, process times, FILETIME conversions, ids and the thread locale.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <locale.h>
#include <thread>
#include <unistd.h>
#include <win/kernel.h>

#include "TestSupport.h"

namespace {

// Checks the clock, process-time, id and locale calls of win/kernel.h against what the C library
// and the kernel of the host report. Instants are handled as signed counts of 100 ns units: Ft and
// Ticks turn such a count into a FILETIME and back, and NowTicks reads the host clock on the same
// scale. One test runs ReportCreationTime in a child process, started by role name, and reads its
// answer from a log file. The time zone and the thread locale are shared state, so the tests that
// change them put them back at the end.
constexpr LONGLONG kEpoch = 116444736000000000LL;  // 1970-01-01 in FILETIME units

FILETIME Ft(LONGLONG t) {
    // Going through an unsigned type keeps the shift from copying the sign bit. kEpoch,
    // 0x019DB1DED53E8000, splits into low 0xD53E8000 and high 0x019DB1DE.
    return FILETIME{static_cast<DWORD>(static_cast<ULONGLONG>(t)), static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32)};
}

LONGLONG Ticks(const FILETIME& ft) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

LONGLONG NowTicks() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // One second is 10,000,000 units and one unit is 100 ns, so any remainder below 100 ns is
    // dropped.
    return kEpoch + ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
}

// Writes its own creation time (FILETIME units) to the file named by KVO_TEST_LOG.
int ReportCreationTime() {
    FILETIME c, e, k, u;
    // The exit code tells the parent which step failed: 1 for the query, 2 for the log file.
    if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u)) return 1;
    return kvotest::WriteAll(getenv("KVO_TEST_LOG"), std::to_string(Ticks(c))) ? 0 : 2;
}
// SpawnRole finds the function by this string, so it must match the one in
// GivesTheStartOfTheProcess.
const kvotest::Role kReportCreationTime("time-report-creation", ReportCreationTime);

TEST(FileTimeToSystemTime, SplitsKnownInstants) {
    struct Case {
        LONGLONG ticks;
        SYSTEMTIME expected;
    };
    // SYSTEMTIME puts the weekday, counted from Sunday as 0, before the day of the month. The
    // third case adds 9999 units, one short of a millisecond, and still expects 123 ms, so the
    // rest is cut off and not rounded. The last case is the leap day of a century year.
    const Case cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {kEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {kEpoch + 1304432525123LL * 10000 + 9999, {2011, 5, 2, 3, 14, 22, 5, 123}},
        {kEpoch + 951782400LL * 10000000, {2000, 2, 2, 29, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SYSTEMTIME st{};
        const FILETIME ft = Ft(c.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        EXPECT_EQ(st.wYear, c.expected.wYear) << c.ticks;
        EXPECT_EQ(st.wMonth, c.expected.wMonth) << c.ticks;
        EXPECT_EQ(st.wDayOfWeek, c.expected.wDayOfWeek) << c.ticks;
        EXPECT_EQ(st.wDay, c.expected.wDay) << c.ticks;
        EXPECT_EQ(st.wHour, c.expected.wHour) << c.ticks;
        EXPECT_EQ(st.wMinute, c.expected.wMinute) << c.ticks;
        EXPECT_EQ(st.wSecond, c.expected.wSecond) << c.ticks;
        EXPECT_EQ(st.wMilliseconds, c.expected.wMilliseconds) << c.ticks;
    }
    // With the top bit set the count is negative as a signed number, and the conversion must
    // refuse it.
    const FILETIME topBit = Ft(static_cast<LONGLONG>(0x8000000000000000ULL));
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&topBit, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileTimeToLocalFileTime, AddsTheZoneOffsetOfThatInstant) {
    struct Case {
        const char* zone;
        LONGLONG instant;
        LONGLONG offsetSeconds;
    };
    const LONGLONG winter = kEpoch + 1294000000LL * 10000000;  // January 2011
    const LONGLONG summer = kEpoch + 1309000000LL * 10000000;  // June 2011
    // In a POSIX zone string the sign counts westwards, so JST-9 is nine hours ahead of UTC, or
    // 32400 s. The two CET rows differ only in the instant: an offset taken from today's date
    // would fail one of them.
    const Case cases[] = {
        {"UTC0", winter, 0},
        {"JST-9", winter, 9 * 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200},
    };
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv; old then only
    // tells whether TZ was set.
    const std::string saved = old ? old : "";
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library read the changed TZ again.
        tzset();
        FILETIME local;
        const FILETIME utc = Ft(c.instant);
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local)) << c.zone;
        EXPECT_EQ(Ticks(local) - c.instant, c.offsetSeconds * 10000000) << c.zone;
    }
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(GetLocalTime, AgreesWithTheCLibrary) {
    SYSTEMTIME local, utc;
    const time_t before = time(nullptr);
    GetLocalTime(&local);
    GetSystemTime(&utc);
    const time_t after = time(nullptr);
    struct tm tm = {};
    tm.tm_year = local.wYear - 1900;
    tm.tm_mon = local.wMonth - 1;
    tm.tm_mday = local.wDay;
    tm.tm_hour = local.wHour;
    tm.tm_min = local.wMinute;
    tm.tm_sec = local.wSecond;
    // A negative value lets mktime work out for itself whether summer time applies.
    tm.tm_isdst = -1;
    const time_t fromLocal = mktime(&tm);
    EXPECT_GE(fromLocal, before - 1);
    EXPECT_LE(fromLocal, after);
    struct tm u = {};
    u.tm_year = utc.wYear - 1900;
    u.tm_mon = utc.wMonth - 1;
    u.tm_mday = utc.wDay;
    u.tm_hour = utc.wHour;
    u.tm_min = utc.wMinute;
    u.tm_sec = utc.wSecond;
    const time_t fromUtc = timegm(&u);
    EXPECT_GE(fromUtc, before - 1);
    EXPECT_LE(fromUtc, after);
    EXPECT_LT(local.wMilliseconds, 1000);
    EXPECT_LT(local.wDayOfWeek, 7);
}

TEST(GetProcessTimes, GivesTheStartOfTheProcess) {
    kvotest::TempDir dir;
    // The start is known to the kernel in clock ticks (10 ms), hence the margin.
    const LONGLONG margin = 200000;
    // The child is started after this reading and has ended before the next, so its start must lie
    // between the two.
    const LONGLONG before = NowTicks();
    const pid_t child = kvotest::SpawnRole("time-report-creation", {{"KVO_TEST_LOG", dir / "t"}});
    ASSERT_EQ(kvotest::WaitExit(child), 0);
    const LONGLONG after = NowTicks();
    std::string text;
    ASSERT_TRUE(kvotest::ReadAll(dir / "t", text));
    const LONGLONG created = std::stoll(text);
    EXPECT_GE(created, before - margin);
    EXPECT_LE(created, after + margin);

    FILETIME c1, c2, e, k, u;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &c1, &e, &k, &u));
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &c2, &e, &k, &u));
    // Allows 10000 units, or 1 ms, between two answers.
    EXPECT_LE(std::llabs(Ticks(c1) - Ticks(c2)), 10000) << "the start does not move";
    EXPECT_LE(Ticks(c1), NowTicks());
    EXPECT_EQ(Ticks(e), 0);
    EXPECT_GT(Ticks(k) + Ticks(u), 0) << "this process has run";

    EXPECT_FALSE(GetProcessTimes(reinterpret_cast<HANDLE>(0x1234), &c1, &e, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Ids, AreTheProcessAndThreadIds) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "the pseudo-handle closes as a no-op";
}

TEST(ThreadLocale, IsKeptPerThreadAndRoundTrips) {
    EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);
    const LCID known[] = {0x0409, 0x0411, 0x0407, LOCALE_USER_DEFAULT};
    for (const LCID id : known) {
        ASSERT_TRUE(SetThreadLocale(id)) << std::hex << id;
        EXPECT_EQ(GetThreadLocale(), id) << std::hex << id;
        if (id != LOCALE_USER_DEFAULT) {
            EXPECT_NE(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE) << std::hex << id;
        }
    }
    // Zero is not the expected value, so a pass means the thread really wrote its answer. The main
    // thread holds LOCALE_USER_DEFAULT by now, so the new thread did not inherit it.
    LCID other = 0;
    std::thread([&] { other = GetThreadLocale(); }).join();
    EXPECT_EQ(other, LOCALE_SYSTEM_DEFAULT);

    ASSERT_TRUE(SetThreadLocale(0x0411));
    EXPECT_FALSE(SetThreadLocale(0x1234));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetThreadLocale(), 0x0411u) << "a refused locale changes nothing";

    // Later tests may run on this thread, and this one itself began by expecting the default.
    ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
}

}  // namespace
