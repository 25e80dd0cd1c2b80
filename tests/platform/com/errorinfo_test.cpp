/*
 * Tests error information objects and the per-thread slot that carries them from a failing callee
 * to its caller. The object side is checked through raw vtable calls and through the normal
 * interfaces, one for writing the fields and one for reading them. The slot side covers handover,
 * replacement, clearing, refusal of bad arguments, separation between threads and cleanup when a
 * thread ends. Fetching empties the slot, so a test that stores an object and fetches it leaves
 * nothing behind for the next.
 */
#include <gtest/gtest.h>

#include <thread>
#include <win/comutil.h>

#include "hresult.h"

namespace {

constexpr GUID kSomeIid = MakeGuid("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");

kvo::ComPtr<IErrorInfo> MakeError(const char16_t* source, const char16_t* description) {
    kvo::ComPtr<ICreateErrorInfo> create;
    EXPECT_HR(S_OK, CreateErrorInfo(create.put()));
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    return create.as<IErrorInfo>();
}

// Returns a copy of the text, because the view refers to a string that goes away with s.
std::u16string Source(IErrorInfo* info) {
    kvo::Bstr s;
    info->GetSource(s.put());
    return std::u16string(s.view());
}

// Slot numbers are the ABI: a host compiled elsewhere calls by position.
TEST(ErrorInfoAbi, SlotsOfBothInterfaces) {
    kvo::ComPtr<ICreateErrorInfo> create;
    ASSERT_HR(S_OK, CreateErrorInfo(create.put()));
    // The first pointer-sized word of the object is the address of its function table. Slots 0 to
    // 2 are the IUnknown methods, so the interface's own methods start at 3. Called this way, a
    // function takes the object as an explicit first argument.
    void** cvt = *reinterpret_cast<void***>(create.get());
    using SetGuid = HRESULT (*)(ICreateErrorInfo*, REFGUID);
    using SetText = HRESULT (*)(ICreateErrorInfo*, LPOLESTR);
    using SetContext = HRESULT (*)(ICreateErrorInfo*, DWORD);
    ASSERT_HR(S_OK, reinterpret_cast<SetGuid>(cvt[3])(create.get(), kSomeIid));
    ASSERT_HR(S_OK, reinterpret_cast<SetText>(cvt[4])(create.get(), const_cast<LPOLESTR>(u"src")));
    ASSERT_HR(S_OK, reinterpret_cast<SetText>(cvt[5])(create.get(), const_cast<LPOLESTR>(u"desc")));
    ASSERT_HR(S_OK, reinterpret_cast<SetText>(cvt[6])(create.get(), const_cast<LPOLESTR>(u"help")));
    ASSERT_HR(S_OK, reinterpret_cast<SetContext>(cvt[7])(create.get(), 77));

    void* raw = nullptr;
    using Qi = HRESULT (*)(IUnknown*, REFIID, void**);
    ASSERT_HR(S_OK, reinterpret_cast<Qi>(cvt[0])(create.get(), IID_IErrorInfo, &raw));
    // Attach takes over the reference that the query added; adding another here would make the
    // counts at the end of the test one too high.
    auto info = kvo::ComPtr<IErrorInfo>::Attach(static_cast<IErrorInfo*>(raw));
    void** ivt = *reinterpret_cast<void***>(info.get());
    using GetGuid = HRESULT (*)(IErrorInfo*, GUID*);
    using GetText = HRESULT (*)(IErrorInfo*, BSTR*);
    using GetContext = HRESULT (*)(IErrorInfo*, DWORD*);
    GUID g{};
    ASSERT_HR(S_OK, reinterpret_cast<GetGuid>(ivt[3])(info.get(), &g));
    EXPECT_EQ(g, kSomeIid);
    // The getters sit at the same positions as the matching setters, so text stored through slot 4
    // of one table is read back through slot 4 of the other.
    const std::pair<int, const char16_t*> texts[] = {{4, u"src"}, {5, u"desc"}, {6, u"help"}};
    for (const auto& [slot, expected] : texts) {
        kvo::Bstr b;
        ASSERT_HR(S_OK, reinterpret_cast<GetText>(ivt[slot])(info.get(), b.put()));
        EXPECT_EQ(b.view(), std::u16string_view(expected)) << slot;
    }
    DWORD context = 0;
    ASSERT_HR(S_OK, reinterpret_cast<GetContext>(ivt[7])(info.get(), &context));
    EXPECT_EQ(context, 77u);

    using AddRefFn = ULONG (*)(IUnknown*);
    // create and info hold one reference each, so an extra one makes 3 and dropping it returns to
    // 2. This also shows that both interfaces share a single count.
    EXPECT_EQ(reinterpret_cast<AddRefFn>(ivt[1])(info.get()), 3u);
    EXPECT_EQ(reinterpret_cast<AddRefFn>(ivt[2])(info.get()), 2u);
}

TEST(ErrorInfo, UnsetFieldsReadAsNullAndQueryIsStrict) {
    kvo::ComPtr<ICreateErrorInfo> create;
    ASSERT_HR(S_OK, CreateErrorInfo(create.put()));
    auto info = create.as<IErrorInfo>();
    ASSERT_TRUE(info);
    // Holds its own address as a non-null junk value, so the null check proves that the getter
    // wrote to it. An unset field counts as success with a null string, not as an error.
    BSTR s = reinterpret_cast<BSTR>(&s);
    EXPECT_HR(S_OK, info->GetDescription(&s));
    EXPECT_EQ(s, nullptr);
    EXPECT_HR(E_INVALIDARG, info->GetSource(nullptr));
    void* p = &p;
    // A refused query must also null the output, so a caller that ignores the result does not use
    // a stale pointer.
    EXPECT_HR(E_NOINTERFACE, info->QueryInterface(IID_IClassFactory, &p));
    EXPECT_EQ(p, nullptr);
    // Both interfaces answer to one identity.
    kvo::ComPtr<IUnknown> a = create.as<IUnknown>();
    kvo::ComPtr<IUnknown> b = info.as<IUnknown>();
    // COM defines object identity by the IUnknown pointer, so queries from either interface must
    // give the same address.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_HR(E_INVALIDARG, CreateErrorInfo(nullptr));
}

TEST(ThreadErrorInfo, GetHandsOverAndClears) {
    auto info = MakeError(u"S", u"D");
    ASSERT_HR(S_OK, SetErrorInfo(0, info.get()));
    kvo::ComPtr<IErrorInfo> got;
    ASSERT_HR(S_OK, GetErrorInfo(0, got.put()));
    EXPECT_EQ(got.get(), info.get());
    kvo::ComPtr<IErrorInfo> again;
    // The first fetch took the object out, so the second reports S_FALSE. That is a success code,
    // and a caller testing only for failure would go on with a null pointer.
    EXPECT_HR(S_FALSE, GetErrorInfo(0, again.put()));
    EXPECT_FALSE(again);
}

TEST(ThreadErrorInfo, SetNullClearsAndSetReplaces) {
    // The temporary returned by MakeError drops its reference at the end of the statement, so the
    // slot has to hold one of its own.
    ASSERT_HR(S_OK, SetErrorInfo(0, MakeError(u"first", u"").get()));
    ASSERT_HR(S_OK, SetErrorInfo(0, MakeError(u"second", u"").get()));
    kvo::ComPtr<IErrorInfo> got;
    ASSERT_HR(S_OK, GetErrorInfo(0, got.put()));
    EXPECT_EQ(Source(got.get()), u"second");

    ASSERT_HR(S_OK, SetErrorInfo(0, MakeError(u"x", u"").get()));
    ASSERT_HR(S_OK, SetErrorInfo(0, nullptr));
    kvo::ComPtr<IErrorInfo> none;
    EXPECT_HR(S_FALSE, GetErrorInfo(0, none.put()));
}

TEST(ThreadErrorInfo, BadArgumentsAreRefused) {
    EXPECT_HR(E_INVALIDARG, GetErrorInfo(0, nullptr));
    IErrorInfo* p = reinterpret_cast<IErrorInfo*>(&p);
    // The first argument must be 0. Even when it is refused, the output is set to null, which the
    // junk starting value makes visible.
    EXPECT_HR(E_INVALIDARG, GetErrorInfo(1, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_HR(E_INVALIDARG, SetErrorInfo(1, nullptr));
}

TEST(ThreadErrorInfo, ThreadsAreIsolated) {
    ASSERT_HR(S_OK, SetErrorInfo(0, MakeError(u"main", u"").get()));
    // The starting text differs from both expected results, so a worker that never reached its
    // assignments would fail the checks.
    std::u16string seenBefore = u"unset", seenAfter = u"unset";
    std::thread worker([&] {
        kvo::ComPtr<IErrorInfo> none;
        // The main thread has already stored an object, so anything other than S_FALSE means the
        // slot is shared between threads.
        seenBefore = GetErrorInfo(0, none.put()) == S_FALSE ? u"" : u"leaked";
        SetErrorInfo(0, MakeError(u"worker", u"").get());
        kvo::ComPtr<IErrorInfo> mine;
        if (GetErrorInfo(0, mine.put()) == S_OK) seenAfter = Source(mine.get());
    });
    // After the join the strings can be read without a lock, and the assertions run on the test's
    // own thread.
    worker.join();
    EXPECT_EQ(seenBefore, u"");
    EXPECT_EQ(seenAfter, u"worker");
    kvo::ComPtr<IErrorInfo> got;
    ASSERT_HR(S_OK, GetErrorInfo(0, got.put()));
    // The worker's store and fetch must not have replaced or taken the object stored here before
    // it started.
    EXPECT_EQ(Source(got.get()), u"main");
}

// An error object left on a thread must not outlive the thread (LeakSanitizer
// reports it otherwise, and a counting object shows it here).
TEST(ThreadErrorInfo, ThreadEndReleasesLeftoverObject) {
    struct Probe final : IErrorInfo {
        int* released;
        explicit Probe(int* r) : released(r) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            // Refuses every interface, so the slot has to work with the pointer exactly as it was
            // given.
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override {
            if (--refs == 0) {
                // The counter lives in the test function, which joins the worker before reading
                // it, so it outlasts the probe.
                ++*released;
                delete this;
                // Returns a literal because refs no longer exists once the object has deleted
                // itself.
                return 0;
            }
            return refs;
        }
        HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }
        ULONG refs = 1;
    };
    int released = 0;
    std::thread worker([&] {
        auto* probe = new Probe(&released);
        SetErrorInfo(0, probe);
        // Gives up the creator's reference: storing took the count from 1 to 2, and this leaves
        // the slot as the only holder. The probe can then be destroyed only when the slot lets go,
        // which here happens as the thread ends.
        probe->Release();
    });
    // Destructors of thread-local objects finish before join returns, so the count below is final.
    // A 0 would mean the object leaked.
    worker.join();
    EXPECT_EQ(released, 1);
}

}  // namespace
