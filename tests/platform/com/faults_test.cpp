/*
 * Arms a fault at a chosen call number, makes allocations through the COM allocators, and checks
 * which call fails and what the fault counters report afterwards. The armed site, the call count
 * and the thread of the last fault are one state shared by all threads, so a fault left armed
 * would strike allocations in a later test. Arming resets the count and the recorded thread, and
 * calls are numbered from 1. Arrays and strings a test needs as input are therefore built before
 * the fault is armed, or they would use up the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <win/comutil.h>
#include <win/faults.h>
#include <win/kernel.h>

namespace {

// Scope guard that disarms on every way out of a test body, so a fault that is still armed when
// the scope ends cannot reach the next test.
struct Disarm {
    ~Disarm() { KvoFaultDisarm(); }
};

struct AllocSite {
    const char* name;
    // The free runs before the null check, so the armed pass hands null to the matching free
    // function, which has to accept it. The pointer is only compared after that, not read.
    std::function<bool()> succeeds;  // makes the call, frees what it got
};

// Every allocation site fails when it is the armed call, and only then.
TEST(Faults, EachAllocSiteFailsWhenArmed) {
    Disarm guard;
    // Made while nothing is armed; otherwise its own allocation would be the call that fails and
    // SafeArrayCopy would have no input.
    SAFEARRAY* source = SafeArrayCreateVector(VT_I4, 0, 1);
    const AllocSite sites[] = {
        {"CoTaskMemAlloc", [] { void* p = CoTaskMemAlloc(8); CoTaskMemFree(p); return p != nullptr; }},
        {"CoTaskMemRealloc", [] { void* p = CoTaskMemRealloc(nullptr, 8); CoTaskMemFree(p); return p != nullptr; }},
        {"SysAllocString", [] { BSTR b = SysAllocString(u"x"); SysFreeString(b); return b != nullptr; }},
        {"SysAllocStringLen", [] { BSTR b = SysAllocStringLen(u"x", 1); SysFreeString(b); return b != nullptr; }},
        {"SysAllocStringByteLen", [] { BSTR b = SysAllocStringByteLen("x", 1); SysFreeString(b); return b != nullptr; }},
        {"SafeArrayCreateVector", [] { SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 1); SafeArrayDestroy(a); return a != nullptr; }},
        {"SafeArrayCreate", [] {
             SAFEARRAYBOUND b{2, 0};
             SAFEARRAY* a = SafeArrayCreate(VT_UI1, 1, &b);
             SafeArrayDestroy(a);
             return a != nullptr;
         }},
        {"SafeArrayCopy", [source] {
             SAFEARRAY* c = nullptr;
             const HRESULT hr = SafeArrayCopy(source, &c);
             SafeArrayDestroy(c);
             return hr == S_OK && c != nullptr;
         }},
    };
    for (const AllocSite& site : sites) {
        // With a count of 1 the first allocation inside the call fails, so a site that allocates
        // several times fails at its first step.
        KvoFaultArm(KVO_FAULT_ALLOC, 1);
        EXPECT_FALSE(site.succeeds()) << site.name;
        // Tells an injected failure from a call that returned null for some other reason.
        EXPECT_TRUE(KvoFaultFired()) << site.name;
        KvoFaultDisarm();
        // The same call has to work once disarmed, which shows that the armed failure left nothing
        // broken behind.
        EXPECT_TRUE(site.succeeds()) << site.name;
    }
    SafeArrayDestroy(source);
}

TEST(Faults, ExactlyTheNthArmedCallFails) {
    Disarm guard;
    // For nth 2 the eight results must be false, true, false and so on: index 1 is call 2, and i +
    // 1 == nth holds there alone.
    for (uint64_t nth : {1u, 2u, 5u}) {
        KvoFaultArm(KVO_FAULT_ALLOC, nth);
        std::vector<bool> failed;
        for (int i = 0; i < 8; ++i) {
            void* p = CoTaskMemAlloc(4);
            failed.push_back(p == nullptr);
            CoTaskMemFree(p);
        }
        for (uint64_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i], i + 1 == nth) << "nth " << nth << " call " << i + 1;
        // Counting goes on after the fault has fired, so all eight calls are counted even when the
        // first one failed.
        EXPECT_EQ(KvoFaultCallCount(), 8u);
        EXPECT_TRUE(KvoFaultFired());
    }
}

TEST(Faults, OtherSitesAreNotCountedOrFailed) {
    Disarm guard;
    // The fault waits for a file read, so the allocation below must neither fail nor move the
    // count from 0 to 1.
    KvoFaultArm(KVO_FAULT_FILE_READ, 1);
    void* p = CoTaskMemAlloc(4);
    EXPECT_NE(p, nullptr);
    CoTaskMemFree(p);
    EXPECT_EQ(KvoFaultCallCount(), 0u);
    EXPECT_FALSE(KvoFaultFired());
}

TEST(Faults, ZeroAndDisarmStopFailures) {
    Disarm guard;
    // Calls are counted from 1, so a count of 0 matches no call and the fault cannot fire.
    KvoFaultArm(KVO_FAULT_ALLOC, 0);
    BSTR b = SysAllocString(u"a");
    EXPECT_NE(b, nullptr);
    SysFreeString(b);
    EXPECT_FALSE(KvoFaultFired());

    // The loop runs to three allocations, past the second one that would have failed had the
    // disarm not taken effect.
    KvoFaultArm(KVO_FAULT_ALLOC, 2);
    KvoFaultDisarm();
    for (int i = 0; i < 3; ++i) {
        BSTR c = SysAllocString(u"a");
        EXPECT_NE(c, nullptr);
        SysFreeString(c);
    }
    EXPECT_FALSE(KvoFaultFired());
}

TEST(Faults, RearmingRestartsTheCount) {
    Disarm guard;
    KvoFaultArm(KVO_FAULT_ALLOC, 3);
    CoTaskMemFree(CoTaskMemAlloc(1));
    CoTaskMemFree(CoTaskMemAlloc(1));
    // Two of the three calls are used up by now. If arming kept the old count, the next allocation
    // would be call 3; with a restart it is call 1 and succeeds, and the one after it is call 2
    // and fails.
    KvoFaultArm(KVO_FAULT_ALLOC, 2);
    EXPECT_EQ(KvoFaultCallCount(), 0u);
    void* first = CoTaskMemAlloc(1);
    void* second = CoTaskMemAlloc(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    CoTaskMemFree(first);
}

TEST(Faults, OneFailureAmongConcurrentCallers) {
    Disarm guard;
    // Four threads make 250 calls each, 1000 in all, so call 500 is reached in any interleaving.
    // Which thread gets it is left to chance, so only the totals are checked.
    KvoFaultArm(KVO_FAULT_ALLOC, 500);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                void* p = CoTaskMemAlloc(16);
                if (!p) ++failures;
                CoTaskMemFree(p);
            }
        });
    }
    // The totals are final only after every thread has been joined.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(KvoFaultCallCount(), 1000u);
}

// A failed allocation inside a copy must leave no half-built copy behind.
TEST(Faults, NamesTheThreadTheFaultFiredOn) {
    // Call 1 is made on this thread and succeeds, which leaves call 2, the failing one, to the
    // worker.
    KvoFaultArm(KVO_FAULT_ALLOC, 2);
    EXPECT_EQ(KvoFaultFiredThreadId(), 0u) << "nothing fired yet";
    void* first = CoTaskMemAlloc(8);
    EXPECT_NE(first, nullptr);
    DWORD worker = 0;
    // Starts non-null so that a null afterwards can only come from the worker's allocation.
    void* second = reinterpret_cast<void*>(1);
    // Joined at once, so both variables are written before the checks below read them.
    std::thread([&] {
        worker = GetCurrentThreadId();
        second = CoTaskMemAlloc(8);
    }).join();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(KvoFaultFiredThreadId(), worker);
    EXPECT_NE(KvoFaultFiredThreadId(), GetCurrentThreadId());
    KvoFaultArm(KVO_FAULT_ALLOC, 1);
    EXPECT_EQ(KvoFaultFiredThreadId(), 0u) << "rearming forgets the last fault";
    // The failure now happens on the test's own thread, so the recorded id must change from the
    // worker's to this one.
    EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
    EXPECT_EQ(KvoFaultFiredThreadId(), GetCurrentThreadId());
    KvoFaultDisarm();
    CoTaskMemFree(first);
}

TEST(Faults, FailedElementCopyLeavesNothing) {
    Disarm guard;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
    // The array keeps its own copy of the string, so the temporary may die at the end of the
    // statement.
    for (LONG i = 0; i < 3; ++i) SafeArrayPutElement(psa, &i, kvo::Bstr(u"element").get());
    // Copying three strings takes one allocation for each and at least one for the array, so every
    // count from 1 to 4 has to hit a step of the copy.
    for (uint64_t nth = 1; nth <= 4; ++nth) {
        KvoFaultArm(KVO_FAULT_ALLOC, nth);
        // Seeded with a non-null address, so null afterwards proves that the failing copy cleared
        // its output.
        SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(&copy);
        EXPECT_EQ(SafeArrayCopy(psa, &copy), E_OUTOFMEMORY) << nth;
        EXPECT_EQ(copy, nullptr) << nth;
    }
    KvoFaultDisarm();
    SafeArrayDestroy(psa);
}

}  // namespace
