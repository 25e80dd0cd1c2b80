// The system's creation sequence and checking wrappers against a stand-in
// host class, registered in-process, whose every answer the test chooses.
#include <gtest/gtest.h>

#include <functional>

#include <host/HostObjects.h>
#include <win/platform.h>

#include "media/HostObjects.h"
#include "support/Hresult.h"

namespace {

using kvo::test::HrHex;

inline constexpr CLSID CLSID_FakeHostObject = MakeGuid("{0B7E3D52-61C4-4F0A-8E2B-95D1C7A4E301}");
// SetUp registers only the class above, so a creation with this id finds no factory.
inline constexpr CLSID CLSID_NeverRegistered = MakeGuid("{0B7E3D52-61C4-4F0A-8E2B-95D1C7A4E302}");
// The top bit is set, so FAILED holds for it, and the tests can tell it from the standard codes
// they also expect.
constexpr HRESULT kHostRefusal = MakeHr(0x80041234);
constexpr const char16_t* kRefusalText = u"the host refused";

// How the next fake host object answers.
struct FakeBehaviour {
    // Affects that one interface; IUnknown and IMetadataProperty are still handed out, so an
    // object can exist and yet lack the profile.
    HRESULT profileQuery = S_OK;  // the answer to a query for ITranscodeProfile
    // What IRunnableObject::Run returns, which lets a test fail a creation after the object has
    // been made.
    HRESULT run = S_OK;
    HRESULT calls = S_OK;  // the answer of every profile and property method
    bool errorInfo = false;  // answers ISupportErrorInfo and sets an error object when failing
};

// Read at each call and not stored in the object, so a test can create an object with the defaults
// and change its answers afterwards.
FakeBehaviour g_behaviour;
// Raised by the constructor and lowered by the destructor of the fake object; a value other than 0
// after a test means that a reference was kept.
std::atomic<int> g_liveObjects{0};

// One object plays both the profile and the property, so a single class id serves the tests of
// either interface. Its values live in plain members, and the Get and Put helpers decide in one
// place whether a call is answered or refused.
class CFakeHostObject final : public ITranscodeProfile, public IMetadataProperty, public ISupportErrorInfo, public IRunnableObject {
public:
    CFakeHostObject() { ++g_liveObjects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The cast names one base because IUnknown is inherited along several. Giving the same
        // pointer each time also keeps COM's identity rule, by which two IUnknown pointers of one
        // object compare equal.
        if (iid == IID_IUnknown) {
            *ppv = static_cast<ITranscodeProfile*>(this);
        } else if (iid == ITranscodeProfile::iid) {
            // Returns before a pointer is stored or a reference added, so a refused query leaves
            // *ppv null and the count unchanged.
            if (g_behaviour.profileQuery != S_OK) return g_behaviour.profileQuery;
            *ppv = static_cast<ITranscodeProfile*>(this);
        } else if (iid == IMetadataProperty::iid) {
            *ppv = static_cast<IMetadataProperty*>(this);
        } else if (iid == IID_ISupportErrorInfo && g_behaviour.errorInfo) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else if (iid == IID_IRunnableObject) {
            *ppv = static_cast<IRunnableObject*>(this);
        } else {
            return E_NOINTERFACE;
        }
        // Reached only with a pointer in *ppv; this reference belongs to the caller.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied first, because m_refs no longer exists after the delete.
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        // S_FALSE is COM's answer for an interface without error information; the two interfaces
        // whose methods go through Refuse answer S_OK.
        return iid == ITranscodeProfile::iid || iid == IMetadataProperty::iid ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* clsid) override {
        if (clsid) *clsid = CLSID_FakeHostObject;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Run(IUnknown*) override { return g_behaviour.run; }
    BOOL STDMETHODCALLTYPE IsRunning() override { return TRUE; }
    HRESULT STDMETHODCALLTYPE LockRunning(BOOL, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE get_MimeType(BSTR* value) override { return Get(m_mimeType, value); }
    HRESULT STDMETHODCALLTYPE put_MimeType(BSTR value) override { return Put(m_mimeType, value); }
    // Shared by both interfaces: the profile's and the property's name.
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override { return Get(m_name, value); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override { return Put(m_name, value); }
    HRESULT STDMETHODCALLTYPE get_Converted(VARIANT_BOOL* value) override { return Get(m_converted, value); }
    HRESULT STDMETHODCALLTYPE put_Converted(VARIANT_BOOL value) override { return Put(m_converted, value); }
    HRESULT STDMETHODCALLTYPE get_TimeSeekable(VARIANT_BOOL* value) override { return Get(m_timeSeekable, value); }
    HRESULT STDMETHODCALLTYPE put_TimeSeekable(VARIANT_BOOL value) override { return Put(m_timeSeekable, value); }
    HRESULT STDMETHODCALLTYPE get_ByteSeekable(VARIANT_BOOL* value) override { return Get(m_byteSeekable, value); }
    HRESULT STDMETHODCALLTYPE put_ByteSeekable(VARIANT_BOOL value) override { return Put(m_byteSeekable, value); }
    HRESULT STDMETHODCALLTYPE get_Value(BSTR* value) override { return Get(m_value, value); }
    HRESULT STDMETHODCALLTYPE put_Value(BSTR value) override { return Put(m_value, value); }

private:
    // Private, so that outside code has to let go of the object through Release.
    ~CFakeHostObject() { --g_liveObjects; }

    // With errorInfo set, it leaves an error object carrying kRefusalText on the calling thread
    // before returning the code, the way a COM method reports a failure. If the error object
    // cannot be made, the code is returned alone.
    static HRESULT Refuse() {
        if (g_behaviour.errorInfo) {
            kvo::ComPtr<ICreateErrorInfo> create;
            if (SUCCEEDED(CreateErrorInfo(create.put()))) {
                create->SetDescription(const_cast<LPOLESTR>(kRefusalText));
                kvo::ComPtr<IErrorInfo> info;
                if (SUCCEEDED(create.as(info))) SetErrorInfo(0, info.get());
            }
        }
        return g_behaviour.calls;
    }
    // A refusal leaves *out untouched. On success the caller gets a string of its own, detached
    // from a temporary copy, and has to free it; the stored one stays with the object.
    static HRESULT Get(const kvo::Bstr& stored, BSTR* out) {
        if (FAILED(g_behaviour.calls)) return Refuse();
        *out = kvo::Bstr(stored).detach();
        return S_OK;
    }
    // The refusal comes before the assignment, so a failed put keeps the former value.
    static HRESULT Put(kvo::Bstr& stored, BSTR value) {
        if (FAILED(g_behaviour.calls)) return Refuse();
        stored = kvo::Bstr(value);
        return S_OK;
    }
    // The overloads for VARIANT_BOOL are picked by argument type and pass the number on as it is,
    // without turning it into VARIANT_TRUE or VARIANT_FALSE.
    static HRESULT Get(VARIANT_BOOL stored, VARIANT_BOOL* out) {
        if (FAILED(g_behaviour.calls)) return Refuse();
        *out = stored;
        return S_OK;
    }
    static HRESULT Put(VARIANT_BOOL& stored, VARIANT_BOOL value) {
        if (FAILED(g_behaviour.calls)) return Refuse();
        stored = value;
        return S_OK;
    }

    // Starts at 1 for the code that calls new, which CreateInstance gives back.
    std::atomic<ULONG> m_refs{1};
    kvo::Bstr m_mimeType, m_name, m_value;
    VARIANT_BOOL m_converted = VARIANT_FALSE, m_timeSeekable = VARIANT_FALSE, m_byteSeekable = VARIANT_FALSE;
};

// Makes a new fake object for each creation request. It is a global that outlives each
// registration, so its counts are fixed numbers and nothing deletes it.
class CFakeFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // A static object: references are not counted.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused, since the fake object has no way to forward its IUnknown to an
        // outer one.
        if (outer) return CLASS_E_NOAGGREGATION;
        // The count starts at 1. A successful query makes it 2 and the Release below 1, the
        // caller's. After a failed query the same Release takes it from 1 to 0 and deletes the
        // object, so neither path needs its own cleanup.
        auto* object = new CFakeHostObject;
        const HRESULT hr = object->QueryInterface(iid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

CFakeFactory g_factory;

// Registers the factory around each test and checks afterwards that no object is left.
class HostObjectCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset first, because the behaviour is global and the previous test may have left
        // refusals in it.
        g_behaviour = {};
        // REGCLS_MULTIPLEUSE lets one registration serve several creations; some tests make two
        // objects.
        ASSERT_EQ(CoRegisterClassObject(CLSID_FakeHostObject, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie), S_OK);
    }
    void TearDown() override {
        CoRevokeClassObject(m_cookie);
        // The test body's smart pointers are gone by now, so an object still alive here was leaked
        // and not merely in use.
        EXPECT_EQ(g_liveObjects, 0) << "a host object was not released";
        // Clears the thread's error object, so that one left by a refusal does not reach the next
        // test.
        SetErrorInfo(0, nullptr);
    }

    // Filled by the registration and needed to revoke it.
    DWORD m_cookie = 0;
};

// The HRESULT of the _com_error a call raises, S_OK when it raises none.
template <class F>
HRESULT RaisedCode(F&& f) {
    // Catches _com_error alone; another exception passes through and fails the test in GoogleTest.
    try {
        f();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

// The last check detaches the pointer and releases it by hand, because Release returns the
// remaining count: 0 proves that creation kept no second reference. Detaching stops the smart
// pointer from releasing it again.
TEST_F(HostObjectCallsTest, CreationHandsBackTheRunningObjectHoldingOnlyItsInterface) {
    kvo::ComPtr<ITranscodeProfile> profile = CreateHostObject<ITranscodeProfile>(CLSID_FakeHostObject);
    ASSERT_TRUE(profile);
    EXPECT_EQ(g_liveObjects, 1);
    ProfilePutName(profile.get(), u"MP3X");
    EXPECT_EQ(ProfileName(profile.get()).view(), u"MP3X");
    // The IUnknown of the creation was released: this is the last reference.
    EXPECT_EQ(profile.detach()->Release(), 0u);
}

TEST_F(HostObjectCallsTest, AnObjectWithoutTheInterfaceGivesNullAndTheFirstCallFailsWithEPointer) {
    // E_NOINTERFACE is the one query failure that creation reports as a null pointer; the test
    // after this one has E_UNEXPECTED raised as an error.
    g_behaviour.profileQuery = E_NOINTERFACE;
    kvo::ComPtr<ITranscodeProfile> profile = CreateHostObject<ITranscodeProfile>(CLSID_FakeHostObject);
    EXPECT_FALSE(profile);
    // The factory did make an object before the query was refused, so 0 shows that creation let go
    // of it.
    EXPECT_EQ(g_liveObjects, 0);

    ITranscodeProfile* const noProfile = profile.get();
    IMetadataProperty* const noProperty = nullptr;
    // One entry for each wrapper, so that none can skip the null check unnoticed; a new wrapper
    // needs a line here and in the table of the failing-call test.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"ProfileMimeType", [&] { ProfileMimeType(noProfile); }},
        {"ProfileName", [&] { ProfileName(noProfile); }},
        {"ProfileConverted", [&] { ProfileConverted(noProfile); }},
        {"ProfileTimeSeekable", [&] { ProfileTimeSeekable(noProfile); }},
        {"ProfileByteSeekable", [&] { ProfileByteSeekable(noProfile); }},
        {"ProfilePutMimeType", [&] { ProfilePutMimeType(noProfile, u"audio/mpeg"); }},
        {"ProfilePutName", [&] { ProfilePutName(noProfile, u"MP3"); }},
        {"ProfilePutConverted", [&] { ProfilePutConverted(noProfile, VARIANT_TRUE); }},
        {"ProfilePutTimeSeekable", [&] { ProfilePutTimeSeekable(noProfile, VARIANT_TRUE); }},
        {"ProfilePutByteSeekable", [&] { ProfilePutByteSeekable(noProfile, VARIANT_TRUE); }},
        {"PropertyPutName", [&] { PropertyPutName(noProperty, u"size"); }},
        {"PropertyPutValue", [&] { PropertyPutValue(noProperty, u"1"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(HrHex(RaisedCode(call)), HrHex(E_POINTER));
    }
}

TEST_F(HostObjectCallsTest, CreationFailuresRaiseTheirCodeAndReleaseTheObject) {
    // The behaviour initialisers follow the field order profileQuery, run, calls, errorInfo: the
    // second case changes only run, the third only profileQuery.
    struct Case {
        const char* name;
        CLSID clsid;
        FakeBehaviour behaviour;
        HRESULT expected;
    } cases[] = {
        {"class not registered", CLSID_NeverRegistered, {}, REGDB_E_CLASSNOTREG},
        {"object cannot run", CLSID_FakeHostObject, {S_OK, E_ACCESSDENIED, S_OK, false}, E_ACCESSDENIED},
        {"query fails otherwise than E_NOINTERFACE", CLSID_FakeHostObject, {E_UNEXPECTED, S_OK, S_OK, false}, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_behaviour = c.behaviour;
        EXPECT_EQ(HrHex(RaisedCode([&] { CreateHostObject<ITranscodeProfile>(c.clsid); })), HrHex(c.expected));
        // Checked inside the loop, so that a leak is reported under the case that caused it and
        // not just in TearDown.
        EXPECT_EQ(g_liveObjects, 0);
    }
}

// Makes each wrapper meet a refusing object and looks at the exception itself, not only its code,
// as the error object travels inside it.
TEST_F(HostObjectCallsTest, AFailingCallRaisesTheCalleesCodeWithItsErrorInformation) {
    kvo::ComPtr<ITranscodeProfile> profile = CreateHostObject<ITranscodeProfile>(CLSID_FakeHostObject);
    kvo::ComPtr<IMetadataProperty> property = CreateHostObject<IMetadataProperty>(CLSID_FakeHostObject);
    ASSERT_TRUE(profile && property);
    ITranscodeProfile* p = profile.get();
    IMetadataProperty* m = property.get();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"ProfileMimeType", [&] { ProfileMimeType(p); }},
        {"ProfileName", [&] { ProfileName(p); }},
        {"ProfileConverted", [&] { ProfileConverted(p); }},
        {"ProfileTimeSeekable", [&] { ProfileTimeSeekable(p); }},
        {"ProfileByteSeekable", [&] { ProfileByteSeekable(p); }},
        {"ProfilePutMimeType", [&] { ProfilePutMimeType(p, u"audio/mpeg"); }},
        {"ProfilePutName", [&] { ProfilePutName(p, u"MP3"); }},
        {"ProfilePutConverted", [&] { ProfilePutConverted(p, VARIANT_TRUE); }},
        {"ProfilePutTimeSeekable", [&] { ProfilePutTimeSeekable(p, VARIANT_TRUE); }},
        {"ProfilePutByteSeekable", [&] { ProfilePutByteSeekable(p, VARIANT_TRUE); }},
        {"PropertyPutName", [&] { PropertyPutName(m, u"size"); }},
        {"PropertyPutValue", [&] { PropertyPutValue(m, u"1"); }},
    };
    // The pass with error information comes first. The second then expects no error object and an
    // empty description, although refusals on the same thread have set some before.
    for (bool withErrorInfo : {true, false}) {
        g_behaviour.calls = kHostRefusal;
        g_behaviour.errorInfo = withErrorInfo;
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(std::string(name) + (withErrorInfo ? " with error information" : " without"));
            try {
                call();
                // Reached when the wrapper returned normally; the failure is recorded and the loop
                // goes on to the remaining wrappers.
                ADD_FAILURE() << "no _com_error";
            } catch (const _com_error& e) {
                EXPECT_EQ(HrHex(e.Error()), HrHex(kHostRefusal));
                // ErrorInfo() hands out a reference of its own, so Attach takes it over without
                // adding another.
                kvo::ComPtr<IErrorInfo> info = kvo::ComPtr<IErrorInfo>::Attach(e.ErrorInfo());
                EXPECT_EQ(static_cast<bool>(info), withErrorInfo);
                EXPECT_EQ(e.Description().view(), withErrorInfo ? std::u16string_view(kRefusalText) : std::u16string_view());
            }
        }
    }
}

TEST_F(HostObjectCallsTest, AWrapperThatCannotMakeItsStringRaisesEOutOfMemoryAndCallsNothing) {
    kvo::ComPtr<IMetadataProperty> property = CreateHostObject<IMetadataProperty>(CLSID_FakeHostObject);
    ASSERT_TRUE(property);
    // Stores a known value before the fault is armed, against which the failed call is measured.
    PropertyPutName(property.get(), u"size");
    KvoFaultArm(KVO_FAULT_ALLOC, 1);
    // The fault is armed for this one call and disarmed before the checks, whose own allocations
    // must not meet it. The code is kept in hr for that reason.
    const HRESULT hr = RaisedCode([&] { PropertyPutName(property.get(), u"duration"); });
    KvoFaultDisarm();
    EXPECT_EQ(HrHex(hr), HrHex(E_OUTOFMEMORY));
    kvo::Bstr name;
    // Reads through the interface directly instead of a wrapper. Finding "size" and not "duration"
    // shows that put_Name was not reached.
    ASSERT_EQ(property->get_Name(name.put()), S_OK);
    EXPECT_EQ(name.view(), u"size");
}

TEST_F(HostObjectCallsTest, WrappersPassValuesThroughUnchanged) {
    kvo::ComPtr<ITranscodeProfile> profile = CreateHostObject<ITranscodeProfile>(CLSID_FakeHostObject);
    ASSERT_TRUE(profile);
    ProfilePutMimeType(profile.get(), u"audio/L16;rate=48000;channels=2");
    ProfilePutConverted(profile.get(), VARIANT_TRUE);
    // VARIANT_TRUE is -1, so 1 is neither of the two named values; getting 1 back below shows that
    // the wrappers do not normalise it.
    ProfilePutTimeSeekable(profile.get(), 1);
    ProfilePutByteSeekable(profile.get(), VARIANT_FALSE);
    EXPECT_EQ(ProfileMimeType(profile.get()).view(), u"audio/L16;rate=48000;channels=2");
    EXPECT_EQ(ProfileConverted(profile.get()), VARIANT_TRUE);
    EXPECT_EQ(ProfileTimeSeekable(profile.get()), 1);
    EXPECT_EQ(ProfileByteSeekable(profile.get()), VARIANT_FALSE);
}

}  // namespace
