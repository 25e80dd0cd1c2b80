/*
 * Checks the free-threaded marshaler as an aggregated inner object and on its own, then how OleRun
 * treats objects with and without IRunnableObject. Two reference counts matter here: the IMarshal
 * pointer counts on the outer object, while the inner unknown that Outer holds counts on itself.
 * Mixing them up would keep the pair alive for good or destroy it early, so the tests follow both
 * counts step by step. The aggregation tests call vtable slots by index, which checks the binary
 * layout and not just the C++ declarations.
 */
#include <gtest/gtest.h>

#include <win/comutil.h>

#include "hresult.h"

namespace {

// An object that aggregates the free-threaded marshaler the way the
// product's classes do: IMarshal is passed on to the inner object.
class Outer final : public IUnknown {
public:
    explicit Outer(int* destroyed) : destroyed_(destroyed) {
        // Runs in the constructor body, after the member initializers have set refs_ to 1 and
        // inner_ to null, so the object already has a valid count when its pointer is passed on.
        created_ = CoCreateFreeThreadedMarshaler(this, &inner_);
    }
    HRESULT created() const { return created_; }
    IUnknown* inner() const { return inner_; }
    ULONG refs() const { return refs_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // There is no AddRef here because the marshaler counts its IMarshal pointer on this
        // object; adding one would count the same pointer twice. If creation failed, inner_ is
        // null and the request ends as E_NOINTERFACE.
        if (riid == IID_IMarshal && inner_) return inner_->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because refs_ can no longer be read after delete this.
        const ULONG n = --refs_;
        if (n == 0) {
            // This gives back the reference held since creation. The inner unknown has its own
            // count, so the call does not come back into this Release.
            if (inner_) inner_->Release();
            ++*destroyed_;
            delete this;
        }
        return n;
    }

private:
    // Private, so objects can only live on the heap and end through Release.
    ~Outer() = default;
    int* destroyed_;
    IUnknown* inner_ = nullptr;
    HRESULT created_ = E_FAIL;
    ULONG refs_ = 1;
};

using QiFn = HRESULT (*)(IUnknown*, REFIID, void**);
using RefFn = ULONG (*)(IUnknown*);

// A COM pointer leads to an object whose first word is the address of its vtable, so one
// dereference gives the slot array.
void** Vtable(void* object) { return *static_cast<void***>(object); }

TEST(FreeThreadedMarshalerAbi, MarshalSlotsDelegateToOuterAndDeclineMarshaling) {
    int destroyed = 0;
    auto* outer = new Outer(&destroyed);
    ASSERT_HR(S_OK, outer->created());
    void* raw = nullptr;
    ASSERT_HR(S_OK, outer->QueryInterface(IID_IMarshal, &raw));
    ASSERT_NE(raw, nullptr);
    // One reference from new and one for the IMarshal pointer, which is counted on the outer.
    EXPECT_EQ(outer->refs(), 2u);
    void** vt = Vtable(raw);
    // IMarshal starts with the three IUnknown slots, so the raw pointer can be used as an IUnknown
    // for counting and release.
    auto* marshal = static_cast<IUnknown*>(raw);

    // Slots 0, 1 and 2 are QueryInterface, AddRef and Release. The returned numbers must be the
    // outer's own: 2 rises to 3 and falls back to 2.
    EXPECT_EQ(reinterpret_cast<RefFn>(vt[1])(marshal), 3u);
    EXPECT_EQ(outer->refs(), 3u);
    EXPECT_EQ(reinterpret_cast<RefFn>(vt[2])(marshal), 2u);
    void* identity = nullptr;
    // Asking the marshaler for IUnknown has to give the outer, because COM compares objects by
    // that pointer and an aggregate must look like one object.
    ASSERT_HR(S_OK, reinterpret_cast<QiFn>(vt[0])(marshal, IID_IUnknown, &identity));
    EXPECT_EQ(identity, static_cast<IUnknown*>(outer));
    static_cast<IUnknown*>(identity)->Release();

    using GetUnmarshalClass = HRESULT (*)(void*, REFIID, void*, DWORD, void*, DWORD, CLSID*);
    using GetMarshalSizeMax = HRESULT (*)(void*, REFIID, void*, DWORD, void*, DWORD, DWORD*);
    using MarshalInterface = HRESULT (*)(void*, IUnknown*, REFIID, void*, DWORD, void*, DWORD);
    using UnmarshalInterface = HRESULT (*)(void*, IUnknown*, REFIID, void**);
    using ReleaseMarshalData = HRESULT (*)(void*, IUnknown*);
    using DisconnectObject = HRESULT (*)(void*, DWORD);
    // The three outputs start with values other than zero, so the checks below show that a
    // declined call still clears its output.
    CLSID cid = IID_IMarshal;
    DWORD size = 99;
    void* unmarshaled = &size;
    EXPECT_HR(E_NOTIMPL, reinterpret_cast<GetUnmarshalClass>(vt[3])(raw, IID_IUnknown, nullptr, 0, nullptr, 0, &cid));
    EXPECT_EQ(cid, GUID_NULL);
    EXPECT_HR(E_NOTIMPL, reinterpret_cast<GetMarshalSizeMax>(vt[4])(raw, IID_IUnknown, nullptr, 0, nullptr, 0, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_HR(E_NOTIMPL, reinterpret_cast<MarshalInterface>(vt[5])(raw, nullptr, IID_IUnknown, nullptr, 0, nullptr, 0));
    EXPECT_HR(E_NOTIMPL, reinterpret_cast<UnmarshalInterface>(vt[6])(raw, nullptr, IID_IUnknown, &unmarshaled));
    EXPECT_EQ(unmarshaled, nullptr);
    EXPECT_HR(E_NOTIMPL, reinterpret_cast<ReleaseMarshalData>(vt[7])(raw, nullptr));
    EXPECT_HR(E_NOTIMPL, reinterpret_cast<DisconnectObject>(vt[8])(raw, 0));

    // Drops the IMarshal reference, so the count goes from 2 to 1 and the next Release destroys
    // the outer along with the inner.
    marshal->Release();
    EXPECT_EQ(outer->refs(), 1u);
    outer->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(FreeThreadedMarshalerAbi, InnerUnknownSlotsKeepTheirOwnCount) {
    int destroyed = 0;
    auto* outer = new Outer(&destroyed);
    IUnknown* inner = outer->inner();
    ASSERT_NE(inner, nullptr);
    void** vt = Vtable(inner);
    void* self = nullptr;
    // Here IUnknown returns the inner itself and raises the inner's count to 2 while the outer
    // stays at 1. The Release through slot 2 brings the inner back to 1, the reference Outer owns.
    ASSERT_HR(S_OK, reinterpret_cast<QiFn>(vt[0])(inner, IID_IUnknown, &self));
    EXPECT_EQ(self, inner);
    EXPECT_EQ(outer->refs(), 1u);
    EXPECT_EQ(reinterpret_cast<RefFn>(vt[2])(inner), 1u);

    void* marshal = nullptr;
    // Asked for IMarshal, even the inner unknown hands out a pointer that counts on the outer, so
    // releasing it lowers the outer's count again.
    ASSERT_HR(S_OK, reinterpret_cast<QiFn>(vt[0])(inner, IID_IMarshal, &marshal));
    EXPECT_EQ(outer->refs(), 2u);
    static_cast<IUnknown*>(marshal)->Release();

    // Its own address serves as a non-null start value, so null afterwards shows that the failed
    // query cleared it.
    void* none = &none;
    EXPECT_HR(E_NOINTERFACE, reinterpret_cast<QiFn>(vt[0])(inner, IID_IClassFactory, &none));
    EXPECT_EQ(none, nullptr);
    outer->Release();
    EXPECT_EQ(destroyed, 1);
}

// With no outer, the marshaler is its own controlling unknown, so the IUnknown reached through
// IMarshal must be the pointer that creation returned.
TEST(FreeThreadedMarshaler, StandsAloneWithoutOuter) {
    IUnknown* ftm = nullptr;
    ASSERT_HR(S_OK, CoCreateFreeThreadedMarshaler(nullptr, &ftm));
    kvo::ComPtr<IMarshal> marshal;
    ASSERT_HR(S_OK, ftm->QueryInterface(IID_IMarshal, marshal.put_void()));
    kvo::ComPtr<IUnknown> identity;
    ASSERT_HR(S_OK, marshal->QueryInterface(IID_IUnknown, identity.put_void()));
    EXPECT_EQ(identity.get(), ftm);
    // Both smart pointers have to let go before the last Release; otherwise it would not return 0,
    // and they would later release through a pointer given up here.
    identity.reset();
    marshal.reset();
    EXPECT_EQ(ftm->Release(), 0u);
}

TEST(FreeThreadedMarshaler, NullOutPointerIsRefused) {
    EXPECT_HR(E_INVALIDARG, CoCreateFreeThreadedMarshaler(nullptr, nullptr));
}

// A COM object that lives on the stack. Release only counts and does not delete, so a test can
// read the counters after OleRun and see whether the references balance.
class Runnable final : public IRunnableObject {
public:
    explicit Runnable(HRESULT result) : result_(result) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IRunnableObject) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Run(IUnknown* pbc) override {
        ++runs;
        lastContext = pbc;
        return result_;
    }
    BOOL STDMETHODCALLTYPE IsRunning() override { return runs > 0; }
    HRESULT STDMETHODCALLTYPE LockRunning(BOOL, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL) override { return S_OK; }

    ULONG refs = 1;
    int runs = 0;
    // Starts at a non-null value so that the null context passed by OleRun can be told from Run
    // not having been called.
    IUnknown* lastContext = reinterpret_cast<IUnknown*>(1);

private:
    HRESULT result_;
};

TEST(OleRun, RunsRunnableObjectsOnceAndPassesTheirResult) {
    // Failure codes are included because OleRun has to hand back what Run returned, not a code of
    // its own.
    for (HRESULT result : {S_OK, E_FAIL, E_OUTOFMEMORY}) {
        Runnable obj(result);
        EXPECT_HR(result, OleRun(&obj));
        EXPECT_EQ(obj.runs, 1);
        EXPECT_EQ(obj.lastContext, nullptr);
        // Back at 1, which shows that OleRun released the IRunnableObject pointer it asked for.
        EXPECT_EQ(obj.refs, 1u);
    }
}

// The marshaler does not offer IRunnableObject, and OleRun counts such an object as running
// already: it returns S_OK without calling anything on it that could fail.
TEST(OleRun, OtherObjectsAreAlreadyRunning) {
    IUnknown* ftm = nullptr;
    ASSERT_HR(S_OK, CoCreateFreeThreadedMarshaler(nullptr, &ftm));
    EXPECT_HR(S_OK, OleRun(ftm));
    ftm->Release();
    EXPECT_HR(E_INVALIDARG, OleRun(nullptr));
}

}  // namespace
