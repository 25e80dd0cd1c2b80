/*
 * Exercises the global interface table: one table for the process, cookies that stand for
 * registered objects, and refused registrations. The table holds a reference of its own from
 * registration until revocation, so the caller may release the object in between, and a lookup
 * gives the caller a further reference. Counted reports destruction through an int, which lets the
 * tests see exactly when the last reference goes.
 */
#include <gtest/gtest.h>

#include <thread>
#include <win/comutil.h>

#include "counted.h"
#include "hresult.h"

using kvo::test::Counted;

namespace {

// Uses EXPECT_HR because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. On failure the pointer is empty, so callers check it before use.
kvo::ComPtr<IGlobalInterfaceTable> Git() {
    kvo::ComPtr<IGlobalInterfaceTable> git;
    EXPECT_HR(S_OK, CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                                     git.put_void()));
    return git;
}

TEST(GlobalInterfaceTable, OneTablePerProcess) {
    auto a = Git();
    auto b = Git();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
}

TEST(GlobalInterfaceTable, SlotsRegisterGetAndRevoke) {
    auto git = Git();
    ASSERT_TRUE(git);
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    // Slots 0 to 2 belong to IUnknown; register, revoke and get follow as 3, 4 and 5. Calling by
    // index checks this order.
    void** vt = *reinterpret_cast<void***>(git.get());
    using Register = HRESULT (*)(IGlobalInterfaceTable*, IUnknown*, REFIID, DWORD*);
    using Revoke = HRESULT (*)(IGlobalInterfaceTable*, DWORD);
    using Get = HRESULT (*)(IGlobalInterfaceTable*, DWORD, REFIID, void**);
    DWORD cookie = 0;
    ASSERT_HR(S_OK, reinterpret_cast<Register>(vt[3])(git.get(), obj, IID_IUnknown, &cookie));
    EXPECT_NE(cookie, 0u);
    // The test gives up its own reference, and the object must survive on the table's.
    obj->Release();
    EXPECT_EQ(destroyed, 0);

    // Another thread reads the same object.
    void* got = nullptr;
    // The join ends the thread before got is read.
    std::thread([&] { reinterpret_cast<Get>(vt[5])(git.get(), cookie, IID_IUnknown, &got); }).join();
    EXPECT_EQ(got, obj);
    // Get added a reference for the caller, which has to go before Revoke can drop the last one.
    static_cast<IUnknown*>(got)->Release();

    ASSERT_HR(S_OK, reinterpret_cast<Revoke>(vt[4])(git.get(), cookie));
    EXPECT_EQ(destroyed, 1);
    // Non-null at the start, so null shows that a lookup with a revoked cookie clears its output.
    void* stale = &stale;
    EXPECT_HR(E_INVALIDARG, reinterpret_cast<Get>(vt[5])(git.get(), cookie, IID_IUnknown, &stale));
    EXPECT_EQ(stale, nullptr);
    EXPECT_HR(E_INVALIDARG, reinterpret_cast<Revoke>(vt[4])(git.get(), cookie));
}

TEST(GlobalInterfaceTable, BadRegistrationsAreRefused) {
    auto git = Git();
    ASSERT_TRUE(git);
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    // The start value 7 must be replaced by 0 on failure, so that a caller cannot mistake it for a
    // valid cookie.
    DWORD cookie = 7;
    EXPECT_HR(E_INVALIDARG, git->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie));
    EXPECT_EQ(cookie, 0u);
    EXPECT_HR(E_INVALIDARG, git->RegisterInterfaceInGlobal(obj, IID_IUnknown, nullptr));
    EXPECT_HR(E_NOINTERFACE, git->RegisterInterfaceInGlobal(obj, IID_IClassFactory, &cookie));
    // Had a refused registration kept a reference, the count would be above 1 and the Release
    // below would not destroy the object.
    EXPECT_EQ(obj->refs(), 1u);
    obj->Release();
    EXPECT_EQ(destroyed, 1);

    // Any non-null outer will do here; the table serves since it is at hand.
    IUnknown* outer = git.get();
    void* p = &p;
    EXPECT_HR(CLASS_E_NOAGGREGATION,
              CoCreateInstance(CLSID_StdGlobalInterfaceTable, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p));
    EXPECT_EQ(p, nullptr);
}

}  // namespace
