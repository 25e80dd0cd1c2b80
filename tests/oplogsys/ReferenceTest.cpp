/*
 * Exercises reference counting, the in-process critical section and the named mutex. The counting
 * tests watch an object report its own destruction through an atomic that outlives it. The mutex
 * tests probe the same name from a second thread, because the owning thread could take it again at
 * once. The last test goes further and lets two helper processes write to one journal, whose line
 * order then shows whether their sections overlapped.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "oplogsys/Reference.h"
#include "support/TestFiles.h"

using opLogSys::Common::CCriticalSection;
using opLogSys::Common::CMutex;
using opLogSys::Common::CReference;
using namespace oplogsys_test;

namespace {

struct ICounted : opLogSys::IReference {};

class CCounted : public CReference<ICounted> {
public:
    // The tally lives outside the object, so a test can still read it once the object is gone.
    explicit CCounted(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    ~CCounted() override { ++*m_destroyed; }

private:
    std::atomic<int>* m_destroyed;
};

std::u16string UniqueName(const char* what) {
    // The process id keeps test runs going on at the same time from sharing a mutex; process 12
    // gets "oplogsys-test-idle-12" for "idle".
    return U16(std::string("oplogsys-test-") + what + "-" + std::to_string(getpid()));
}

// Whether another thread, with its own handle, can take the named mutex right now.
bool FreeForAnotherThread(const std::u16string& name) {
    bool acquired = false;
    std::thread([&] {
        HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
        // A failed assertion leaves only the lambda, so the function then reports false.
        ASSERT_NE(h, nullptr);
        const DWORD wait = WaitForSingleObject(h, 0);
        // An abandoned wait also grants ownership, so it counts as acquired and needs the release
        // below.
        acquired = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (acquired) ReleaseMutex(h);
        CloseHandle(h);
    }).join();
    return acquired;
}

}  // namespace

TEST(LogReferenceTest, ReleaseReturnsTheCountAfterTheDecrementAndDestroysAtZero) {
    std::atomic<int> destroyed{0};
    auto* object = new CCounted(&destroyed);
    // A new object already carries one reference, hence 2 and not 1.
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->AddRef(), 3);
    EXPECT_EQ(object->Release(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(LogReferenceTest, CountsFromManyThreadsBalance) {
    std::atomic<int> destroyed{0};
    auto* object = new CCounted(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 10000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    // The creation reference is still held after 80000 balanced pairs, so a lost decrement or an
    // early destruction shows here.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(LogReferenceTest, CriticalSectionIsRecursiveAndReportsOneAndZero) {
    CCriticalSection section;
    EXPECT_EQ(section.Lock(), 1);
    // The result is 1 again, not 2: it doesn't tell the depth.
    EXPECT_EQ(section.Lock(), 1);
    EXPECT_EQ(section.Unlock(), 0);
    EXPECT_EQ(section.Unlock(), 0);
}

TEST(LogReferenceTest, CriticalSectionExcludesOtherThreads) {
    CCriticalSection section;
    int inside = 0;
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                section.Lock();
                // Both counters are plain ints and rely on the section alone; a second thread
                // inside would make the increment give 2.
                if (++inside != 1) ++overlaps;
                --inside;
                section.Unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
}

TEST(LogReferenceTest, NestedMutexLocksHoldUntilTheOutermostUnlock) {
    const std::u16string name = UniqueName("nested");
    CMutex mutex(name);
    EXPECT_EQ(mutex.Lock(), 1);
    EXPECT_TRUE(mutex.IsHeld());
    EXPECT_EQ(mutex.Lock(), 1);
    EXPECT_FALSE(FreeForAnotherThread(name));
    // The inner unlock returns 0 although the mutex stays held, so 0 doesn't mean free.
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_TRUE(mutex.IsHeld());
    EXPECT_FALSE(FreeForAnotherThread(name));
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_FALSE(mutex.IsHeld());
    EXPECT_TRUE(FreeForAnotherThread(name));
}

TEST(LogReferenceTest, UnlockOfAnIdleMutexReturnsMinusOne) {
    CMutex mutex(UniqueName("idle"));
    EXPECT_EQ(mutex.Unlock(), -1);
    EXPECT_EQ(mutex.Depth(), 0);
    EXPECT_EQ(mutex.Lock(), 1);
    EXPECT_EQ(mutex.Unlock(), 0);
    EXPECT_EQ(mutex.Unlock(), -1);
}

// A name the platform refuses (longer than object names may be) gives no
// exclusion, yet the nesting unwinds so that a later Lock tries again.
TEST(LogReferenceTest, AFailedCreationStillUnwindsTheNesting) {
    CMutex mutex(std::u16string(40000, u'n'));
    EXPECT_EQ(mutex.Lock(), 1);
    ASSERT_FALSE(mutex.IsHeld()) << "the platform accepted a 40000-character name";
    EXPECT_EQ(mutex.Lock(), 1);
    // Each unlock reports -1 yet still takes one level off, from 2 to 1 to 0.
    EXPECT_EQ(mutex.Unlock(), -1);
    EXPECT_EQ(mutex.Unlock(), -1);
    EXPECT_EQ(mutex.Depth(), 0);
}

TEST(LogReferenceTest, TwoProcessesRunTheirSectionsOneAfterTheOther) {
    kvo::test::TempDir dir;
    const auto journal = dir.path() / "journal.txt";
    const std::string name = U8(UniqueName("sections"));
    int start[2];
    // Close-on-exec keeps stray copies of the pipe out of executed children.
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) children.push_back(StartHelper({"mutex-section", name, journal.string(), "300"}, start[0]));
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) ASSERT_EQ(WaitExit(child), 0);

    std::istringstream in(ReadText(journal));
    std::string begin, end;
    int sections = 0;
    while (std::getline(in, begin)) {
        ASSERT_TRUE(std::getline(in, end)) << "a section without its end";
        ASSERT_EQ(begin[0], 'B') << "section " << sections;
        // A section is two lines with the same tail: "B7" must be followed directly by "E7".
        ASSERT_EQ(end, "E" + begin.substr(1)) << "another process wrote inside section " << sections;
        ++sections;
    }
    // Two helpers with 300 sections each.
    EXPECT_EQ(sections, 600);
}
