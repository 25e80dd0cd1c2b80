// Files: opening by kind and disposition, the Windows seek and size results,
// reads at the end, attributes, delete and move, and injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <set>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include <win/faults.h>
#include <win/kernel.h>

#include "TestSupport.h"

using kvotest::TempDir;
using kvotest::W;

namespace {

// Put into the last error or an out parameter before a call, so that a later 0 proves the call
// wrote it. Starting from 0, a call that left the value alone would pass too.
constexpr DWORD kJunk = 0xDEADBEEF;

// The caller owns the handle and gets INVALID_HANDLE_VALUE, not null, on failure. The share mode
// is FILE_SHARE_READ throughout, yet tests below hold two writing handles on one file and expect
// both opens to succeed, so they do not count on sharing to keep a second writer out.
HANDLE Open(const std::string& path, DWORD access = GENERIC_READ, DWORD disposition = OPEN_EXISTING) {
    return CreateFileW(W(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Closes the handle when the test leaves the scope.
struct Closer {
    // Set this to INVALID_HANDLE_VALUE after closing the handle by hand, otherwise the destructor
    // closes it a second time. A copy of the struct would do the same.
    HANDLE h;
    // A failed open may be put in a Closer as it is. Tests declare it after their TempDir, so the
    // handle is closed before the directory is removed.
    ~Closer() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Reads the pointer by moving it zero bytes from where it stands, which leaves it unchanged. The
// check is EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
// function that returns one.
LONGLONG Position(HANDLE h) {
    LARGE_INTEGER zero{}, now{};
    zero.QuadPart = 0;
    EXPECT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
    return now.QuadPart;
}

// The two missing paths fail with the same ENOENT from a POSIX open, yet must give different
// errors: file not found when only the last part is missing, path not found when its parent is.
// /dev/null would open at once, so that case shows the refusal rests on the kind of file and not
// on whether opening blocks.
TEST(CreateFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_TRUE(kvotest::WriteAll(dir / "file", "abc"));
    struct Case {
        const char* what;
        std::string path;
        DWORD access;
        DWORD error;  // 0: opens
    };
    // A FIFO without a writer (read) or reader (write) would block a plain open.
    const Case cases[] = {
        {"missing file", dir / "none", GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {"missing directory", dir / "none/file", GENERIC_READ, ERROR_PATH_NOT_FOUND},
        {"file as directory", dir / "file/x", GENERIC_READ, ERROR_PATH_NOT_FOUND},
        {"directory", dir / "sub", GENERIC_READ, ERROR_ACCESS_DENIED},
        {"directory for writing", dir / "sub", GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"fifo for reading", dir / "fifo", GENERIC_READ, ERROR_ACCESS_DENIED},
        {"fifo for writing", dir / "fifo", GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"fifo for both", dir / "fifo", GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"character device", "/dev/null", GENERIC_READ, ERROR_ACCESS_DENIED},
        {"regular file", dir / "file", GENERIC_READ, 0},
    };
    for (const Case& c : cases) {
        // Success has to set the last error to 0 itself, and the junk shows whether it did.
        SetLastError(kJunk);
        HANDLE h = Open(c.path, c.access);
        Closer closer{h};
        if (c.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        } else {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(GetLastError(), 0u) << c.what;
        }
    }
}

// Success and last error are checked apart because they are independent. CREATE_ALWAYS and
// OPEN_ALWAYS on the 5-byte "hello" both open and both report ERROR_ALREADY_EXISTS, but the first
// leaves 0 bytes and the second 5.
TEST(CreateFile, DispositionsCreateTruncateAndReportExistingFiles) {
    struct Case {
        DWORD disposition;
        bool existsBefore;
        bool opens;
        DWORD lastError;
        off_t sizeAfter;  // -1: no file
    };
    // CREATE_NEW on an existing file expects ERROR_FILE_EXISTS, while the errno table tested
    // further down turns EEXIST into ERROR_ALREADY_EXISTS, so the open cannot simply pass that
    // translation on. Disposition 99 must be turned down before the file is touched, hence its
    // size of 5.
    const Case cases[] = {
        {CREATE_NEW, false, true, 0, 0},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
        {CREATE_ALWAYS, false, true, 0, 0},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
        {OPEN_EXISTING, true, true, 0, 5},
        {OPEN_ALWAYS, false, true, 0, 0},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
        {TRUNCATE_EXISTING, true, true, 0, 0},
        {99, true, false, ERROR_INVALID_PARAMETER, 5},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps a file made by one disposition from being seen as
        // existing by the next.
        TempDir dir;
        const std::string path = dir / "f";
        if (c.existsBefore) {
            ASSERT_TRUE(kvotest::WriteAll(path, "hello"));
        }
        SetLastError(kJunk);
        HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, c.disposition);
        Closer closer{h};
        const std::string label = "disposition " + std::to_string(c.disposition) + (c.existsBefore ? " existing" : " new");
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << label;
        EXPECT_EQ(GetLastError(), c.lastError) << label;
        struct stat st;
        if (c.sizeAfter < 0) {
            // An open that fails for want of a file must not have made one on the way.
            EXPECT_NE(stat(path.c_str(), &st), 0) << label;
        } else {
            ASSERT_EQ(stat(path.c_str(), &st), 0) << label;
            EXPECT_EQ(st.st_size, c.sizeAfter) << label;
        }
    }
}

TEST(CreateFile, RefusesBadPathsClearly) {
    TempDir dir;
    // A high surrogate followed by the terminator has no UTF-8 form. The string is a named local
    // because the table keeps only its c_str() pointer.
    const std::u16string lone = W(dir / "bad") + u'\xD800';
    struct Case {
        const char* what;
        const WCHAR* path;
        DWORD error;
    };
    const Case cases[] = {
        {"null", nullptr, ERROR_INVALID_PARAMETER},
        {"empty", u"", ERROR_PATH_NOT_FOUND},
        {"unpaired surrogate", lone.c_str(), ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        // Write access with CREATE_ALWAYS means that a path wrongly accepted would leave a file
        // behind, which the check after the loop can then find.
        EXPECT_EQ(CreateFileW(c.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Nothing was created under a substitute name.
    EXPECT_FALSE(kvotest::Exists(dir / "bad\xEF\xBF\xBD"));
}

// The three reads of a 10-byte file give 4, then 6 of the 16 asked for, then 0. The end of the
// file is a success with a count of 0, so a reading loop has to stop on the count and not on the
// result alone.
TEST(ReadFile, ReadsWhatIsLeftAndSucceedsWithNothingAtTheEnd) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "0123456789"));
    HANDLE h = Open(dir / "f");
    Closer closer{h};
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    DWORD got = kJunk;
    ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    ASSERT_TRUE(ReadFile(h, buf, 16, &got, nullptr));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    // Reset because the count still holds 6; the last read must store the 0 itself.
    got = kJunk;
    EXPECT_TRUE(ReadFile(h, buf, 16, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

// One handle read from many threads at once: each read and its move of the
// pointer are one step, so every record is read exactly once.
TEST(ReadFile, OneHandleReadOnManyThreadsGivesEveryRecordOnce) {
    TempDir dir;
    constexpr uint32_t kRecords = 20000;
    std::string bytes(kRecords * sizeof(uint32_t), '\0');
    // Each record holds its own index, so the sorted results must be exactly 0 to 19999. A lost
    // record or one read twice shows as a gap or a repeat.
    for (uint32_t i = 0; i < kRecords; ++i) std::memcpy(bytes.data() + i * sizeof i, &i, sizeof i);
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", bytes));
    HANDLE h = Open(dir / "f");
    Closer closer{h};
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed that might hide a race in ReadFile.
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                uint32_t record = 0;
                DWORD got = 0;
                if (!ReadFile(h, &record, sizeof record, &got, nullptr) || got == 0) break;
                // A torn read is recorded as 0xFFFFFFFF, which is no valid index. It sorts to the
                // end and fails the comparison instead of being dropped.
                if (got != sizeof record) record = ~0u;
                seen[t].push_back(record);
            }
        });
    for (std::thread& t : threads) t.join();
    std::vector<uint32_t> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    // Checked first and with ASSERT, because the loop below indexes up to kRecords and would run
    // past the end of a shorter vector.
    ASSERT_EQ(all.size(), kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(all[i], i);
}

// The pointer after a write: past what was written, a gap before it read
// back as zeros; after an append, the end of the file.
TEST(WriteFile, MovesThePointerPastWhatItWroteOrToTheEndItAppendedTo) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "abc"));
    HANDLE writer = Open(dir / "f", GENERIC_READ | GENERIC_WRITE);
    Closer cw{writer};
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at{};
    // The file is 3 bytes long, so writing 2 bytes at offset 5 leaves bytes 3 and 4 as the gap and
    // the pointer at 7.
    at.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(writer, at, nullptr, FILE_BEGIN));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writer, "xy", 2, &n, nullptr));
    LARGE_INTEGER here{};
    ASSERT_TRUE(SetFilePointerEx(writer, LARGE_INTEGER{}, &here, FILE_CURRENT));
    EXPECT_EQ(here.QuadPart, 7);
    std::string text;
    ASSERT_TRUE(kvotest::ReadAll(dir / "f", text));
    // The explicit length is needed: without it the string would end at the first zero and hold
    // only "abc".
    EXPECT_EQ(text, std::string("abc\0\0xy", 7));

    // The file is now 7 bytes long and this handle's pointer is at 0. Its 3-byte write goes to 7
    // and must leave the pointer at 10, not at 3.
    HANDLE appender = Open(dir / "f", GENERIC_READ | FILE_APPEND_DATA);
    Closer ca{appender};
    ASSERT_NE(appender, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(appender, "end", 3, &n, nullptr));
    ASSERT_TRUE(SetFilePointerEx(appender, LARGE_INTEGER{}, &here, FILE_CURRENT));
    EXPECT_EQ(here.QuadPart, 10);
    // The other handle's pointer is its own.
    ASSERT_TRUE(SetFilePointerEx(writer, LARGE_INTEGER{}, &here, FILE_CURRENT));
    EXPECT_EQ(here.QuadPart, 7);
    char tail[3] = {};
    // The writer still stands at 7, where the appended text begins, so it reads what the other
    // handle wrote without seeking.
    ASSERT_TRUE(ReadFile(writer, tail, 3, &n, nullptr));
    EXPECT_EQ(std::string(tail, n), "end");
}

// The count of bytes delivered is whole when many threads read at once.
TEST(ReadFile, CountsEveryByteDeliveredAcrossThreads) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", std::string(1000, 'x')));
    constexpr int kThreads = 24, kReads = 200;
    // The counter also holds what other tests in this process have read, so only the difference is
    // compared.
    const uint64_t before = KvoFileBytesRead();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            HANDLE h = Open(dir / "f");
            Closer closer{h};
            char buf[7];
            for (int i = 0; i < kReads; ++i) {
                DWORD got = 0;
                LARGE_INTEGER zero{};
                // Back to the start before each read, so that all 7 bytes are there every time.
                // Without it the handle would reach the end of the 1000 bytes after 143 reads and
                // later ones would add nothing.
                SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
                ReadFile(h, buf, sizeof buf, &got, nullptr);
            }
        });
    for (std::thread& t : threads) t.join();
    // 24 threads times 200 reads times 7 bytes is 33600. The threads ignore the result of
    // ReadFile, so a read that failed shows up here as a lower total. The count is taken after the
    // joins, when no read is under way.
    EXPECT_EQ(KvoFileBytesRead() - before, uint64_t{kThreads} * kReads * 7);
}

TEST(WriteFile, FailsWithAccessDeniedOnAReadOnlyHandleAndWritesNothing) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "keep"));
    HANDLE h = Open(dir / "f", GENERIC_READ);
    Closer closer{h};
    DWORD written = kJunk;
    EXPECT_FALSE(WriteFile(h, "xx", 2, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The failed write must still store a count, replacing the junk with 0.
    EXPECT_EQ(written, 0u);
    // Cutting the file needs write access just as writing does; the content check below covers
    // both calls.
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::string content;
    ASSERT_TRUE(kvotest::ReadAll(dir / "f", content));
    EXPECT_EQ(content, "keep");
}

// SetFilePointer returns the low 32 bits of the new position, and its failure value 0xFFFFFFFF is
// also a possible low part. The steps share one handle and build on each other: each expected
// position depends on the move before it.
TEST(SetFilePointer, FollowsTheWindowsResultConvention) {
    TempDir dir;
    const std::string path = dir / "sparse";
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    Closer closer{h};
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Makes the file 4 GiB and 16 bytes long without writing data. It goes through the path, so
    // the handle's pointer stays at 0.
    ASSERT_EQ(truncate(path.c_str(), 0x100000010LL), 0);

    // 0xFFFFFFFF is a real position when the last error says 0.
    LONG high = 0;
    SetLastError(kJunk);
    // With a high part given, the two halves form one 64-bit distance: high 0 and low 0xFFFFFFFF
    // make 4294967295, not -1. A negative distance from the start would have failed.
    EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(Position(h), 0xFFFFFFFFLL);

    // The high part carries positions beyond 4 GiB both ways.
    high = 1;
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(Position(h), 0x100000005LL);

    // Without a high part the distance is signed and the result must fit 32 bits.
    SetLastError(0);
    // Even asking for the position fails here: 0x100000005 has no 32-bit form and there is no high
    // part to carry the rest. The pointer must stay where it was.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Position(h), 0x100000005LL);

    ASSERT_EQ(SetFilePointer(h, 100, nullptr, FILE_BEGIN), 100u);
    // Leaves the pointer at 60, the value the failing moves below start from and must keep.
    EXPECT_EQ(SetFilePointer(h, -40, nullptr, FILE_CURRENT), 60u);

    struct Bad {
        const char* what;
        LONG distance;
        DWORD method;
        DWORD error;
    };
    // From 60, a move of -61 would end at -1, the nearest position that has to be refused.
    const Bad bad[] = {
        {"before the start", -1, FILE_BEGIN, ERROR_NEGATIVE_SEEK},
        {"back past the start", -61, FILE_CURRENT, ERROR_NEGATIVE_SEEK},
        {"unknown method", 0, 7, ERROR_INVALID_PARAMETER},
    };
    for (const Bad& b : bad) {
        SetLastError(0);
        EXPECT_EQ(SetFilePointer(h, b.distance, nullptr, b.method), INVALID_SET_FILE_POINTER) << b.what;
        EXPECT_EQ(GetLastError(), b.error) << b.what;
        EXPECT_EQ(Position(h), 60) << b.what << ": a failed move leaves the position";
    }
    LARGE_INTEGER back{};
    // The end is 0x100000010, so this distance also lands at -1, now measured from FILE_END and
    // with the full 64 bits.
    back.QuadPart = -0x100000011LL;
    EXPECT_FALSE(SetFilePointerEx(h, back, nullptr, FILE_END));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(Position(h), 60);
}

TEST(GetFileSize, ReportsSizesBeyondFourGiB) {
    TempDir dir;
    const std::string path = dir / "big";
    // truncate needs an existing file, so an empty one is made first.
    ASSERT_TRUE(kvotest::WriteAll(path, ""));
    ASSERT_EQ(truncate(path.c_str(), 0x1FFFFFFFFLL), 0);
    HANDLE h = Open(path);
    Closer closer{h};
    DWORD high = kJunk;
    SetLastError(kJunk);
    // The size is 8 GiB less one byte, which splits into high 1 and low 0xFFFFFFFF. That low part
    // equals the failure value of GetFileSize, so only a last error of 0 tells the two apart.
    EXPECT_EQ(GetFileSize(h, &high), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), 0u) << "the low part 0xFFFFFFFF is a size, not a failure";
    EXPECT_EQ(high, 1u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0x1FFFFFFFFLL);
}

TEST(SetEndOfFile, CutsAtTheCurrentPosition) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "0123456789"));
    HANDLE h = Open(dir / "f", GENERIC_READ | GENERIC_WRITE);
    Closer closer{h};
    // The cut has no length argument: the pointer set here decides it, so bytes 0 to 3 stay.
    ASSERT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(FlushFileBuffers(h));
    std::string content;
    ASSERT_TRUE(kvotest::ReadAll(dir / "f", content));
    EXPECT_EQ(content, "0123");
}

TEST(Handles, StaleOrForeignHandlesFailWithInvalidHandle) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "x"));
    HANDLE h = Open(dir / "f");
    // Closed by hand and not through a Closer, because the test goes on to use the stale value.
    ASSERT_TRUE(CloseHandle(h));
    char c;
    DWORD got;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    Closer closeMutex{mutex};
    // In order: a closed handle, null, the failure value, a number that was not handed out here,
    // and a live handle of another kind. The mutex shows that being in use is not enough; the
    // handle must be a file.
    const HANDLE handles[] = {h, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345), mutex};
    for (HANDLE bad : handles) {
        SetLastError(0);
        EXPECT_FALSE(ReadFile(bad, &c, 1, &got, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The mutex was made after h was closed. Had it been given the same value, this call would
    // close the mutex and succeed.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// More threads than the table has shards, so that some make their handles
// in the same shard: every handle ever made is a distinct multiple of 4, and
// one made on one thread works on another.
TEST(Handles, ThoseMadeOnManyThreadsAreDistinctAndWorkOnAnyThread) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "abc"));
    constexpr int kThreads = 80, kEach = 50;
    std::vector<std::vector<uintptr_t>> made(kThreads);
    std::vector<HANDLE> kept(kThreads, INVALID_HANDLE_VALUE);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                HANDLE h = Open(dir / "f");
                made[t].push_back(reinterpret_cast<uintptr_t>(h));
                // Closing all but the last gives values a chance to be handed out again while
                // other threads are still opening. The test requires that none is.
                if (i + 1 < kEach) CloseHandle(h);
                else kept[t] = h;
            }
        });
    for (std::thread& t : threads) t.join();
    std::set<uintptr_t> all;
    for (const auto& values : made)
        for (uintptr_t v : values) {
            // A failed open would put INVALID_HANDLE_VALUE among the values, so it is ruled out
            // here and not left to the count alone.
            EXPECT_NE(reinterpret_cast<HANDLE>(v), INVALID_HANDLE_VALUE);
            EXPECT_EQ(v % 4, 0u);
            EXPECT_GE(v, 0x1000u);
            all.insert(v);
        }
    // 80 threads with 50 handles each make 4000 values. The set drops repeats, so one reused value
    // makes it smaller.
    EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
    for (HANDLE h : kept) {
        char buf[4] = {};
        DWORD got = 0;
        // These handles were made on threads that have already ended, so they must not depend on
        // their maker being alive.
        EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
        EXPECT_EQ(std::string(buf, got), "abc");
        EXPECT_TRUE(CloseHandle(h));
        // The first close has to retire the value at once; the second must find nothing to close.
        EXPECT_FALSE(CloseHandle(h));
    }
}

TEST(FileAttributes, ReadOnlyProtectsFromDeletionUntilCleared) {
    TempDir dir;
    const std::string path = dir / "f";
    ASSERT_TRUE(kvotest::WriteAll(path, "x"));
    const std::u16string wpath = W(path);
    EXPECT_EQ(GetFileAttributesW(W(dir.path()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(wpath.c_str()), FILE_ATTRIBUTE_NORMAL);

    ASSERT_TRUE(SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(wpath.c_str()), FILE_ATTRIBUTE_READONLY);
    // On POSIX, removing a file depends on the permissions of its directory, not its own, so the
    // refusal has to come from DeleteFileW looking at the attribute.
    EXPECT_FALSE(DeleteFileW(wpath.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(kvotest::Exists(path));

    ASSERT_TRUE(SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(wpath.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(wpath.c_str()));
    EXPECT_FALSE(kvotest::Exists(path));

    SetLastError(0);
    // Asking for the attributes of a missing file gives INVALID_FILE_ATTRIBUTES, which must be
    // compared before any single attribute bit is tested.
    EXPECT_EQ(GetFileAttributesW(wpath.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(wpath.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(W(dir.path()).c_str())) << "a directory is not deleted as a file";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(MoveFile, NeverReplacesAnExistingTarget) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "a", "first"));
    ASSERT_TRUE(kvotest::WriteAll(dir / "b", "second"));
    // A plain POSIX rename would replace "b" without an error. Both files are read back to show
    // that neither was changed.
    EXPECT_FALSE(MoveFileW(W(dir / "a").c_str(), W(dir / "b").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::string a, b;
    ASSERT_TRUE(kvotest::ReadAll(dir / "a", a));
    ASSERT_TRUE(kvotest::ReadAll(dir / "b", b));
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "second");

    EXPECT_TRUE(MoveFileW(W(dir / "a").c_str(), W(dir / "c").c_str()));
    EXPECT_FALSE(kvotest::Exists(dir / "a"));
    ASSERT_TRUE(kvotest::ReadAll(dir / "c", a));
    EXPECT_EQ(a, "first");

    EXPECT_FALSE(MoveFileW(W(dir / "missing").c_str(), W(dir / "d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The source exists and only the target's directory is missing, so the error is path not
    // found, unlike the missing source just above. POSIX rename reports ENOENT for both.
    EXPECT_FALSE(MoveFileW(W(dir / "c").c_str(), W(dir / "no/d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(AppendAccess, EveryWriteLandsAtTheEndAsItIsThen) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "f", "start\n"));
    HANDLE appender = Open(dir / "f", GENERIC_READ | FILE_APPEND_DATA);
    Closer ca{appender};
    ASSERT_NE(appender, INVALID_HANDLE_VALUE);
    HANDLE other = Open(dir / "f", GENERIC_WRITE);
    Closer co{other};
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    // Places the second handle at 6, after "start" and its newline, so that its write extends the
    // file to 12 bytes behind the appender's back.
    ASSERT_TRUE(SetFilePointerEx(other, LARGE_INTEGER{}, nullptr, FILE_END));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(other, "other\n", 6, &n, nullptr));
    // The appender's position is the start; its write still goes after the other's.
    ASSERT_TRUE(SetFilePointerEx(appender, LARGE_INTEGER{}, &end, FILE_BEGIN));
    // Must land at 12, the end at this moment. Using the pointer would overwrite "start", and
    // using the end as it was at opening would overwrite "other".
    ASSERT_TRUE(WriteFile(appender, "appended\n", 9, &n, nullptr));
    EXPECT_EQ(n, 9u);
    std::string text;
    ASSERT_TRUE(kvotest::ReadAll(dir / "f", text));
    EXPECT_EQ(text, "start\nother\nappended\n");
    // It reads where it is told, and cannot cut the file.
    char first[5] = {};
    ASSERT_TRUE(SetFilePointerEx(appender, LARGE_INTEGER{}, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(appender, first, 5, &n, nullptr));
    EXPECT_EQ(std::string(first, 5), "start");
    // Append access lets the handle add bytes but not remove any, so cutting needs more than the
    // right to append.
    EXPECT_FALSE(SetEndOfFile(appender));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Takes an exclusive lock on the whole file, says so through a file and waits to be killed.
int FileLockHolder() {
    // Needs KVO_TEST_FILE and KVO_TEST_LOG in the environment, which the spawning test passes
    // through SpawnRole. The handle is not closed here, so the lock lasts as long as the process.
    HANDLE h = CreateFileW(W(getenv("KVO_TEST_FILE")).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    // The zeroed OVERLAPPED starts the range at offset 0 and the two all-ones halves give the
    // longest length, so it covers the file however it grows. Without LOCKFILE_FAIL_IMMEDIATELY
    // the call waits for the lock.
    if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole)) return 40;
    // Written only once the lock is held, so the parent that sees this file knows the lock is in
    // place. The exit codes 40 and 41 tell which step failed.
    if (!kvotest::WriteAll(getenv("KVO_TEST_LOG"), "held")) return 41;
    // pause returns after a handled signal, so the loop keeps the process and its lock alive until
    // it is killed.
    for (;;) pause();
}
// Built before main runs: in a child asked for this role the constructor runs the function and
// exits, in any other process it does nothing. The name must match the one given to SpawnRole, or
// the child goes on to the tests.
const kvotest::Role kFileLockHolder("file-lock-holder", FileLockHolder);

TEST(LockFileEx, ExcludesOtherHandlesAndProcessesAndDiesWithItsHolder) {
    TempDir dir;
    const std::string file = dir / "shared";
    constexpr DWORD kAll = 0xFFFFFFFFu;
    HANDLE a = Open(file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    HANDLE b = Open(file, GENERIC_READ | FILE_APPEND_DATA);
    Closer ca{a}, cb{b};
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    OVERLAPPED at0{}, at10{};
    // The byte at offset 10 lies past the end of the file just created empty. A range may be
    // locked there, and it still clashes with a lock on the whole file.
    at10.Offset = 10;
    ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, kAll, kAll, &at0));
    SetLastError(0);
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at10)) << "another handle of this process";
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    ASSERT_TRUE(UnlockFileEx(a, 0, kAll, kAll, &at0));
    // The same request that was refused above now succeeds, so the refusal came from the lock and
    // not from this handle's append-only access.
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at10));
    EXPECT_TRUE(UnlockFileEx(b, 0, 1, 0, &at10));
    // Shared locks go together; a shared one keeps the exclusive one out.
    EXPECT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at0));
    HANDLE reader = Open(file, GENERIC_READ);
    Closer cr{reader};
    EXPECT_TRUE(LockFileEx(reader, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at0));
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at0));
    SetLastError(0);
    // Asked without LOCKFILE_FAIL_IMMEDIATELY while the other handle holds a shared lock, so the
    // access must be checked before any waiting; otherwise the test would hang here.
    EXPECT_FALSE(LockFileEx(reader, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at0)) << "an exclusive lock needs write access";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Closing another handle of the file keeps this handle's lock.
    CloseHandle(reader);
    // Already closed by hand, so the Closer must leave it alone.
    cr.h = INVALID_HANDLE_VALUE;
    // Classic POSIX record locks fail this check: closing any descriptor of a file drops all the
    // locks the process has on it.
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at0));
    EXPECT_TRUE(UnlockFileEx(a, 0, 1, 0, &at0));
    EXPECT_FALSE(LockFileEx(a, 0, 0, 0, 0, &at0)) << "an empty range";
    EXPECT_FALSE(LockFileEx(a, 0, 0, 1, 0, nullptr)) << "no offset";

    // By now this process holds no lock on the file, so the child's waiting request is granted
    // without delay. A lock left over here would keep the child from writing "held".
    const pid_t holder = kvotest::SpawnRole("file-lock-holder", {{"KVO_TEST_FILE", file}, {"KVO_TEST_LOG", dir / "held"}});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(kvotest::WaitForFile(dir / "held"));
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kAll, kAll, &at0)) << "held by another process";
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    // Reaps the child, so that it is known to be dead before the lock is tried again. The status
    // is of no interest, since the kill decides it.
    kvotest::WaitExit(holder);
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK, 0, kAll, kAll, &at0)) << "the holder's death frees the file";
}

TEST(GetFileInformationByHandle, TellsOneFileFromAnotherWhateverItsName) {
    TempDir dir;
    ASSERT_TRUE(kvotest::WriteAll(dir / "one", "12345"));
    ASSERT_TRUE(kvotest::WriteAll(dir / "two", ""));
    HANDLE one = Open(dir / "one");
    Closer c1{one};
    // Renamed while its handle is open. That handle and one opened under the new name must then
    // describe the same file.
    ASSERT_TRUE(MoveFileW(W(dir / "one").c_str(), W(dir / "moved").c_str()));
    HANDLE moved = Open(dir / "moved"), two = Open(dir / "two");
    Closer c2{moved}, c3{two};
    BY_HANDLE_FILE_INFORMATION a{}, b{}, c{};
    ASSERT_TRUE(GetFileInformationByHandle(one, &a));
    ASSERT_TRUE(GetFileInformationByHandle(moved, &b));
    ASSERT_TRUE(GetFileInformationByHandle(two, &c));
    // Identity is the volume together with both halves of the file index; the index alone may
    // repeat on another volume. All three files stay open during the comparison, so no index can
    // be freed and given to another file.
    auto same = [](const BY_HANDLE_FILE_INFORMATION& x, const BY_HANDLE_FILE_INFORMATION& y) {
        return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
    };
    EXPECT_TRUE(same(a, b));
    EXPECT_FALSE(same(a, c));
    EXPECT_EQ(a.nFileSizeLow, 5u);
    EXPECT_EQ(a.nNumberOfLinks, 1u);
    EXPECT_FALSE(GetFileInformationByHandle(one, nullptr));
    EXPECT_FALSE(GetFileInformationByHandle(reinterpret_cast<HANDLE>(0x4444), &a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CreateDirectory, ReportsExistingAndMissingParents) {
    TempDir dir;
    EXPECT_TRUE(CreateDirectoryW(W(dir / "d").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(W(dir / "d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last part of a path is created, so a missing parent "x" is an error and is not made
    // on the way.
    EXPECT_FALSE(CreateDirectoryW(W(dir / "x/y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = kJunk;
    // A new thread starts at 0 and not with its maker's value, and what it sets must not reach
    // this thread. Joining first makes the read of "other" well defined.
    std::thread([&] {
        other = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, TranslatesErrno) {
    // Several errno values share one result, so the translation cannot be turned back. The last
    // entry is no known errno and checks the fallback.
    const std::pair<int, DWORD> cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_FULL},
        {EFBIG, ERROR_FILE_TOO_LARGE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EBADF, ERROR_INVALID_HANDLE},
        {EIO, ERROR_READ_FAULT},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {EROFS, ERROR_WRITE_PROTECT},
        {EXDEV, ERROR_NOT_SAME_DEVICE},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {ESPIPE, ERROR_SEEK},
        {EPIPE, ERROR_BROKEN_PIPE},
        {12345, ERROR_GEN_FAILURE},
    };
    for (const auto& [err, expected] : cases) EXPECT_EQ(KvoWin32ErrorFromErrno(err), expected) << "errno " << err;
}

// Holds an open handle on a 10-byte file. It is opened before a test arms a fault, so the counts
// given to KvoFaultArm begin with the calls in the test body.
class FileFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kvotest::WriteAll(dir_ / "f", "0123456789"));
        h_ = Open(dir_ / "f");
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // Disarmed before the handle is closed, so that a fault that did not fire cannot carry
        // over into the next test. The handle is closed before dir_ is removed with the fixture.
        KvoFaultDisarm();
        CloseHandle(h_);
    }
    TempDir dir_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(FileFaults, OpenFailsOnceAsOnAShortageOfHandles) {
    // The second argument says which matching call fails, counted from here: 1 is the very next
    // open.
    KvoFaultArm(KVO_FAULT_FILE_OPEN, 1);
    EXPECT_EQ(Open(dir_ / "f"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_TRUE(KvoFaultFired());
    HANDLE again = Open(dir_ / "f");
    Closer closer{again};
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "only the armed call fails";
}

TEST_F(FileFaults, ReadFailsWithNothingReadAndThePositionKept) {
    char buf[4];
    DWORD got = kJunk;
    KvoFaultArm(KVO_FAULT_FILE_READ, 1);
    EXPECT_FALSE(ReadFile(h_, buf, 4, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Position(h_), 0);
    // Repeats the failed read without a seek. Getting "0123" shows that the failure used up no
    // bytes.
    EXPECT_TRUE(ReadFile(h_, buf, 4, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "0123");
}

TEST_F(FileFaults, SeekFailsWithANonZeroLastError) {
    // Armed for the second seek, so the move to 3 succeeds and gives the failing move to 5 a
    // position to leave alone.
    KvoFaultArm(KVO_FAULT_FILE_SEEK, 2);
    EXPECT_EQ(SetFilePointer(h_, 3, nullptr, FILE_BEGIN), 3u);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(h_, 5, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // The returned value could also be a real position, so a caller relies on a last error other
    // than 0 to recognise the failure.
    EXPECT_NE(GetLastError(), 0u);
    KvoFaultArm(KVO_FAULT_FILE_SEEK, 1);
    LARGE_INTEGER to{};
    to.QuadPart = 7;
    EXPECT_FALSE(SetFilePointerEx(h_, to, nullptr, FILE_BEGIN));
    EXPECT_NE(GetLastError(), 0u);
    // Position itself seeks, which works because the armed fault was spent on the call above.
    // Neither 5 nor 7 was reached.
    EXPECT_EQ(Position(h_), 3);
}

}  // namespace
