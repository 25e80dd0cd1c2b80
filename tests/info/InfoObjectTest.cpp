// The info object as a COM object: its interface table and free-threaded
// helper, the arguments every slot refuses, availability, transcoder
// creation, host classes missing or failing, resource shortage at every
// platform call, and the diagnostic line each failing slot leaves.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <win/dshow.h>
#include <win/faults.h>

#include "InfoFiles.h"
#include "InfoTestSupport.h"
#include "info/Mp3ConverterInfo.h"
#include "oplogsys/AppLogger.h"

namespace kvo::test {
namespace {

const FrameSpec kCbr128{MpegVersion::Mpeg1, 3, 128, 44100};

class InfoObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostModule::Get();
        ASSERT_TRUE(m_info);
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may have left a fault armed, which would
        // otherwise strike in the check below or in the next test.
        KvoFaultDisarm();
        // The test body's locals are gone by now, but m_info is still alive. The check therefore
        // also demands that the info object itself holds on to no host object between calls.
        EXPECT_EQ(HrHex(HostModule::Get().CanUnloadNow()), HrHex(S_OK)) << "host objects left alive";
    }

    std::u16string Write(const std::string& name, const Bytes& bytes) { return WidePath(m_dir.Write(name, bytes)); }

    // Declared before m_info, so the directory outlives the info object that reads files from it.
    TempDir m_dir;
    ComPtr<IKvoMediaTranscoderInfo> m_info = NewInfo();
};

// Creates the platform's splitter directly, to give the availability test something independent to
// compare with. The filter is released on return and only the result code counts.
HRESULT PlatformSplitter() {
    ComPtr<IBaseFilter> splitter;
    return CoCreateInstance(CLSID_MPEG1Splitter, nullptr, 0x17, IID_IBaseFilter, splitter.put_void());
}

// --- the COM object

TEST_F(InfoObjectTest, InterfaceTableAnswersItsInterfaceAndTheFreeThreadedHelper) {
    ComPtr<IUnknown> identity;
    ASSERT_EQ(m_info->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    // Comparing IUnknown pointers is COM's test of identity: every interface of one object must
    // lead to the same one.
    EXPECT_EQ(identity.get(), static_cast<IUnknown*>(m_info.get()));

    ComPtr<IMarshal> marshal;
    ASSERT_EQ(HrHex(m_info->QueryInterface(IID_IMarshal, marshal.put_void())), HrHex(S_OK));
    ASSERT_TRUE(marshal);
    // The helper is aggregated: its IUnknown is the object's.
    ComPtr<IUnknown> marshalIdentity;
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, marshalIdentity.put_void()), S_OK);
    EXPECT_EQ(marshalIdentity.get(), identity.get());

    for (const IID& iid : {IKvoMediaTranscoder::iid, ITranscodeProfile::iid, IID_IClassFactory, IID_IBaseFilter}) {
        // A marker that is not null, since a refused QueryInterface must also set the result to
        // null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(HrHex(m_info->QueryInterface(iid, &p)), HrHex(E_NOINTERFACE)) << GuidToString(iid);
        EXPECT_EQ(p, nullptr);
    }
}

// An outer object that counts the references its inner object hands to it.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // The outer object answers IUnknown itself, which makes it the identity of the whole.
        // Everything else goes to the inner object, and while there is none yet the answer is
        // E_NOINTERFACE.
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never deletes, because the object lives on the test's stack. The count starts at 1 for that
    // owner and exists only to be inspected.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    ULONG refs = 1;
    ComPtr<IUnknown> inner;
};

TEST_F(InfoObjectTest, AggregatedTheHelperAndTheInterfaceAnswerForTheOuterObject) {
    Outer outer;
    // COM allows an aggregated object to be created only through IID_IUnknown. The pointer
    // returned is the inner object's own IUnknown, which the outer keeps and does not hand out as
    // its identity.
    ASSERT_EQ(HrHex(CMp3ConverterInfo::_CreatorClass::CreateInstance(&outer, IID_IUnknown, outer.inner.put_void())), HrHex(S_OK));
    {
        ComPtr<IKvoMediaTranscoderInfo> info;
        ASSERT_EQ(HrHex(outer.QueryInterface(IKvoMediaTranscoderInfo::iid, info.put_void())), HrHex(S_OK));
        ComPtr<IMarshal> marshal;
        ASSERT_EQ(HrHex(info->QueryInterface(IID_IMarshal, marshal.put_void())), HrHex(S_OK));
        // One for the stack owner, one for info and one for marshal. Interfaces of an aggregated
        // object count their references on the outer object, including those of the helper nested
        // inside it.
        EXPECT_EQ(outer.refs, 3u);
        ComPtr<IUnknown> identity;
        ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
        EXPECT_EQ(identity.get(), static_cast<IUnknown*>(&outer));
        OutArray profiles;
        EXPECT_EQ(HrHex(info->GetSupportedProfiles(profiles.put())), HrHex(S_OK));
        EXPECT_EQ(ReadProfiles(profiles.get()).size(), 5u);
    }
    // Everything obtained in the block has been released, so any surplus here would be a reference
    // leaked to the outer object.
    EXPECT_EQ(outer.refs, 1u);
    // Lets the inner object go while the outer one is still whole, since the inner's interfaces
    // forward their IUnknown calls to it.
    outer.inner = nullptr;
}

// --- arguments

TEST_F(InfoObjectTest, EverySlotRefusesItsBadArgumentsBeforeDoingAnything) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    ComPtr<ITranscodeProfile> profile = HostProfile(kProfileMp3);
    const PathArg good(mp3);
    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    i4.lVal = 3;
    VARIANT nullString;
    VariantInit(&nullString);
    nullString.vt = VT_BSTR;
    VARIANT empty;
    VariantInit(&empty);
    Bstr text{std::u16string_view(mp3)};
    BSTR textPointer = text.get();
    VARIANT byRef;
    VariantInit(&byRef);
    // This variant refers to a valid path, so a refusal can only be due to the by-reference form
    // and not to the text.
    byRef.vt = VT_BSTR | VT_BYREF;
    byRef.pbstrVal = &textPointer;
    const VARIANT* badPaths[] = {&i4, &nullString, &empty, &byRef};

    // The calls go by table slot: 4 lists the supported profiles, 5 those for a file, 6 asks
    // whether a profile is supported, 7 reads the media properties and 8 creates a transcoder.
    void* info = m_info.get();
    for (const VARIANT* bad : badPaths) {
        SCOPED_TRACE(bad->vt);
        OutArray profiles;
        EXPECT_EQ(HrHex(CallSlot(info, 5, *bad, profiles.put())), HrHex(E_INVALIDARG));
        EXPECT_TRUE(profiles.untouched());
        // Both arguments are bad here, which pins down the order of the checks: slot 5 judges the
        // path before the out pointer.
        EXPECT_EQ(HrHex(CallSlot(info, 5, *bad, static_cast<SAFEARRAY**>(nullptr))), HrHex(E_INVALIDARG));

        // 7 is neither of the two boolean values, so it shows whether a refused call wrote to its
        // result.
        VARIANT_BOOL supported = 7;
        EXPECT_EQ(HrHex(CallSlot(info, 6, *bad, profile.get(), &supported)), HrHex(E_INVALIDARG));
        EXPECT_EQ(supported, 7);

        OutArray properties;
        EXPECT_EQ(HrHex(CallSlot(info, 7, *bad, profile.get(), properties.put())), HrHex(E_INVALIDARG));
        EXPECT_TRUE(properties.untouched());
    }

    EXPECT_EQ(HrHex(CallSlot(info, 4, static_cast<SAFEARRAY**>(nullptr))), HrHex(E_POINTER));
    EXPECT_EQ(HrHex(CallSlot(info, 5, good.get(), static_cast<SAFEARRAY**>(nullptr))), HrHex(E_POINTER));

    VARIANT_BOOL supported = 7;
    EXPECT_EQ(HrHex(CallSlot(info, 6, good.get(), static_cast<ITranscodeProfile*>(nullptr), &supported)), HrHex(E_INVALIDARG));
    EXPECT_EQ(supported, 7);
    EXPECT_EQ(HrHex(CallSlot(info, 6, good.get(), profile.get(), static_cast<VARIANT_BOOL*>(nullptr))), HrHex(E_POINTER));
    // Slot 6 also looks at its inputs first: with profile and result both null the answer is
    // E_INVALIDARG, not E_POINTER.
    EXPECT_EQ(HrHex(CallSlot(info, 6, good.get(), static_cast<ITranscodeProfile*>(nullptr), static_cast<VARIANT_BOOL*>(nullptr))),
              HrHex(E_INVALIDARG));

    OutArray properties;
    EXPECT_EQ(HrHex(CallSlot(info, 7, good.get(), static_cast<ITranscodeProfile*>(nullptr), properties.put())), HrHex(E_INVALIDARG));
    EXPECT_TRUE(properties.untouched());
    EXPECT_EQ(HrHex(CallSlot(info, 7, good.get(), profile.get(), static_cast<SAFEARRAY**>(nullptr))), HrHex(E_POINTER));
    // Slot 7 works the other way round. A null out pointer wins over the bad path and the missing
    // profile, so callers see E_POINTER.
    EXPECT_EQ(HrHex(CallSlot(info, 7, i4, static_cast<ITranscodeProfile*>(nullptr), static_cast<SAFEARRAY**>(nullptr))),
              HrHex(E_POINTER));

    EXPECT_EQ(HrHex(CallSlot(info, 8, static_cast<IKvoMediaTranscoder**>(nullptr))), HrHex(E_POINTER));
}

// --- availability

TEST_F(InfoObjectTest, AvailabilityIsWhetherThePlatformSplitterCanBeCreatedWhateverTheArgument) {
    // Establishes that the splitter exists on this machine, without which the S_OK expected below
    // would mean nothing.
    ASSERT_EQ(HrHex(PlatformSplitter()), HrHex(S_OK));
    // The argument is declared as LONG because CallSlot builds the method's signature from the
    // types it is given.
    for (LONG reserved : {0, 1, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(HrHex(CallSlot(m_info.get(), 3, reserved)), HrHex(S_OK)) << reserved;

    // The creation's own failure is the result.
    KvoFaultArm(KVO_FAULT_CLASS_CREATE, 1);
    EXPECT_EQ(HrHex(m_info->CheckAvailability(0)), HrHex(E_OUTOFMEMORY));
    // Confirms that the failure came from the injected fault, and so that the call really tried to
    // create a class.
    EXPECT_TRUE(KvoFaultFired());
}

// --- transcoder creation

TEST_F(InfoObjectTest, EachCreatedTranscoderIsANewObjectWithOneReference) {
    // Taken as a baseline because the fixture's info object may already count as a lock. Only the
    // difference is checked.
    const LONG locksBefore = ATL::_pAtlModule->GetLockCount();
    ComPtr<IKvoMediaTranscoder> first, second;
    ASSERT_EQ(HrHex(CallSlot(m_info.get(), 8, first.put())), HrHex(S_OK));
    ASSERT_EQ(HrHex(m_info->CreateTranscoder(second.put())), HrHex(S_OK));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // AddRef returns the new count, so 2 means that the object was handed out with exactly one
    // reference. The Release that follows restores it.
    EXPECT_EQ(first->AddRef(), 2u);
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_EQ(ATL::_pAtlModule->GetLockCount(), locksBefore + 2);

    // Sessions of their own: opening one leaves the other closed.
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    ComPtr<ITranscodeProfile> profile = HostProfile(kProfileMp3);
    ASSERT_EQ(HrHex(first->Open(PathArg(mp3).get(), profile.get())), HrHex(S_OK));
    LONGLONG size = 0;
    EXPECT_EQ(HrHex(first->GetSize(&size)), HrHex(S_OK));
    // Stream writes 40 frames by default, and a 128 kbit/s frame at 44.1 kHz without padding is
    // 417 bytes, so the size is 16680.
    EXPECT_EQ(size, 40 * 417);
    EXPECT_EQ(HrHex(second->GetSize(&size)), HrHex(E_FAIL));

    // Both references must be dropped before the count is compared, or the two transcoders would
    // still hold their locks.
    first = nullptr;
    second = nullptr;
    EXPECT_EQ(ATL::_pAtlModule->GetLockCount(), locksBefore);
}

TEST_F(InfoObjectTest, AFailedTranscoderCreationIsTheResultAndHandsOutNothing) {
    // The object's critical section is the first allocation of its construction.
    KvoFaultArm(KVO_FAULT_ALLOC, 1);
    // A raw pointer, because a smart pointer would try to release the marker value. The marker
    // shows that a failed creation sets the result to null.
    IKvoMediaTranscoder* transcoder = reinterpret_cast<IKvoMediaTranscoder*>(1);
    EXPECT_EQ(HrHex(m_info->CreateTranscoder(&transcoder)), HrHex(E_OUTOFMEMORY));
    EXPECT_TRUE(KvoFaultFired());
    EXPECT_EQ(transcoder, nullptr);
}

// --- host classes missing or failing

TEST_F(InfoObjectTest, AnUnregisteredProfileClassFailsEveryListThatNeedsAProfile) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    const std::u16string wave = Write("song.wav", WrapWave(Stream(kCbr128)));
    // The same frames under an extension that yields an empty list: with no profile to build, the
    // call succeeds even without the profile class.
    const std::u16string other = Write("song.ogg", Stream(kCbr128));
    TestClassState state;
    // Made directly by the test and not through the registry, so it remains usable while the host
    // classes are unregistered.
    ComPtr<TestProfile> profile = TestProfile::Make(state, kProfileMp3);
    // Counted after the files are written, so that a difference at the end can only come from the
    // calls in between.
    const int fds = CountOpenFds();
    {
        ScopedUnregisteredHostClasses unregistered;
        OutArray supported;
        EXPECT_EQ(HrHex(m_info->GetSupportedProfiles(supported.put())), HrHex(REGDB_E_CLASSNOTREG));
        EXPECT_TRUE(supported.untouched());
        EXPECT_EQ(ProfilesForFile(m_info.get(), mp3), HrHex(REGDB_E_CLASSNOTREG));
        EXPECT_EQ(ProfilesForFile(m_info.get(), wave), HrHex(REGDB_E_CLASSNOTREG));
        // Lists that need no profile object, and a question that needs none.
        EXPECT_EQ(ProfilesForFile(m_info.get(), other), "[]");
        EXPECT_EQ(Supported(m_info.get(), mp3, profile.get()), "yes");
    }
    EXPECT_EQ(CountOpenFds(), fds);
}

TEST_F(InfoObjectTest, AFailingProfileClassFailsTheListAndLeavesNoProfileAlive) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    // A code the test injects itself. The lists must pass it on unchanged and not turn it into a
    // general failure.
    const HRESULT kFailure = static_cast<HRESULT>(0x8004D00C);
    const struct {
        const char* what;
        void (*arrange)(TestClassState&, HRESULT);
        // Differs from the injected code in the last row only: a class that creates objects
        // without the profile interface leads to E_POINTER.
        HRESULT expected;
    } cases[] = {
        {"put Name fails", [](TestClassState& s, HRESULT hr) { s.failures["put_Name"] = hr; }, kFailure},
        {"put MimeType fails", [](TestClassState& s, HRESULT hr) { s.failures["put_MimeType"] = hr; }, kFailure},
        {"put TimeSeekable fails", [](TestClassState& s, HRESULT hr) { s.failures["put_TimeSeekable"] = hr; }, kFailure},
        {"put ByteSeekable fails", [](TestClassState& s, HRESULT hr) { s.failures["put_ByteSeekable"] = hr; }, kFailure},
        {"put Converted fails", [](TestClassState& s, HRESULT hr) { s.failures["put_Converted"] = hr; }, kFailure},
        {"get Name fails while ordering", [](TestClassState& s, HRESULT hr) { s.failures["get_Name"] = hr; }, kFailure},
        {"the second creation fails", [](TestClassState& s, HRESULT hr) { s.failCreationAt = 2, s.creationFailure = hr; }, kFailure},
        {"no ITranscodeProfile", [](TestClassState& s, HRESULT) { s.withoutInterface = true; }, E_POINTER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool perFile : {false, true}) {
            // Registered anew for every pass, so that injected failures and creation counts do not
            // carry over from one case to the next.
            ScopedTestClass profiles(CLSID_TranscodeProfile, ScopedTestClass::Profiles);
            c.arrange(profiles.state, kFailure);
            OutArray list;
            const HRESULT hr = perFile ? m_info->GetProfilesForFile(PathArg(mp3).get(), list.put()) : m_info->GetSupportedProfiles(list.put());
            EXPECT_EQ(HrHex(hr), HrHex(c.expected)) << (perFile ? "for the file" : "supported");
            EXPECT_TRUE(list.untouched());
            // The list may fail after some profiles have been made, as when the second creation is
            // refused. Those already built must be released as well.
            EXPECT_EQ(profiles.state.live.load(), 0);
        }
    }
}

// --- resource shortage at every platform call

// Runs call (one call of the info object into an out-array) with a fault at
// the 1st, 2nd, ... platform call of the sites until a run meets no fault.
// Every run ends either with the full answer or with E_OUTOFMEMORY and
// nothing handed out, and leaves no host object alive. The answer is read
// once the fault is disarmed.
template <class Call, class Read>
void SweepFaults(uint32_t sites, Call call, Read read) {
    // The first run has no fault armed and supplies the answer that later runs are measured
    // against.
    std::string expected;
    {
        OutArray out;
        const HRESULT hr = call(out);
        ASSERT_EQ(HrHex(hr), HrHex(S_OK));
        expected = read(out.get());
    }
    // If a call makes 12 platform calls, runs 1 to 12 each lose a different one and run 13 meets
    // no fault, which ends the loop.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("fault at call " + std::to_string(nth));
        bool fired = false;
        {
            OutArray out;
            KvoFaultArm(sites, nth);
            const HRESULT hr = call(out);
            // Read before disarming, so the result does not depend on whether disarming clears the
            // record.
            fired = KvoFaultFired();
            KvoFaultDisarm();
            // A call may survive a fault, for instance where the failed step was optional, but
            // then its answer has to be complete. A shortened list reported as success fails here.
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(read(out.get()), expected);
            } else {
                EXPECT_EQ(HrHex(hr), HrHex(E_OUTOFMEMORY));
                EXPECT_TRUE(out.untouched());
            }
            // A run that met no fault has no excuse: it must return exactly S_OK.
            EXPECT_TRUE(fired || hr == S_OK);
        }
        // Placed after the block so that the list, and any profiles in it, has been released
        // before the module is asked.
        EXPECT_EQ(HrHex(HostModule::Get().CanUnloadNow()), HrHex(S_OK));
        if (!fired) break;
        // Stops a sweep that would otherwise go on for ever if a fault were reported in every run.
        ASSERT_LT(nth, 500u) << "no run without a fault";
    }
}

std::string ProfileText(SAFEARRAY* profiles) { return Describe(ReadProfiles(profiles)); }

std::string PropertyText(SAFEARRAY* properties) {
    std::string text;
    for (const std::string& p : ReadProperties(properties)) text += p + ";";
    return text;
}

std::string SupportedProfiles(IKvoMediaTranscoderInfo* info) {
    OutArray profiles;
    const HRESULT hr = info->GetSupportedProfiles(profiles.put());
    return FAILED(hr) ? HrHex(hr) : ProfileText(profiles.get());
}

TEST_F(InfoObjectTest, ShortageAtAnyCallLeavesNoHalfBuiltList) {
    // The path arguments are built outside the sweeps, so their own allocations are neither
    // counted nor made to fail.
    const PathArg mp3(Write("song.mp3", Stream(kCbr128)));
    const PathArg wave(Write("song.wav", WrapWave(Stream(kCbr128))));
    // Profiles of the test's own, so that every host object alive is one the info object made.
    TestClassState state;
    ComPtr<TestProfile> mp3Profile = TestProfile::Make(state, kProfileMp3);
    ComPtr<TestProfile> lpcmProfile = TestProfile::Make(state, kProfileLpcm48000);
    IKvoMediaTranscoderInfo* info = m_info.get();
    for (uint32_t sites : {uint32_t{KVO_FAULT_ALLOC}, uint32_t{KVO_FAULT_CLASS_CREATE}}) {
        SCOPED_TRACE(sites == KVO_FAULT_ALLOC ? "allocation" : "class creation");
        SweepFaults(sites, [&](OutArray& out) { return info->GetSupportedProfiles(out.put()); }, ProfileText);
        SweepFaults(sites, [&](OutArray& out) { return info->GetProfilesForFile(mp3.get(), out.put()); }, ProfileText);
        SweepFaults(sites, [&](OutArray& out) { return info->GetProfilesForFile(wave.get(), out.put()); }, ProfileText);
        SweepFaults(sites, [&](OutArray& out) { return info->GetMediaInfo(mp3.get(), mp3Profile.get(), out.put()); }, PropertyText);
        SweepFaults(sites, [&](OutArray& out) { return info->GetMediaInfo(wave.get(), lpcmProfile.get(), out.put()); }, PropertyText);
    }
}

TEST_F(InfoObjectTest, DescriptorsAreBackToTheStartAfterEveryKindOfCall) {
    std::vector<std::u16string> paths;
    for (const NamedFile& f : KindsOfFiles()) paths.push_back(Write(f.name, f.bytes));
    paths.push_back(WidePath(m_dir.path() / "missing.mp3"));
    std::vector<ComPtr<ITranscodeProfile>> profiles;
    for (const ProfileDefinition& d : kProfileDefinitions) profiles.push_back(HostProfile(d));

    // Taken once the files and profiles exist, so that only the calls below can change the number
    // of open descriptors.
    const int fds = CountOpenFds();
    for (const std::u16string& path : paths) {
        // The answers are ignored on purpose. The set includes a missing file and files of
        // unsuitable content, since failing paths must close what they opened too.
        ProfilesForFile(m_info.get(), path);
        for (const ComPtr<ITranscodeProfile>& p : profiles) {
            Supported(m_info.get(), path, p.get());
            MediaInfo(m_info.get(), path, p.get());
        }
    }
    SupportedProfiles(m_info.get());
    EXPECT_EQ(m_info->CheckAvailability(0), S_OK);
    EXPECT_EQ(CountOpenFds(), fds);
}

// --- diagnostic lines

// An application logger writing every level into a directory of its own.
class ScopedLog {
public:
    ScopedLog() {
        // The file name repeats the application name passed to the logger below, and the file is
        // written before that logger is created.
        m_dir.WriteText("kivo.middle.KvoMp3Transcoder.applog.xml",
                        "<config><FILTERLIST><FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"4\"/></FILTERLIST></config>");
        m_logger = new CAppLogger(u"Default", u"kivo.middle.KvoMp3Transcoder", WidePath(m_dir.path()) + u"/");
        // The logger is a process-wide global, so only one ScopedLog may exist at a time.
        g_pAppLogger = m_logger;
    }
    ~ScopedLog() {
        // Cleared before the logger is deleted, so that no code can log through a dangling
        // pointer. The directory is a member and goes only after this body has run.
        g_pAppLogger = nullptr;
        delete m_logger;
    }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;

    // The " {file,line}" end of every message line after the process header.
    std::vector<std::string> Locations() const {
        std::vector<std::string> locations;
        // Read while the logger is still alive, so its lines must have reached the file by then.
        std::ifstream in(m_dir.path() / "kivo.log", std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // Searches from the end, so that braces inside the message text do not matter. For "
            // {a,1}" the result is "{a,1}", without the leading space. Lines without such an
            // ending are skipped.
            const size_t brace = line.rfind(" {");
            if (brace != std::string::npos) locations.push_back(line.substr(brace + 1, line.find('}', brace) - brace));
        }
        return locations;
    }

private:
    TempDir m_dir;
    CAppLogger* m_logger;
};

TEST_F(InfoObjectTest, EachSlotLogsItsFailuresUnderItsOwnLineAndArgumentsAreNotLogged) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    TestClassState state;
    state.failures["get_MimeType"] = E_ACCESSDENIED;
    ComPtr<TestProfile> failing = TestProfile::Make(state, kProfileMp3);
    ComPtr<ITranscodeProfile> lpcm96{HostProfile(ProfileValues{u"LPCM", u"audio/L16;rate=96000;channels=2", VARIANT_TRUE, VARIANT_TRUE,
                                                               VARIANT_FALSE})};
    // Created after the files and profiles, so that nothing from the preparation appears in the
    // log.
    ScopedLog log;

    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    OutArray unused;
    VARIANT_BOOL answer = 0;
    EXPECT_EQ(m_info->GetSupportedProfiles(nullptr), E_POINTER);
    EXPECT_EQ(m_info->GetProfilesForFile(i4, unused.put()), E_INVALIDARG);
    EXPECT_EQ(m_info->IsProfileSupported(PathArg(mp3).get(), nullptr, &answer), E_INVALIDARG);
    // The profile would fail with E_ACCESSDENIED if its type were read. E_POINTER shows that the
    // out pointer is checked before the profile is touched.
    EXPECT_EQ(m_info->GetMediaInfo(PathArg(mp3).get(), failing.get(), nullptr), E_POINTER);
    EXPECT_EQ(m_info->CreateTranscoder(nullptr), E_POINTER);
    EXPECT_TRUE(log.Locations().empty());

    KvoFaultArm(KVO_FAULT_CLASS_CREATE, 1);
    EXPECT_EQ(m_info->CheckAvailability(0), E_OUTOFMEMORY);
    // Armed afresh before each call, since the previous fault has already been spent on the call
    // before.
    KvoFaultArm(KVO_FAULT_CLASS_CREATE, 1);
    EXPECT_EQ(m_info->GetSupportedProfiles(unused.put()), E_OUTOFMEMORY);
    KvoFaultArm(KVO_FAULT_CLASS_CREATE, 1);
    EXPECT_EQ(m_info->GetProfilesForFile(PathArg(mp3).get(), unused.put()), E_OUTOFMEMORY);
    KvoFaultDisarm();
    EXPECT_EQ(m_info->IsProfileSupported(PathArg(mp3).get(), failing.get(), &answer), E_ACCESSDENIED);
    // The same code as a refused argument, but found only when the 96 kHz profile is compared with
    // the 44.1 kHz file, and therefore logged.
    EXPECT_EQ(m_info->GetMediaInfo(PathArg(mp3).get(), lpcm96.get(), unused.put()), E_INVALIDARG);
    KvoFaultArm(KVO_FAULT_ALLOC, 1);
    IKvoMediaTranscoder* transcoder = nullptr;
    EXPECT_EQ(m_info->CreateTranscoder(&transcoder), E_OUTOFMEMORY);
    KvoFaultDisarm();

    // One entry for each of the six failing calls, in the order they were made: availability,
    // supported profiles, profiles for a file, profile support, media properties, transcoder
    // creation. The numbers are part of the expected log text, so changing them in the converter
    // means changing them here.
    EXPECT_EQ(log.Locations(), (std::vector<std::string>{"{.\\Mp3ConverterInfo,48}", "{.\\Mp3ConverterInfo,70}", "{.\\Mp3ConverterInfo,236}",
                                                         "{.\\Mp3ConverterInfo,364}", "{.\\Mp3ConverterInfo,474}",
                                                         "{.\\Mp3ConverterInfo,503}"}));
}

}  // namespace
}  // namespace kvo::test
