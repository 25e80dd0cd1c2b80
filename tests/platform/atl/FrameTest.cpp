// The object frame as a host meets it. This executable is a module of its
// own: one module object, one class table, one lock count.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include <atl/atlcom.h>

#include "RegistryFixture.h"
#include "support/Hresult.h"

namespace {

using kvo::test::DumpRegistry;
using kvo::test::HrHex;
using kvo::test::ScopedRegistry;
using Lines = std::vector<std::string>;

// Two classes implement this with different answers, 42 and 7, so a call shows that a real object
// was reached.
struct IFrameThing : IUnknown {
    KVO_IID("{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E01}");
    virtual LONG STDMETHODCALLTYPE Answer() = 0;
};

inline constexpr CLSID CLSID_FrameThing = MakeGuid("{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E02}");
inline constexpr CLSID CLSID_RaceThing = MakeGuid("{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E03}");
// This class id and the interface id below must stay out of the class table and the interface
// maps, since the refusal tests depend on their being unknown.
inline constexpr CLSID CLSID_NotInTable = MakeGuid("{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E04}");
inline constexpr IID IID_NotAnswered = MakeGuid("{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E05}");
constexpr const OLECHAR* kAppId = u"{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E06}";

// What the next CFrameThing does while it is built.
struct Behaviour {
    // kFailAllocation acts in operator new, before there is an object; the other failures act in
    // FinalConstruct.
    enum Failure { kNone, kReturn, kThrowBadAlloc, kThrowAtl, kThrowHresult, kFailAllocation } failure = kNone;
    // Used by kReturn, kThrowAtl and kThrowHresult; the remaining kinds ignore it.
    HRESULT result = S_OK;
    // When false, FinalConstruct succeeds early and the marshaler pointer stays null.
    bool createMarshaler = true;
};

// What the frame did to CFrameThing objects.
struct Journal {
    std::vector<std::string> events;
    int finalReleases = 0;
    LONG refCountAtFinalRelease = 0;
    // Starts at -1, as does the next field, so that a count of 0 which was really read differs
    // from a hook that never ran.
    LONG locksAtFinalRelease = -1;
    LONG locksAtMemberDestruction = -1;
};

// The frame builds the objects, so a test can't hand them arguments; these globals carry its
// wishes in and the observations out. SetUp resets the behaviour, the journal and the registry
// result before each test.
Behaviour g_behaviour;
Journal g_journal;
// Not reset by SetUp: the start hook belongs to the start of the module, not to a single test.
bool g_startHookRan = false;
HRESULT g_classRegistryResult = S_OK;
LCID g_localeDuringRegistration = 0;

// NoRemove keeps the shared AppID parent when the script is run for unregistration; the keys below
// it are removed. %APPID% is filled in by the registrar from its replacements.
constexpr const OLECHAR* kAppIdScript = uR"(
HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'FrameTest'
        'FrameTest.EXE'
        {
            val AppID = s '%APPID%'
        }
    }
})";

// ForceRemove clears the class key before writing it, so subkeys left by an earlier registration
// disappear. CLSID itself is shared with other classes and is therefore marked NoRemove.
constexpr const OLECHAR* kFrameThingScript = uR"(
HKCR
{
    Kvo.FrameThing = s 'FrameThing Class'
    {
        CLSID = s '{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E02}'
    }
    NoRemove CLSID
    {
        ForceRemove {3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E02} = s 'FrameThing Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
            val AppID = s '%APPID%'
        }
    }
})";

// The main test object. Its hooks read g_behaviour to fail at a chosen stage of creation and write
// to g_journal during destruction, so a test can steer and observe an object it only reaches
// through the frame.
class CFrameThing : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                    public ATL::CComCoClass<CFrameThing, &CLSID_FrameThing>,
                    public IFrameThing {
public:
    static HRESULT UpdateRegistry(BOOL bRegister) noexcept {
        // Read before the early return below, so the locale is also recorded for a registration
        // that fails.
        g_localeDuringRegistration = GetThreadLocale();
        if (FAILED(g_classRegistryResult)) return g_classRegistryResult;
        return ATL::_pAtlModule->UpdateRegistryFromScript(kFrameThingScript, bRegister);
    }
    static void ObjectMain(bool starting) noexcept {
        if (starting) g_startHookRan = true;
    }

    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(CFrameThing)
        COM_INTERFACE_ENTRY(IFrameThing)
        COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler)
    END_COM_MAP()

    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        // A null result from a non-throwing new skips the constructor, so neither FinalConstruct
        // nor FinalRelease runs for this failure.
        if (g_behaviour.failure == Behaviour::kFailAllocation) return nullptr;
        return ::operator new(size, std::nothrow);
    }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
    // The counterpart of the non-throwing new, called by the language if the constructor throws.
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

    // Second stage of creation, run on a constructed object. A failure can leave it as a returned
    // code or as one of three kinds of exception, and the frame has to turn each into the HRESULT
    // that the creation call returns.
    HRESULT FinalConstruct() {
        switch (g_behaviour.failure) {
        case Behaviour::kReturn:
            return g_behaviour.result;
        case Behaviour::kThrowBadAlloc:
            throw std::bad_alloc();
        case Behaviour::kThrowAtl:
            AtlThrow(g_behaviour.result);
        case Behaviour::kThrowHresult:
            throw g_behaviour.result;
        default:
            break;
        }
        if (!g_behaviour.createMarshaler) return S_OK;
        // The controlling unknown is the outer object when this one is aggregated, and the object
        // itself otherwise. The marshaler needs it so that its IUnknown calls reach the same
        // identity as the rest of the object.
        return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), m_pUnkMarshaler.put());
    }
    // Runs after a failed FinalConstruct too, so the marshaler may still be null here. The count
    // and the lock count are copied now because the object is gone by the time a test looks.
    void FinalRelease() {
        ++g_journal.finalReleases;
        g_journal.events.push_back("FinalRelease");
        g_journal.refCountAtFinalRelease = m_dwRef;
        g_journal.locksAtFinalRelease = ATL::_pAtlModule->GetLockCount();
        m_pUnkMarshaler.reset();
    }

    LONG STDMETHODCALLTYPE Answer() override { return 42; }

    kvo::ComPtr<IUnknown> m_pUnkMarshaler;

private:
    // Its destructor marks the moment when the members go. Being declared last, it is destroyed
    // before the other members of this class, so the lock count it reads shows whether the module
    // was unlocked before member destruction began.
    struct Witness {
        ~Witness() {
            g_journal.events.push_back("members destroyed");
            g_journal.locksAtMemberDestruction = ATL::_pAtlModule->GetLockCount();
        }
    } m_witness;
};

// ConcurrentFirstRequestsShareOneFactory needs a factory that doesn't exist yet. It is the only
// test that asks g_module for this class, so keep it that way; other tests use the class through
// tables of their own.
class CRaceThing : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public ATL::CComCoClass<CRaceThing, &CLSID_RaceThing>,
                   public IFrameThing {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CRaceThing)
        COM_INTERFACE_ENTRY(IFrameThing)
    END_COM_MAP()
    LONG STDMETHODCALLTYPE Answer() override { return 7; }
};

// The table, the class module and the module object refer to each other in this order. Globals in
// one source file are initialised in order of definition, so moving one up would let it use
// something not yet built.
ATL::_ATL_OBJMAP_ENTRY g_classes[] = {
    ATL::ObjectEntry<CFrameThing>(),
    ATL::ObjectEntry<CRaceThing>(),
};
ATL::CAtlComModule g_comModule(g_classes);

class CFrameTestModule : public ATL::CAtlDllModuleT<CFrameTestModule> {
public:
    DECLARE_LIBID("{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E07}")
    DECLARE_REGISTRY_APPID_SCRIPT(kAppIdScript, kAppId)
    CFrameTestModule() noexcept : CAtlDllModuleT(g_comModule) {}
};
CFrameTestModule g_module;

// A module object of its own, for checks of module data that failed to initialise.
class CLocalModule : public ATL::CAtlDllModuleT<CLocalModule> {
public:
    // The class table comes in from outside, so a test can control when its lock is initialised
    // and when it is destroyed.
    explicit CLocalModule(ATL::CAtlComModule& classes) noexcept : CAtlDllModuleT(classes) {}
};

// A containing object: keeps the aggregate's own unknown and hands it every
// IID but IUnknown. It lives on the test's stack.
class COuter final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered here and never passed on: forwarding it would give clients the
        // inner object's identity instead of the outer one's.
        if (iid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(iid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Doesn't delete at zero, since the object is on the stack. The count starts at 1 for the test
    // itself, and a test that has given back its references finds 1 again.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    std::atomic<ULONG> refs{1};
    IUnknown* inner = nullptr;
};

// Put into out-pointers before a call that should fail. With null there, a callee that cleared the
// pointer would look the same as one that left it alone.
void* const kGarbage = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

IUnknown* Identity(IUnknown* p) {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // The reference is dropped at once, so the returned pointer serves for comparison only and the
    // caller must hold the object by other means. Two interfaces belong to one COM object exactly
    // when this gives equal pointers.
    if (unknown) unknown->Release();
    return unknown;
}

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_behaviour = {};
        g_journal = {};
        g_classRegistryResult = S_OK;
        // Stops a test from starting on a lock count that is already off, which would make its own
        // numbers misleading.
        ASSERT_EQ(g_module.GetLockCount(), 0);
    }
    void TearDown() override {
        // A fatal assertion can leave a test before it disarms, and the armed failure would then
        // hit the next one.
        KvoFaultDisarm();
        EXPECT_EQ(g_module.GetLockCount(), 0) << "the test left the module locked";
    }

    static LONG Locks() { return g_module.GetLockCount(); }

    // While the caller keeps the result, it accounts for one module lock, which is why many tests
    // expect 1 with no object alive.
    static kvo::ComPtr<IClassFactory> Factory(REFCLSID clsid = CLSID_FrameThing) {
        kvo::ComPtr<IClassFactory> factory;
        EXPECT_EQ(HrHex(g_module.DllGetClassObject(clsid, IID_IClassFactory, factory.put_void())), HrHex(S_OK));
        return factory;
    }
};

TEST_F(FrameTest, LockCountFollowsObjectsAndHeldFactories) {
    kvo::ComPtr<IClassFactory> factory = Factory();
    EXPECT_EQ(Locks(), 1);
    kvo::ComPtr<IFrameThing> a, b;
    ASSERT_EQ(factory->CreateInstance(nullptr, IFrameThing::iid, a.put_void()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IFrameThing::iid, b.put_void()), S_OK);
    // One for the held factory and one for each of the two objects.
    EXPECT_EQ(Locks(), 3);
    EXPECT_EQ(a->Answer(), 42);

    factory.reset();
    // The objects don't need the factory any more and keep the module loaded by themselves.
    EXPECT_EQ(Locks(), 2);
    a.reset();
    EXPECT_EQ(Locks(), 1);
    EXPECT_EQ(HrHex(g_module.DllCanUnloadNow()), HrHex(S_FALSE));
    b.reset();
    EXPECT_EQ(Locks(), 0);
    EXPECT_EQ(HrHex(g_module.DllCanUnloadNow()), HrHex(S_OK));
}

TEST_F(FrameTest, OnlyFactoryReferencesBeyondTheTablesOwnHoldTheModule) {
    IClassFactory* first = nullptr;
    IUnknown* second = nullptr;
    ASSERT_EQ(g_module.DllGetClassObject(CLSID_FrameThing, IID_IClassFactory, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(g_module.DllGetClassObject(CLSID_FrameThing, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(first), second);
    // Two outside references to the factory add up to one lock, not two: the lock marks that
    // somebody outside the table holds it, not how many do.
    EXPECT_EQ(Locks(), 1);
    EXPECT_EQ(HrHex(g_module.DllCanUnloadNow()), HrHex(S_FALSE));

    first->Release();
    // One outside reference is left, so the lock stays until the next release.
    EXPECT_EQ(Locks(), 1);
    second->Release();
    EXPECT_EQ(Locks(), 0);
    EXPECT_EQ(HrHex(g_module.DllCanUnloadNow()), HrHex(S_OK));

    // The class table kept its reference: the same factory comes back.
    IClassFactory* again = nullptr;
    ASSERT_EQ(g_module.DllGetClassObject(CLSID_FrameThing, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, first);
    again->Release();
}

TEST_F(FrameTest, LockServerHoldsTheModuleAndIgnoresAnUnmatchedUnlock) {
    kvo::ComPtr<IClassFactory> factory = Factory();
    EXPECT_EQ(HrHex(factory->LockServer(TRUE)), HrHex(S_OK));
    // The explicit lock outlives the factory reference through which it was made.
    factory.reset();
    EXPECT_EQ(Locks(), 1);
    EXPECT_EQ(HrHex(g_module.DllCanUnloadNow()), HrHex(S_FALSE));

    // The count goes to 2 with this reference: the explicit lock plus the held factory. The first
    // unlock brings it down to 1.
    factory = Factory();
    EXPECT_EQ(HrHex(factory->LockServer(FALSE)), HrHex(S_OK));
    EXPECT_EQ(Locks(), 1);
    // No explicit lock is left to undo. If this one were subtracted as well, the count would fall
    // to 0 while the factory is still held.
    EXPECT_EQ(HrHex(factory->LockServer(FALSE)), HrHex(S_OK));
    EXPECT_EQ(Locks(), 1);
    factory.reset();
    EXPECT_EQ(HrHex(g_module.DllCanUnloadNow()), HrHex(S_OK));
}

TEST_F(FrameTest, ClassObjectRequestsThatCannotBeAnswered) {
    // The last case fails for two reasons at once and fixes their order: the null out-pointer is
    // reported, not the unknown class.
    struct Case {
        const char* name;
        CLSID clsid;
        IID iid;
        bool nullOut;
        HRESULT expected;
    } cases[] = {
        {"class outside the table", CLSID_NotInTable, IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"interface the factory lacks", CLSID_FrameThing, IID_NotAnswered, false, E_NOINTERFACE},
        {"null out-pointer", CLSID_FrameThing, IID_IClassFactory, true, E_POINTER},
        {"null out-pointer, unknown class", CLSID_NotInTable, IID_IClassFactory, true, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = kGarbage;
        EXPECT_EQ(HrHex(g_module.DllGetClassObject(c.clsid, c.iid, c.nullOut ? nullptr : &out)), HrHex(c.expected));
        if (!c.nullOut) {
            EXPECT_EQ(out, nullptr);
        }
        // A refused request must not leave a lock behind, even where the class was found and only
        // the interface was missing.
        EXPECT_EQ(Locks(), 0);
    }
}

TEST_F(FrameTest, CreateInstanceRequestsThatCannotBeAnswered) {
    COuter outer;
    struct Case {
        const char* name;
        IUnknown* outer;
        IID iid;
        bool nullOut;
        HRESULT expected;
        // Tells how far creation got: 0 means the request was refused before an object was built.
        // A missing interface only shows when the finished object is queried, so that object has
        // to be destroyed again, giving 1.
        int finalReleases;
    } cases[] = {
        {"null out-pointer", nullptr, IFrameThing::iid, true, E_POINTER, 0},
        {"aggregation asking for the class's interface", &outer, IFrameThing::iid, false, CLASS_E_NOAGGREGATION, 0},
        {"aggregation asking for the factory's interface", &outer, IID_IClassFactory, false, CLASS_E_NOAGGREGATION, 0},
        {"interface the class lacks", nullptr, IID_NotAnswered, false, E_NOINTERFACE, 1},
    };
    kvo::ComPtr<IClassFactory> factory = Factory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, because the number of final releases is compared case by case.
        g_journal = {};
        void* out = kGarbage;
        EXPECT_EQ(HrHex(factory->CreateInstance(c.outer, c.iid, c.nullOut ? nullptr : &out)), HrHex(c.expected));
        if (!c.nullOut) {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(g_journal.finalReleases, c.finalReleases);
        // Only the held factory is left; a leaked object would make this 2.
        EXPECT_EQ(Locks(), 1);
        EXPECT_EQ(outer.refs, 1u);
    }
}

TEST_F(FrameTest, AnAggregateAnswersForItselfAndTheClassSpeaksForTheOuter) {
    COuter outer;
    kvo::ComPtr<IClassFactory> factory = Factory();
    // An aggregate may be asked for IUnknown only. The pointer received is the inner object's own
    // unknown, which the outer object must own in order to control the inner one's lifetime.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    ASSERT_NE(outer.inner, nullptr);
    EXPECT_NE(outer.inner, static_cast<IUnknown*>(&outer));
    // One for the factory and one for the aggregate.
    EXPECT_EQ(Locks(), 2);

    // The aggregate's own unknown answers IUnknown with itself.
    EXPECT_EQ(Identity(outer.inner), outer.inner);

    // Through the outer object the class's interface is reached, and every
    // IUnknown call on it goes to the outer object.
    kvo::ComPtr<IFrameThing> thing;
    ASSERT_EQ(outer.QueryInterface(IFrameThing::iid, thing.put_void()), S_OK);
    EXPECT_EQ(thing->Answer(), 42);
    EXPECT_EQ(Identity(thing.get()), static_cast<IUnknown*>(&outer));
    // Taken as a starting point instead of a fixed number, because the reference in thing is
    // already counted on the outer object.
    const ULONG held = outer.refs;
    thing->AddRef();
    EXPECT_EQ(outer.refs, held + 1);
    thing->Release();
    EXPECT_EQ(outer.refs, held);

    // The marshaler was aggregated on the controlling unknown, the outer one.
    kvo::ComPtr<IMarshal> marshal;
    ASSERT_EQ(outer.QueryInterface(IID_IMarshal, marshal.put_void()), S_OK);
    EXPECT_EQ(Identity(marshal.get()), static_cast<IUnknown*>(&outer));

    // These references are counted on the outer object, so they must go before the aggregate does.
    // The count is then back at the test's own 1.
    thing.reset();
    marshal.reset();
    EXPECT_EQ(outer.refs, 1u);
    // The pointer is cleared before the release, so the outer object no longer forwards queries to
    // an aggregate that is being destroyed.
    std::exchange(outer.inner, nullptr)->Release();
    EXPECT_EQ(g_journal.finalReleases, 1);
    EXPECT_EQ(Locks(), 1);
}

TEST_F(FrameTest, TheCrossApartmentIidIsTheMarshalersAnswerOnceItExists) {
    struct Case {
        const char* name;
        bool createMarshaler;
        HRESULT expected;
    } cases[] = {
        {"marshaler aggregated", true, S_OK},
        {"marshaler member still null", false, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_behaviour.createMarshaler = c.createMarshaler;
        kvo::ComPtr<IFrameThing> thing;
        // The temporary factory lives until the end of this statement; from then on the object
        // alone keeps the module locked.
        ASSERT_EQ(Factory()->CreateInstance(nullptr, IFrameThing::iid, thing.put_void()), S_OK);
        void* out = kGarbage;
        EXPECT_EQ(HrHex(thing->QueryInterface(IID_IMarshal, &out)), HrHex(c.expected));
        if (FAILED(c.expected)) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        auto* marshal = static_cast<IMarshal*>(out);
        // Not a part of the object, yet it speaks for it.
        EXPECT_NE(static_cast<void*>(marshal), static_cast<void*>(thing.get()));
        // Reference counts and queries on the marshaler go to the controlling unknown, so both
        // pointers lead to the same identity.
        EXPECT_EQ(Identity(marshal), Identity(thing.get()));
        marshal->Release();
    }
}

TEST_F(FrameTest, AnUnansweredIidGivesENoInterfaceAndANullPointer) {
    kvo::ComPtr<IFrameThing> thing;
    ASSERT_EQ(Factory()->CreateInstance(nullptr, IFrameThing::iid, thing.put_void()), S_OK);
    void* out = kGarbage;
    EXPECT_EQ(HrHex(thing->QueryInterface(IID_NotAnswered, &out)), HrHex(E_NOINTERFACE));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HrHex(thing->QueryInterface(IFrameThing::iid, nullptr)), HrHex(E_POINTER));
}

TEST_F(FrameTest, DestructionMarksTheCountRunsFinalReleaseUnlocksThenFreesMembers) {
    ATL::CComObject<CFrameThing>* thing = nullptr;
    ASSERT_EQ(ATL::CComObject<CFrameThing>::CreateInstance(&thing), S_OK);
    // CreateInstance hands the object out with a count of 0. Taking one reference first lets the
    // release below go from 1 to 0 and destroy it.
    thing->AddRef();
    EXPECT_EQ(thing->Release(), 0u);

    EXPECT_EQ(g_journal.events, (std::vector<std::string>{"FinalRelease", "members destroyed"}));
    // As a signed number this is -1073741823, far from zero. A matching AddRef and Release made
    // during FinalRelease therefore can't bring the count to 0 and start a second destruction.
    EXPECT_EQ(static_cast<uint32_t>(g_journal.refCountAtFinalRelease), 0xC0000001u);
    // The module is still locked while FinalRelease runs and no longer when the members go, so the
    // unlock lies between the two.
    EXPECT_EQ(g_journal.locksAtFinalRelease, 1);
    EXPECT_EQ(g_journal.locksAtMemberDestruction, 0);
}

TEST_F(FrameTest, CreationWithoutQueryHandsBackTheConstructedWrapperAtCountZero) {
    ATL::CComObject<CFrameThing>* thing = nullptr;
    ASSERT_EQ(ATL::CComObject<CFrameThing>::CreateInstance(&thing), S_OK);
    ASSERT_NE(thing, nullptr);
    // Nobody owns the object yet: the caller has to take a reference, or the object is never
    // destroyed.
    EXPECT_EQ(thing->m_dwRef, 0);
    EXPECT_NE(thing->m_pUnkMarshaler.get(), nullptr);
    // The object locks the module from its construction on, even with a reference count of 0.
    EXPECT_EQ(Locks(), 1);

    kvo::ComPtr<IFrameThing> held;
    ASSERT_EQ(thing->QueryInterface(IFrameThing::iid, held.put_void()), S_OK);
    EXPECT_EQ(thing->m_dwRef, 1);
    // Drops the only reference and so destroys the object; thing must not be used again until it
    // is given a new value.
    held.reset();
    EXPECT_EQ(g_journal.finalReleases, 1);

    g_behaviour.failure = Behaviour::kReturn;
    g_behaviour.result = E_ACCESSDENIED;
    thing = reinterpret_cast<ATL::CComObject<CFrameThing>*>(kGarbage);
    EXPECT_EQ(HrHex(ATL::CComObject<CFrameThing>::CreateInstance(&thing)), HrHex(E_ACCESSDENIED));
    EXPECT_EQ(thing, nullptr);
    // One from the object released above and one from the object whose FinalConstruct failed,
    // since the journal isn't cleared in between.
    EXPECT_EQ(g_journal.finalReleases, 2);
    EXPECT_EQ(HrHex(ATL::CComObject<CFrameThing>::CreateInstance(nullptr)), HrHex(E_POINTER));
}

TEST_F(FrameTest, AFailedCreationReturnsItsCodeAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        Behaviour::Failure failure;
        HRESULT given;
        // Makes the first counted allocation of the creation fail instead of using a failure in
        // g_behaviour.
        bool lockInitFails;
        HRESULT expected;
        // Is 1 wherever an object was constructed, even if its lock or FinalConstruct failed, and
        // 0 when there was no memory for it.
        int finalReleases;
        // False limits a case to stand-alone creation.
        bool aggregateToo;
    } cases[] = {
        {"FinalConstruct fails", Behaviour::kReturn, E_ACCESSDENIED, false, E_ACCESSDENIED, 1, true},
        {"FinalConstruct throws bad_alloc", Behaviour::kThrowBadAlloc, S_OK, false, E_OUTOFMEMORY, 1, true},
        {"FinalConstruct throws CAtlException", Behaviour::kThrowAtl, E_INVALIDARG, false, E_INVALIDARG, 1, true},
        {"FinalConstruct throws an HRESULT", Behaviour::kThrowHresult, E_UNEXPECTED, false, E_UNEXPECTED, 1, true},
        {"the critical section cannot be initialised", Behaviour::kNone, S_OK, true, E_OUTOFMEMORY, 1, true},
        {"no memory for the object", Behaviour::kFailAllocation, S_OK, false, E_OUTOFMEMORY, 0, false},
    };
    // Made before a failure is armed, so that the armed allocation falls into the creation of the
    // object and not into that of the factory.
    kvo::ComPtr<IClassFactory> factory = Factory();
    for (const Case& c : cases) {
        for (bool aggregated : {false, true}) {
            if (aggregated && !c.aggregateToo) continue;
            SCOPED_TRACE(std::string(c.name) + (aggregated ? ", aggregated" : ", stand-alone"));
            g_journal = {};
            g_behaviour = {c.failure, c.given, true};
            COuter outer;
            void* out = kGarbage;
            // Armed right before the call, because the count runs over whatever allocations come
            // next.
            if (c.lockInitFails) KvoFaultArm(KVO_FAULT_ALLOC, 1);
            const HRESULT hr =
                factory->CreateInstance(aggregated ? &outer : nullptr, aggregated ? IID_IUnknown : IFrameThing::iid, &out);
            if (c.lockInitFails) {
            // Shows that the failure was really used up; without this the case could pass for
            // another reason.
            EXPECT_TRUE(KvoFaultFired());
        }
            // Disarmed before the checks, which allocate strings of their own.
            KvoFaultDisarm();
            EXPECT_EQ(HrHex(hr), HrHex(c.expected));
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(g_journal.finalReleases, c.finalReleases);
            // The factory's lock only: the failed object must have given back its own.
            EXPECT_EQ(Locks(), 1);
            EXPECT_EQ(outer.refs, 1u);
        }
    }
}

// A success code other than S_OK from final construction still means the
// object is whole: it is handed out, never destroyed behind a success code.
TEST_F(FrameTest, ASuccessCodeFromFinalConstructionCountsAsSuccess) {
    g_behaviour = {Behaviour::kReturn, S_FALSE, true};
    kvo::ComPtr<IFrameThing> thing;
    // The caller gets S_OK, not the S_FALSE that FinalConstruct returned. FinalConstruct also left
    // before making the marshaler, so this object has none.
    EXPECT_EQ(HrHex(Factory()->CreateInstance(nullptr, IFrameThing::iid, thing.put_void())), HrHex(S_OK));
    ASSERT_TRUE(thing);
    EXPECT_EQ(thing->Answer(), 42);
}

TEST_F(FrameTest, ConcurrentFirstRequestsShareOneFactory) {
    constexpr int kThreads = 8;
    std::vector<IClassFactory*> factories(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The latch lets the threads go together once the last has arrived; otherwise the
            // first could finish before the others start, and there would be no race.
            start.arrive_and_wait();
            // Each thread writes to its own element, so the two vectors need no lock. The index is
            // captured by value because the loop goes on changing it.
            results[i] = g_module.DllGetClassObject(CLSID_RaceThing, IID_IClassFactory, reinterpret_cast<void**>(&factories[i]));
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(HrHex(results[i]), HrHex(S_OK));
        EXPECT_EQ(factories[i], factories[0]);
    }
    // Eight outside references to the same factory still make a single lock.
    EXPECT_EQ(Locks(), 1);
    for (IClassFactory* f : factories)
        if (f) f->Release();
}

TEST_F(FrameTest, ModuleDataThatCannotInitialiseItsLocksFailsTheLoad) {
    EXPECT_TRUE(g_startHookRan);
    EXPECT_EQ(g_module.DllMain(DLL_PROCESS_ATTACH, nullptr), TRUE);

    // The cases separate lasting from passing failures. A class table without its lock keeps
    // refusing, and a module object without its lock fails the attach yet still serves classes. A
    // factory whose lock failed is not kept, so the next request makes a new one.
    struct Case {
        const char* name;
        uint64_t failingLock;  // counted from the class table's lock; 0: none
        BOOL attach;
        HRESULT classObject;
        HRESULT classObjectAgain;  // once every allocation succeeds again
    } cases[] = {
        {"every lock initialised", 0, TRUE, S_OK, S_OK},
        {"the class table's lock fails", 1, FALSE, E_OUTOFMEMORY, E_OUTOFMEMORY},
        {"the module object's lock fails", 2, FALSE, S_OK, S_OK},
        {"the class factory's lock fails", 3, TRUE, E_OUTOFMEMORY, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each round: a factory cached in the entry by an earlier case would
        // hide the failure meant for this one.
        ATL::_ATL_OBJMAP_ENTRY table[] = {ATL::ObjectEntry<CRaceThing>()};
        // The order of the next steps gives the numbers their meaning: the class table takes lock
        // 1, the module object lock 2 and the first factory request lock 3.
        KvoFaultArm(KVO_FAULT_ALLOC, c.failingLock);
        ATL::CAtlComModule classes(table);
        CLocalModule module(classes);
        EXPECT_EQ(module.DllMain(DLL_PROCESS_ATTACH, nullptr), c.attach);
        // Only the process attach reports the failed locks; a thread attach succeeds regardless.
        EXPECT_EQ(module.DllMain(DLL_THREAD_ATTACH, nullptr), TRUE);
        kvo::ComPtr<IClassFactory> factory;
        EXPECT_EQ(HrHex(module.DllGetClassObject(CLSID_RaceThing, IID_IClassFactory, factory.put_void())), HrHex(c.classObject));
        // From here on allocations succeed, so the second request shows whether the module
        // recovers.
        KvoFaultDisarm();
        EXPECT_EQ(HrHex(module.DllGetClassObject(CLSID_RaceThing, IID_IClassFactory, factory.put_void())),
                  HrHex(c.classObjectAgain));
    }
}

// A host may keep a factory and objects past the module's statics (it
// releases its own globals last): the class table and the module object
// then leave what the factory needs in place, and the lock count keeps
// working after both are gone.
TEST_F(FrameTest, WhatAHostHoldsOutlivesTheModuleStatics) {
    // Static storage, as a module's statics have: it stays after their destructors.
    static ATL::_ATL_OBJMAP_ENTRY table[] = {ATL::ObjectEntry<CRaceThing>()};
    // Raw storage with placement new lets the test run the destructors at a moment it chooses. No
    // second destruction follows at program exit, and the memory stays valid for whatever still
    // points into it.
    alignas(ATL::CAtlComModule) static unsigned char classesStorage[sizeof(ATL::CAtlComModule)];
    alignas(CLocalModule) static unsigned char moduleStorage[sizeof(CLocalModule)];
    kvo::ComPtr<IClassFactory> factory;
    kvo::ComPtr<IUnknown> object;
    auto* classes = new (classesStorage) ATL::CAtlComModule(table);
    auto* module = new (moduleStorage) CLocalModule(*classes);
    ASSERT_EQ(HrHex(module->DllGetClassObject(CLSID_RaceThing, IID_IClassFactory, factory.put_void())), HrHex(S_OK));
    ASSERT_EQ(HrHex(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void())), HrHex(S_OK));
    // One for the factory and one for the object. Locks() asks g_module although the local module
    // served both, so the check relies on module objects sharing one count.
    EXPECT_EQ(Locks(), 2);
    // The reverse of the order of construction, since the module object was built on the class
    // table.
    module->~CLocalModule();
    classes->~CAtlComModule();
    EXPECT_EQ(table[0].pCF, Identity(factory.get())) << "the table keeps its factory while the module is held";
    kvo::ComPtr<IUnknown> another;
    EXPECT_EQ(HrHex(factory->CreateInstance(nullptr, IID_IUnknown, another.put_void())), HrHex(S_OK));
    // A third holder: the factory still creates objects after both module objects are gone.
    EXPECT_EQ(Locks(), 3);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(Locks(), 4);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    another = nullptr;
    object = nullptr;
    // The unlock took the count from 4 to 3, and dropping the two objects leaves the factory
    // alone.
    EXPECT_EQ(Locks(), 1);
    factory = nullptr;
    EXPECT_EQ(Locks(), 0);
}

// The module object's virtual operations keep their slot order.
TEST_F(FrameTest, ModuleOperationsAnswerInTheirSlots) {
    // Two destructor slots (complete and deleting object) come first.
    void** slots = *reinterpret_cast<void***>(static_cast<ATL::CAtlModule*>(&g_module));
    // Each slot is called as a plain function with the object as first argument, which matches how
    // this platform's C++ ABI passes it. A virtual method added ahead of these would shift the
    // numbers and make the calls reach the wrong function.
    auto lock = reinterpret_cast<LONG (*)(ATL::CAtlModule*)>(slots[2]);
    auto unlock = reinterpret_cast<LONG (*)(ATL::CAtlModule*)>(slots[3]);
    auto lockCount = reinterpret_cast<LONG (*)(ATL::CAtlModule*)>(slots[4]);
    auto git = reinterpret_cast<HRESULT (*)(ATL::CAtlModule*, IGlobalInterfaceTable**)>(slots[5]);
    auto replacements = reinterpret_cast<HRESULT (*)(ATL::CAtlModule*, ATL::IRegistrarBase*)>(slots[6]);

    EXPECT_EQ(lock(&g_module), 1);
    EXPECT_EQ(lockCount(&g_module), 1);
    // Balances the lock above; TearDown expects 0.
    EXPECT_EQ(unlock(&g_module), 0);
    EXPECT_EQ(HrHex(git(&g_module, nullptr)), HrHex(E_POINTER));

    ScopedRegistry registry;
    ATL::CRegObject registrar;
    // Has the module add its replacements to an outside registrar. The script below then proves
    // it, because %APPID% can only be resolved through them.
    ASSERT_EQ(HrHex(replacements(&g_module, &registrar)), HrHex(S_OK));
    ASSERT_EQ(HrHex(registrar.StringRegister(u"HKCR { A = s '%APPID%' }")), HrHex(S_OK));
    EXPECT_EQ(DumpRegistry(), (Lines{"A", "A: @ = " + kvo::ToUtf8(kAppId)}));
}

TEST_F(FrameTest, TheGlobalInterfaceTableIsCreatedOnce) {
    EXPECT_EQ(HrHex(g_module.GetGITPtr(nullptr)), HrHex(E_POINTER));
    kvo::ComPtr<IGlobalInterfaceTable> first, second;
    ASSERT_EQ(HrHex(g_module.GetGITPtr(first.put())), HrHex(S_OK));
    ASSERT_EQ(HrHex(g_module.GetGITPtr(second.put())), HrHex(S_OK));
    EXPECT_NE(first.get(), nullptr);
    // The second request returns the stored table and does not create another.
    EXPECT_EQ(first.get(), second.get());
}

// Builds the expected dump after a full registration. A key stands alone on its line and a value
// follows its key as "key: name = value", with @ for the default value.
Lines RegisteredState() {
    // The module is this test executable, so its path is what %MODULE% must have become.
    const std::string module = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string clsid = "CLSID\\{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E02}";
    const std::string appId = kvo::ToUtf8(kAppId);
    Lines lines = {
        "AppID",
        "AppID\\FrameTest.EXE",
        "AppID\\FrameTest.EXE: AppID = " + appId,
        "AppID\\" + appId,
        "AppID\\" + appId + ": @ = FrameTest",
        "CLSID",
        clsid,
        clsid + ": @ = FrameThing Class",
        clsid + ": AppID = " + appId,
        clsid + "\\InprocServer32",
        clsid + "\\InprocServer32: @ = " + module,
        clsid + "\\InprocServer32: ThreadingModel = Both",
        "Kvo.FrameThing",
        "Kvo.FrameThing: @ = FrameThing Class",
        "Kvo.FrameThing\\CLSID",
        "Kvo.FrameThing\\CLSID: @ = {3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E02}",
    };
    // Sorted so that the order of the list above doesn't matter when it is compared as a whole.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(FrameTest, RegistrationWritesTheAppIdAndEachClassAndUnregistrationKeepsTheParents) {
    ScopedRegistry registry;
    ASSERT_EQ(HrHex(g_module.DllRegisterServer()), HrHex(S_OK));
    EXPECT_EQ(DumpRegistry(), RegisteredState());

    // A subkey that the script doesn't know. The second registration must remove it, which happens
    // only if the class key is cleared before it is written.
    ASSERT_EQ(kvo::test::WriteString(u"CLSID\\{3C0F6A1E-7B2D-4E59-9A41-2F6C8D0B1E02}\\Leftover", nullptr, u"old"), ERROR_SUCCESS);
    ASSERT_EQ(HrHex(g_module.DllRegisterServer()), HrHex(S_OK));
    EXPECT_EQ(DumpRegistry(), RegisteredState());

    ASSERT_EQ(HrHex(g_module.DllUnregisterServer()), HrHex(S_OK));
    // The two parents marked NoRemove remain, while Kvo.FrameThing, which has no such mark, goes
    // with its subkey.
    EXPECT_EQ(DumpRegistry(), (Lines{"AppID", "CLSID"}));
}

TEST_F(FrameTest, AFailingClassScriptEndsRegistrationWithItsCode) {
    ScopedRegistry registry;
    g_classRegistryResult = E_ACCESSDENIED;
    EXPECT_EQ(HrHex(g_module.DllRegisterServer()), HrHex(E_ACCESSDENIED));
    // The AppID script ran first and stays written.
    Lines appIdOnly;
    // Searching backwards from position 0 matches only at the start of a line. The AppID value
    // below the class key is therefore left out, although its line contains the word.
    for (const std::string& line : RegisteredState())
        if (line.rfind("AppID", 0) == 0) appIdOnly.push_back(line);
    EXPECT_EQ(DumpRegistry(), appIdOnly);

    // Unregistration stops at the class too, before the AppID script.
    EXPECT_EQ(HrHex(g_module.DllUnregisterServer()), HrHex(E_ACCESSDENIED));
    EXPECT_EQ(DumpRegistry(), appIdOnly);
}

TEST_F(FrameTest, RegistrationRunsInTheDefaultLocaleAndRestoresTheCallersOnEveryPath) {
    struct Case {
        const char* name;
        // A member pointer, so that one loop can drive both registration and unregistration.
        HRESULT (CFrameTestModule::*call)() noexcept;
        HRESULT classResult;
    } cases[] = {
        {"register", &CFrameTestModule::DllRegisterServer, S_OK},
        {"register, failing", &CFrameTestModule::DllRegisterServer, E_ACCESSDENIED},
        {"unregister", &CFrameTestModule::DllUnregisterServer, S_OK},
        {"unregister, failing", &CFrameTestModule::DllUnregisterServer, E_ACCESSDENIED},
    };
    // Must differ from the system default, or a locale that was never switched or never restored
    // would go unnoticed.
    constexpr LCID kJapanese = 0x0411;
    ScopedRegistry registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_classRegistryResult = c.classResult;
        // Cleared in each round, as SetUp doesn't do it; a value left by the previous case could
        // otherwise pass for this one's.
        g_localeDuringRegistration = 0;
        ASSERT_TRUE(SetThreadLocale(kJapanese));
        // A failing class script must still hand its own code to the caller, with the locale
        // restored on the way out.
        EXPECT_EQ(HrHex((g_module.*c.call)()), HrHex(FAILED(c.classResult) ? c.classResult : S_OK));
        EXPECT_EQ(g_localeDuringRegistration, LOCALE_SYSTEM_DEFAULT);
        EXPECT_EQ(GetThreadLocale(), kJapanese);
    }
    // The locale belongs to the thread and would carry over into later tests.
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
}

}  // namespace
