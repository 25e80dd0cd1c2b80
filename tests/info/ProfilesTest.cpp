// Profile lists and the profile support test, called as a host calls them.
#include <gtest/gtest.h>

#include "InfoFiles.h"
#include "InfoTestSupport.h"
#include "info/Mp3ConverterInfo.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

// The five profiles the info object offers, as plain values. MP3, MP3X and the unnamed one pass
// audio/mpeg through: ByteSeekable set, Converted clear. The two LPCM ones are the reverse and
// differ only in the rate of their media type. Expected lists below are built from these and
// compared as text through Describe.
const ProfileValues kMp3 = ProfileValues::Of(kProfileMp3);
const ProfileValues kMp3X = ProfileValues::Of(kProfileMp3X);
const ProfileValues kUnnamed = ProfileValues::Of(kProfileUnnamed);
const ProfileValues kLpcm44 = ProfileValues::Of(kProfileLpcm44100);
const ProfileValues kLpcm48 = ProfileValues::Of(kProfileLpcm48000);

// File tests go through m_info as a host would; the ordering and creation tests call static
// functions of CMp3ConverterInfo directly, with profiles from HostProfile or TestProfile. A
// TestProfile reports to a TestClassState, which counts live objects and injects failures, so the
// state has to be declared before the profiles that use it.
class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostModule::Get();
        ASSERT_TRUE(m_info);
    }
    void TearDown() override { EXPECT_EQ(HrHex(HostModule::Get().CanUnloadNow()), HrHex(S_OK)) << "host objects left alive"; }

    std::u16string Write(const std::string& name, const Bytes& bytes) { return WidePath(m_dir.Write(name, bytes)); }

    TempDir m_dir;
    ComPtr<IKvoMediaTranscoderInfo> m_info = NewInfo();
};

TEST_F(ProfilesTest, SupportedProfilesAreTheFiveInTheirOrderWithTheirFlags) {
    OutArray profiles;
    // Slot 4 is GetSupportedProfiles, called by position here and by name below, so both ways have
    // to reach the same method. The list comes in the order OrderProfiles gives: named
    // pass-through, named converted, unnamed.
    ASSERT_EQ(HrHex(CallSlot(m_info.get(), 4, profiles.put())), HrHex(S_OK));
    EXPECT_EQ(Describe(ReadProfiles(profiles.get())), Describe({kMp3, kMp3X, kLpcm44, kLpcm48, kUnnamed}));

    // Every call hands out objects of its own: the host may change them.
    OutArray again;
    ASSERT_EQ(HrHex(m_info->GetSupportedProfiles(again.put())), HrHex(S_OK));
    const std::vector<ComPtr<IUnknown>> first = ArrayElements(profiles.get());
    const std::vector<ComPtr<IUnknown>> second = ArrayElements(again.get());
    ASSERT_EQ(first.size(), second.size());
    // Both arrays are held at once, so an address cannot be reused and unequal pointers mean
    // distinct objects.
    for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].get(), second[i].get()) << i;
}

TEST_F(ProfilesTest, ProfileObjectsAreFilledInTheirOrderAndTheUnnamedOneGetsAnEmptyName) {
    ScopedTestClass profiles(CLSID_TranscodeProfile, ScopedTestClass::Profiles);
    OutArray list;
    ASSERT_EQ(HrHex(m_info->GetSupportedProfiles(list.put())), HrHex(S_OK));
    // Five profiles with five puts each are 25 calls. Later calls, such as the reads made for the
    // ordering, land in the same log and are cut off here. The creation order, LPCM first, differs
    // from that of the finished list, which is settled afterwards.
    const std::vector<std::string> puts(profiles.state.calls.begin(), profiles.state.calls.begin() + 25);
    EXPECT_EQ(puts, (std::vector<std::string>{
                        "put_Name(LPCM)", "put_MimeType(audio/L16;rate=44100;channels=2)", "put_TimeSeekable(-1)", "put_ByteSeekable(0)",
                        "put_Converted(-1)",  //
                        "put_Name(LPCM)", "put_MimeType(audio/L16;rate=48000;channels=2)", "put_TimeSeekable(-1)", "put_ByteSeekable(0)",
                        "put_Converted(-1)",  //
                        "put_Name(MP3)", "put_MimeType(audio/mpeg)", "put_TimeSeekable(-1)", "put_ByteSeekable(-1)", "put_Converted(0)",  //
                        "put_Name(MP3X)", "put_MimeType(audio/mpeg)", "put_TimeSeekable(-1)", "put_ByteSeekable(-1)", "put_Converted(0)",  //
                        "put_Name()", "put_MimeType(audio/mpeg)", "put_TimeSeekable(-1)", "put_ByteSeekable(-1)", "put_Converted(0)",
                    }));
    EXPECT_EQ(profiles.state.created, 5);
}

TEST_F(ProfilesTest, AProfileWithoutANameGetsNoNamePut) {
    ScopedTestClass profiles(CLSID_TranscodeProfile, ScopedTestClass::Profiles);
    {
        // std::nullopt leaves the name untouched, unlike an empty name, which is put as such. The
        // three flags are TimeSeekable, ByteSeekable and Converted, in the order of the puts,
        // whereas ProfileValues starts with Converted.
        ComPtr<ITranscodeProfile> p = CMp3ConverterInfo::CreateProfile(u"audio/mpeg", std::nullopt, true, false, true);
        ASSERT_TRUE(p);
        EXPECT_EQ(profiles.state.calls,
                  (std::vector<std::string>{"put_MimeType(audio/mpeg)", "put_TimeSeekable(-1)", "put_ByteSeekable(0)", "put_Converted(-1)"}));
    }
}

struct FileCase {
    const char* what;
    std::string name;
    Bytes bytes;
    std::vector<ProfileValues> expected;
};

TEST_F(ProfilesTest, ProfileChoiceByStreamTypeBitRateAndSampleRate) {
    const FileCase cases[] = {
        {"MPEG-1 Layer III 128 kbit/s 44.1 kHz", "a.mp3", Stream({MpegVersion::Mpeg1, 3, 128, 44100}), {kMp3, kLpcm44}},
        {"MPEG-1 Layer III 48 kHz", "b.mp3", Stream({MpegVersion::Mpeg1, 3, 128, 48000}), {kMp3, kLpcm48}},
        {"MPEG-1 Layer III 32 kHz", "c.mp3", Stream({MpegVersion::Mpeg1, 3, 128, 32000}), {kMp3, kLpcm44}},
        {"MPEG-1 Layer III 32 kbit/s", "c2.mp3", Stream({MpegVersion::Mpeg1, 3, 32, 44100}), {kMp3, kLpcm44}},
        {"MPEG-1 Layer III 320 kbit/s", "c3.mp3", Stream({MpegVersion::Mpeg1, 3, 320, 48000}), {kMp3, kLpcm48}},
        {"MPEG-2 Layer III 64 kbit/s 22.05 kHz", "d.mp3", Stream({MpegVersion::Mpeg2, 3, 64, 22050}), {kMp3X, kLpcm44}},
        {"MPEG-2 Layer III 144 kbit/s", "e.mp3", Stream({MpegVersion::Mpeg2, 3, 144, 22050}), {kLpcm44, kUnnamed}},
        {"MPEG-2 Layer III 8 kbit/s 16 kHz", "f.mp3", Stream({MpegVersion::Mpeg2, 3, 8, 16000}), {kMp3X, kLpcm44}},
        {"MPEG-2 Layer III 160 kbit/s 24 kHz", "g.mp3", Stream({MpegVersion::Mpeg2, 3, 160, 24000}), {kMp3X, kLpcm44}},
        {"MPEG-2.5 Layer III 11.025 kHz", "h.mp3", Stream({MpegVersion::Mpeg25, 3, 32, 11025}), {kLpcm44, kUnnamed}},
        {"MPEG-1 Layer II 44.1 kHz", "i.mp3", Stream({MpegVersion::Mpeg1, 2, 192, 44100}), {kLpcm44, kUnnamed}},
        {"MPEG-1 Layer I 48 kHz", "j.mp3", Stream({MpegVersion::Mpeg1, 1, 128, 48000}), {kLpcm48, kUnnamed}},
        {"MPEG-2 Layer II 64 kbit/s", "k.mp3", Stream({MpegVersion::Mpeg2, 2, 64, 22050}), {kLpcm44, kUnnamed}},
        {"RIFF RMP3 at 48 kHz", "l.rmp", WrapRmp3(Stream({MpegVersion::Mpeg1, 3, 128, 48000})), {kLpcm48}},
        {"RIFF RMP3 at 32 kHz", "m.RMP", WrapRmp3(Stream({MpegVersion::Mpeg1, 3, 128, 32000})), {kLpcm44}},
        {"MPEG in WAVE at 48 kHz", "n.wav", WrapWave(Stream({MpegVersion::Mpeg1, 3, 128, 48000}), {0x0055, 2, 48000}), {kLpcm48}},
        {"MPEG in WAVE at 44.1 kHz", "o.Wav", WrapWave(Stream({MpegVersion::Mpeg1, 3, 128, 44100})), {kLpcm44}},
        {"MPEG-2 in WAVE at 22.05 kHz", "p.wav", WrapWave(Stream({MpegVersion::Mpeg2, 3, 64, 22050}), {0x0055, 1, 22050}), {kLpcm44}},
        {"upper-case extension", "q.MP3", Stream({MpegVersion::Mpeg1, 3, 128, 44100}), {kMp3, kLpcm44}},
        {"ID3v2 and ID3v1 tags", "r.mp3", TaggedMp3(100000).bytes, {kMp3, kLpcm44}},
        {"encoded 128 kbit/s 44.1 kHz", "s.mp3", EncodeMp3({44100, 2, 500}), {kMp3, kLpcm44}},
        {"encoded VBR 48 kHz", "t.mp3", EncodeMp3({48000, 2, 500, 440, 4000}, {128, true}), {kMp3, kLpcm48}},
        {"encoded MPEG-2 mono 22.05 kHz", "u.mp3", EncodeMp3({22050, 1, 500}, {64}), {kMp3X, kLpcm44}},
        {"encoded Layer II 44.1 kHz", "v.mp3", EncodeMp2({44100, 2, 500}), {kLpcm44, kUnnamed}},
        {"other extension", "w.mpeg", Stream({MpegVersion::Mpeg1, 3, 128, 44100}), {}},
        {"space after the extension", "x.mp3 ", Stream({MpegVersion::Mpeg1, 3, 128, 44100}), {}},
        {"not MPEG", "y.mp3", Bytes(8192, 'x'), {}},
        {"PCM WAVE", "z.wav", WrapWave(Bytes(8192, 0), {0x0001, 2, 44100, 176400, 4, 16}), {}},
        {"AVI", "avi.wav", Riff("AVI ", Chunk("data", Stream({MpegVersion::Mpeg1, 3, 128, 44100}))), {}},
        {"a single frame, cut off by the probe rule", "tiny.mp3", Stream({MpegVersion::Mpeg1, 3, 32, 48000}, 1), {}},
        {"empty", "empty.mp3", Bytes{}, {}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ProfilesForFile(m_info.get(), Write(c.name, c.bytes)), Describe(c.expected));
    }
}

TEST_F(ProfilesTest, PathsThatNameNoFileGiveAnEmptyList) {
    // The directory has the right extension, so only its not being a file can keep the list empty.
    const std::u16string directory = WidePath(m_dir.MakeDir("folder.mp3"));
    for (const std::u16string& path : {WidePath(m_dir.path() / "missing.mp3"), directory, std::u16string(u".mp3"), std::u16string(u"")}) {
        SCOPED_TRACE(ToUtf8(path));
        OutArray profiles;
        ASSERT_EQ(HrHex(CallSlot(m_info.get(), 5, PathArg(path).get(), profiles.put())), HrHex(S_OK));
        EXPECT_TRUE(ReadProfiles(profiles.get()).empty());
    }
}

// --- ordering hand-made lists

CVariantArray ListOf(const std::vector<ITranscodeProfile*>& profiles) {
    CVariantArray list;
    for (ITranscodeProfile* p : profiles) list.Append(p);
    return list;
}

// Indices rather than values tell which of two equal profiles survived. expected is shorter than
// input when duplicates are dropped.
struct OrderCase {
    const char* what;
    std::vector<ProfileValues> input;
    std::vector<size_t> expected;  // indices into input
};

// v is a copy, so the shared constants stay as they are and a case can differ from its neighbour
// in just one value. change is a plain function pointer, which allows only lambdas without
// captures.
ProfileValues With(ProfileValues v, void (*change)(ProfileValues&)) {
    change(v);
    return v;
}

TEST_F(ProfilesTest, OrderingGroupsNamedBeforeUnnamedAndPassThroughBeforeConvertedAndDropsExactDuplicates) {
    const ProfileValues namedConverted{u"X", u"audio/L16", VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE};
    const ProfileValues unnamedConverted{u"", u"audio/L16;rate=48000;channels=2", VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE};
    // The groups are named pass-through, named converted, unnamed pass-through and unnamed
    // converted, and the input order holds within each. For {MP3X, LPCM 48, MP3, LPCM 44.1,
    // unnamed} the first group takes 0 and 2, the second 1 and 3, the third 4. A profile is
    // dropped only if all five values equal those of an earlier one exactly, including letter
    // case, trailing spaces and the raw flag value, where 1 and VARIANT_TRUE differ.
    const OrderCase cases[] = {
        {"empty list", {}, {}},
        {"the four groups reversed", {unnamedConverted, kUnnamed, namedConverted, kMp3}, {3, 2, 1, 0}},
        {"input order kept within each group", {kMp3X, kLpcm48, kMp3, kLpcm44, kUnnamed}, {0, 2, 1, 3, 4}},
        {"an exact duplicate goes, the first stays", {kMp3, kLpcm44, kMp3, kLpcm44}, {0, 1}},
        {"duplicates apart in the input", {kLpcm44, kMp3X, kUnnamed, kMp3X, kUnnamed, kLpcm44}, {1, 0, 2}},
        {"media type differs in letter case", {kMp3, With(kMp3, [](ProfileValues& v) { v.mimeType = u"AUDIO/MPEG"; })}, {0, 1}},
        {"media type differs in length", {kMp3, With(kMp3, [](ProfileValues& v) { v.mimeType = u"audio/mpeg "; })}, {0, 1}},
        {"name differs in letter case", {kMp3, With(kMp3, [](ProfileValues& v) { v.name = u"mp3"; })}, {0, 1}},
        {"name differs in length", {kMp3, With(kMp3, [](ProfileValues& v) { v.name = u"MP3 "; })}, {0, 1}},
        {"TimeSeekable differs", {kMp3, With(kMp3, [](ProfileValues& v) { v.timeSeekable = VARIANT_FALSE; })}, {0, 1}},
        {"ByteSeekable differs", {kLpcm44, With(kLpcm44, [](ProfileValues& v) { v.byteSeekable = VARIANT_TRUE; })}, {0, 1}},
        {"flag 1 is not VARIANT_TRUE", {kMp3, With(kMp3, [](ProfileValues& v) { v.byteSeekable = 1; })}, {0, 1}},
        // Converted 1 is not set: the profile joins the pass-through group.
        {"Converted 1 groups as clear", {kLpcm44, With(kLpcm44, [](ProfileValues& v) { v.converted = 1; })}, {1, 0}},
        {"Converted set on an unnamed profile", {With(kUnnamed, [](ProfileValues& v) { v.converted = VARIANT_TRUE; }), kUnnamed}, {1, 0}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        // profiles owns the objects and input borrows them. When profiles grows, only the ComPtrs
        // move, so the raw pointers stay valid.
        std::vector<ComPtr<ITranscodeProfile>> profiles;
        std::vector<ITranscodeProfile*> input;
        for (const ProfileValues& v : c.input) {
            profiles.push_back(HostProfile(v));
            input.push_back(profiles.back().get());
        }
        CVariantArray list = ListOf(input);
        CVariantArray ordered = CMp3ConverterInfo::OrderProfiles(list.Get());

        const std::vector<ComPtr<IUnknown>> elements = ArrayElements(ordered.Get());
        ASSERT_EQ(elements.size(), c.expected.size());
        // Pointers are compared, so the ordered list has to hold the very objects of the input and
        // not copies with equal values.
        for (size_t i = 0; i < elements.size(); ++i)
            EXPECT_EQ(elements[i].get(), static_cast<IUnknown*>(profiles[c.expected[i]].get())) << "position " << i;
        // The list ordered is left as it was.
        EXPECT_EQ(ArrayElements(list.Get()).size(), c.input.size());
    }
}

TEST_F(ProfilesTest, OrderedElementsHoldTheirOwnReferences) {
    TestClassState state;
    {
        ComPtr<TestProfile> a = TestProfile::Make(state, kLpcm44);
        ComPtr<TestProfile> b = TestProfile::Make(state, kMp3);
        CVariantArray ordered;
        {
            // The first profile is in the list twice; the ordering has to drop the second entry
            // without upsetting the reference count of the object both entries share. The list
            // itself goes at the end of this block, so its references cannot be what keeps the
            // profiles alive.
            CVariantArray list = ListOf({a.get(), b.get(), a.get()});
            ordered = CMp3ConverterInfo::OrderProfiles(list.Get());
        }
        a = nullptr;
        b = nullptr;
        // The ordered array alone keeps both alive.
        EXPECT_EQ(state.live.load(), 2);
        EXPECT_EQ(Describe(ReadProfiles(ordered.Get())), Describe({kMp3, kLpcm44}));
    }
    // ordered went with the block above. Zero means that its references were the last and that
    // each was released.
    EXPECT_EQ(state.live.load(), 0);
}

TEST_F(ProfilesTest, OrderingFailsOnElementsThatAreNoProfiles) {
    TestClassState state;
    ComPtr<TestProfile> profile = TestProfile::Make(state, kMp3);
    {
        // The object now refuses the profile interface when asked, and the ordering has to pass
        // that E_NOINTERFACE on instead of skipping the element.
        state.withoutInterface = true;
        CVariantArray list = ListOf({profile.get()});
        EXPECT_EQ(HrHex(RaisedHr([&] { CMp3ConverterInfo::OrderProfiles(list.Get()); })), HrHex(E_NOINTERFACE));
        state.withoutInterface = false;
    }
    {
        // An array of the right type, VT_VARIANT, whose one element is a BSTR rather than an
        // object. There is nothing to ask for an interface, and the result is E_INVALIDARG instead
        // of E_NOINTERFACE.
        SAFEARRAYBOUND bound{1, 0};
        SAFEARRAY* texts = SafeArrayCreate(VT_VARIANT, 1, &bound);
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(u"MP3");
        LONG index = 0;
        ASSERT_EQ(SafeArrayPutElement(texts, &index, &text), S_OK);
        // SafeArrayPutElement stored a copy of the variant with a string of its own, so the local
        // one is freed here and the array's by SafeArrayDestroy.
        VariantClear(&text);
        EXPECT_EQ(HrHex(RaisedHr([&] { CMp3ConverterInfo::OrderProfiles(texts); })), HrHex(E_INVALIDARG));
        SafeArrayDestroy(texts);
    }
    EXPECT_EQ(state.live.load(), 1);
}

TEST_F(ProfilesTest, OrderingPassesAFailingGetterOn) {
    TestClassState state;
    // Two equal profiles make the ordering compare all five values, since a single difference
    // would settle that they are no duplicates. That way each getter in the loop gets called.
    ComPtr<TestProfile> a = TestProfile::Make(state, kMp3);
    ComPtr<TestProfile> b = TestProfile::Make(state, kMp3);
    CVariantArray list = ListOf({a.get(), b.get()});
    for (const char* getter : {"get_Name", "get_Converted", "get_MimeType", "get_TimeSeekable", "get_ByteSeekable"}) {
        SCOPED_TRACE(getter);
        // Assigning the whole map removes the failure of the round before, so just one getter
        // fails at a time.
        state.failures = {{getter, static_cast<HRESULT>(0x80040155)}};
        try {
            CMp3ConverterInfo::OrderProfiles(list.Get());
            ADD_FAILURE() << "no failure";
        } catch (const _com_error& e) {
            EXPECT_EQ(HrHex(e.Error()), HrHex(0x80040155));
        }
    }
}

// --- the profile support test

struct SupportCase {
    const char* what;
    const char* file;
    ProfileValues profile;
    bool supported;
};

// The defaults are the flags an LPCM profile needs, so that a case names only what it varies. The
// media type has no default, since its rate and channels decide much of the answer.
ProfileValues Lpcm(std::u16string mimeType, VARIANT_BOOL converted = VARIANT_TRUE, VARIANT_BOOL byteSeekable = VARIANT_FALSE) {
    return {u"LPCM", std::move(mimeType), converted, VARIANT_TRUE, byteSeekable};
}
// ByteSeekable is fixed at VARIANT_TRUE here. The pass-through cases vary Converted and
// TimeSeekable, and clearing the latter changes nothing in the answer.
ProfileValues PassThrough(std::u16string name, std::u16string mimeType = u"audio/mpeg", VARIANT_BOOL converted = VARIANT_FALSE,
                          VARIANT_BOOL timeSeekable = VARIANT_TRUE) {
    return {std::move(name), std::move(mimeType), converted, timeSeekable, VARIANT_TRUE};
}

TEST_F(ProfilesTest, ProfileSupportRules) {
    Write("mpeg1.mp3", Stream({MpegVersion::Mpeg1, 3, 128, 44100}));
    Write("mpeg25.mp3", Stream({MpegVersion::Mpeg25, 3, 32, 11025}));
    Write("wave.wav", WrapWave(Stream({MpegVersion::Mpeg1, 3, 128, 48000}), {0x0055, 2, 48000}));
    Write("riff.rmp", WrapRmp3(Stream({MpegVersion::Mpeg1, 3, 128, 44100})));
    Write("mpeg1.mpeg", Stream({MpegVersion::Mpeg1, 3, 128, 44100}));
    Write("text.mp3", Bytes(4096, 'x'));
    // The name picks the rules: exactly LPCM means conversion, anything else pass-through, where
    // MP3, MP3X and the empty name are accepted. Flags count as set only at VARIANT_TRUE, so
    // Converted 1 passes in pass-through and fails in LPCM. LPCM takes two channels of 16 bits at
    // 44100 or 48000 Hz, whatever the file's rate. The test is wider than the list for a file: a
    // 44.1 kHz stream is listed with LPCM 44.1 kHz alone but supports 48 kHz too, and an MPEG-2.5
    // stream supports MP3 without being listed for it.
    const SupportCase cases[] = {
        {"MP3X with the media type in upper case", "mpeg1.mp3", PassThrough(u"MP3X", u"AUDIO/MPEG"), true},
        {"MP3", "mpeg1.mp3", PassThrough(u"MP3"), true},
        {"unnamed", "mpeg1.mp3", PassThrough(u""), true},
        {"name mp3 in lower case", "mpeg1.mp3", PassThrough(u"mp3"), false},
        {"name MP3 with a space", "mpeg1.mp3", PassThrough(u"MP3 "), false},
        {"name LPCM with a space takes the pass-through rules", "mpeg1.mp3", PassThrough(u"LPCM "), false},
        {"pass-through with Converted set", "mpeg1.mp3", PassThrough(u"MP3", u"audio/mpeg", VARIANT_TRUE), false},
        {"pass-through with Converted 1", "mpeg1.mp3", PassThrough(u"MP3", u"audio/mpeg", 1), true},
        {"pass-through without TimeSeekable", "mpeg1.mp3", PassThrough(u"MP3", u"audio/mpeg", VARIANT_FALSE, VARIANT_FALSE), true},
        {"pass-through with a PCM media type", "mpeg1.mp3", PassThrough(u"MP3", u"audio/L16;rate=44100;channels=2"), false},
        {"pass-through with parameters on audio/mpeg", "mpeg1.mp3", PassThrough(u"MP3", u"audio/mpeg;layer=3"), false},
        {"the name is not matched to the stream", "mpeg25.mp3", PassThrough(u"MP3"), true},
        {"LPCM 48 kHz on a 44.1 kHz file", "mpeg1.mp3", Lpcm(u"audio/L16;rate=48000;channels=2"), true},
        {"LPCM 44.1 kHz", "mpeg1.mp3", Lpcm(u"audio/L16;rate=44100;channels=2"), true},
        {"LPCM type in upper case", "mpeg1.mp3", Lpcm(u"AUDIO/l16;rate=44100;channels=2"), true},
        {"LPCM with Converted clear", "mpeg1.mp3", Lpcm(u"audio/L16;rate=48000;channels=2", VARIANT_FALSE), false},
        {"LPCM with Converted 1", "mpeg1.mp3", Lpcm(u"audio/L16;rate=48000;channels=2", 1), false},
        {"LPCM with ByteSeekable set", "mpeg1.mp3", Lpcm(u"audio/L16;rate=48000;channels=2", VARIANT_TRUE, VARIANT_TRUE), false},
        {"LPCM with ByteSeekable 1", "mpeg1.mp3", Lpcm(u"audio/L16;rate=48000;channels=2", VARIANT_TRUE, 1), true},
        {"LPCM at 96 kHz", "mpeg1.mp3", Lpcm(u"audio/L16;rate=96000;channels=2"), false},
        {"LPCM with one channel by default", "mpeg1.mp3", Lpcm(u"audio/L16"), false},
        {"LPCM with 24 bits", "mpeg1.mp3", Lpcm(u"audio/L24;rate=44100;channels=2"), false},
        {"LPCM with a media type that does not parse", "mpeg1.mp3", Lpcm(u"audio/mpeg"), false},
        {"LPCM with a key written Rate", "mpeg1.mp3", Lpcm(u"audio/L16;Rate=48000;channels=2"), true},
        {"WAVE in MP3", "wave.wav", PassThrough(u"MP3"), false},
        {"WAVE in unnamed", "wave.wav", PassThrough(u""), false},
        {"WAVE in LPCM", "wave.wav", Lpcm(u"audio/L16;rate=44100;channels=2"), true},
        {"RMP3 in MP3X", "riff.rmp", PassThrough(u"MP3X"), false},
        {"RMP3 in LPCM", "riff.rmp", Lpcm(u"audio/L16;rate=48000;channels=2"), true},
        {"other extension", "mpeg1.mpeg", PassThrough(u"MP3"), false},
        {"other extension in LPCM", "mpeg1.mpeg", Lpcm(u"audio/L16;rate=44100;channels=2"), false},
        {"missing file", "missing.mp3", PassThrough(u"MP3"), false},
        {"missing file in LPCM", "missing.mp3", Lpcm(u"audio/L16;rate=44100;channels=2"), false},
        {"not MPEG", "text.mp3", Lpcm(u"audio/L16;rate=44100;channels=2"), false},
    };
    for (const SupportCase& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<ITranscodeProfile> profile = HostProfile(c.profile);
        // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so an answer that was not written fails the
        // comparison below.
        VARIANT_BOOL supported = 7;
        ASSERT_EQ(HrHex(CallSlot(m_info.get(), 6, PathArg(m_dir.path() / c.file).get(), profile.get(), &supported)), HrHex(S_OK));
        EXPECT_EQ(supported, c.supported ? VARIANT_TRUE : VARIANT_FALSE);
    }
}

TEST_F(ProfilesTest, NullTextsOfAProfileReadAsEmpty) {
    const std::u16string mp3 = Write("a.mp3", Stream({MpegVersion::Mpeg1, 3, 128, 44100}));
    TestClassState state;
    ComPtr<TestProfile> unnamed = TestProfile::Make(state, kMp3);
    // A null name counts as the empty one, so the profile is taken as the unnamed pass-through
    // profile. A null media type also reads as empty and does not match audio/mpeg, which makes
    // the answer no and not a failure.
    unnamed->name = std::nullopt;
    EXPECT_EQ(Supported(m_info.get(), mp3, unnamed.get()), "yes");
    ComPtr<TestProfile> noType = TestProfile::Make(state, kMp3);
    noType->mimeType = std::nullopt;
    EXPECT_EQ(Supported(m_info.get(), mp3, noType.get()), "no");
}

TEST_F(ProfilesTest, AFailingProfileCallIsTheResultAndTheAnswerIsNotWritten) {
    const std::u16string mp3 = Write("a.mp3", Stream({MpegVersion::Mpeg1, 3, 128, 44100}));
    const std::u16string other = Write("a.ogg", Stream({MpegVersion::Mpeg1, 3, 128, 44100}));
    const HRESULT kFailure = static_cast<HRESULT>(0x8004D00A);
    // The rows pin the order of the tests. A getter that is reached turns its failure into the
    // result; one that an earlier rule makes needless is not called, and the answer is a plain no.
    // The extension goes first, then name and media type, then the flags: MP4 is refused by name
    // before Converted is read, and 22050 Hz by media type before ByteSeekable.
    struct Case {
        const char* getter;
        ProfileValues profile;
        std::u16string path;
        std::string expected;
    } cases[] = {
        {"get_MimeType", kMp3, mp3, HrHex(kFailure)},
        {"get_Name", kLpcm44, mp3, HrHex(kFailure)},
        {"get_Converted", kMp3, mp3, HrHex(kFailure)},
        {"get_Converted", kLpcm48, mp3, HrHex(kFailure)},
        {"get_ByteSeekable", kLpcm44, mp3, HrHex(kFailure)},
        // The extension rule comes first: the profile is not asked at all.
        {"get_MimeType", kMp3, other, "no"},
        // Tests a rule already failed does not reach.
        {"get_Converted", PassThrough(u"MP4"), mp3, "no"},
        {"get_ByteSeekable", Lpcm(u"audio/L16;rate=22050;channels=2"), mp3, "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.getter) + " " + ToUtf8(c.profile.name) + " " + ToUtf8(c.path));
        TestClassState state;
        state.failures = {{c.getter, kFailure}};
        ComPtr<TestProfile> profile = TestProfile::Make(state, c.profile);
        EXPECT_EQ(Supported(m_info.get(), c.path, profile.get()), c.expected);
    }
}

}  // namespace
}  // namespace kvo::test
