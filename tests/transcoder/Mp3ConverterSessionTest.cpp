// The session of the transcoder as a host drives it: the object frame, the
// profile and file tests of Open, the states, and what every failure leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <win/faults.h>

#include "TranscoderTestSupport.h"
#include "media/Mp3FileInfo.h"
#include "support/Hresult.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"
#include "transcoder/Mp3Converter.h"

namespace kvo::test {
namespace {

// Drives the transcoder through its COM interface on small generated MP3 files and checks both the
// results and what is left behind. The fixture counts descriptors and writes one tagged file
// before a test; afterwards the descriptor count must be back and the module's lock count must be
// zero. Much of the work is done by tables whose rows set up a transcoder, bring it to a state
// through Open, Start or Close, and compare an HRESULT. Follow-up calls then reveal the state:
// GetSize or Start answering E_FAIL shows a closed session, and SeekByte answering E_FAIL in
// pass-through shows a closed or running one.
constexpr FrameSpec kCbr128{};  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 417-byte frames

// The default file is 510 + 40 × 417 + 128 = 17,318 bytes: a 500-byte ID3v2 body with its 10-byte
// header, the audio, and the ID3v1 tag. Tests depend on the audio starting at byte 510 and lasting
// a little over one second.
Bytes CbrFile(size_t frames = 40) { return MpegFileBuilder().Id3v2(500).Frames(kCbr128, frames).Id3v1().Build(); }

class SessionTest : public ::testing::Test {
protected:
    // The descriptor count is taken before anything is opened, so it is the baseline for the
    // checks inside the tests as well as for the one in TearDown.
    void SetUp() override {
        fdsAtStart = CountOpenFds();
        fileBytes = CbrFile();
        mp3 = WidePath(dir.Write("tone.mp3", fileBytes));
        fileSize = static_cast<LONGLONG>(fileBytes.size());
    }
    // Runs after the test body's locals are gone, so a ComPtr held there has already released its
    // object when the lock count is read. The fault is disarmed first because a failed ASSERT may
    // leave the body before its own disarm, and an armed fault would reach the next test.
    void TearDown() override {
        KvoFaultDisarm();
        EXPECT_EQ(CountOpenFds(), fdsAtStart) << "a descriptor leaked";
        EXPECT_EQ(ATL::_pAtlModule->GetLockCount(), 0) << "an object outlived its test";
    }

    TempDir dir;
    int fdsAtStart = 0;
    Bytes fileBytes;
    std::u16string mp3;
    // Kept signed and 64 bits wide to compare directly with what GetSize writes, which can also be
    // -1.
    LONGLONG fileSize = 0;
};

// --- the object frame

TEST_F(SessionTest, AnswersItsInterfaceAndTheFreeThreadedMarshalerWithOneIdentity) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    ASSERT_TRUE(t);
    EXPECT_EQ(ATL::_pAtlModule->GetLockCount(), 1) << "a live object holds the module";

    // COM identity is the pointer returned for IID_IUnknown. It is fetched once from the
    // transcoder and once through the marshaler, and the two must be equal, or a host could not
    // tell that both interfaces belong to one object.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(t->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    ComPtr<IMarshal> marshal;
    ASSERT_EQ(t->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK) << "the cross-apartment IID goes to the FTM";
    ComPtr<IUnknown> back;
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
    EXPECT_EQ(back.get(), identity.get()) << "the aggregated FTM answers for the transcoder's identity";
    ComPtr<IKvoMediaTranscoder> again;
    ASSERT_EQ(marshal->QueryInterface(uuidof<IKvoMediaTranscoder>(), again.put_void()), S_OK);
    EXPECT_EQ(again.get(), t.get());

    // Starts as a non-null value so that the null check below proves that the refused query
    // cleared the out pointer.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(t->QueryInterface(uuidof<MediaTranscoderLib::IKvoMediaTranscoderInfo>(), &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST_F(SessionTest, CreationFunctionHandsOutOneReference) {
    // A raw pointer keeps ComPtr's own counting out of the numbers. Creation leaves one reference,
    // so AddRef answers 2 and the two releases answer 1 and 0; the last one destroys the object,
    // and raw must not be used after it.
    IKvoMediaTranscoder* raw = nullptr;
    ASSERT_EQ(CreateMp3Converter(&raw), S_OK);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(CreateMp3Converter(nullptr), E_POINTER);
}

// The block ends without Stop or Close, so the file can be closed only by the object's
// destruction. The profile is declared after the transcoder and therefore dies first, which is
// sound only because the transcoder holds no reference to it.
TEST_F(SessionTest, LastReleaseOfAnOpenRunningObjectClosesItsFile) {
    const int before = CountOpenFds();
    {
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(kProfileMp3);
        ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
        ASSERT_EQ(t->Start(), S_OK);
        EXPECT_EQ(CountOpenFds(), before + 1);
        EXPECT_EQ(profile.References(), 1u) << "the transcoder keeps no reference to the profile";
    }
    EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(SessionTest, AggregatedObjectDelegatesItsUnknownToTheOuterObject) {
    // A controlling object that lives on the stack: its Release only counts and does not delete.
    // The count starts at 1 for the test itself, so the test can read the aggregate's references
    // as the amount above 1.
    struct Outer : IUnknown {
        std::atomic<ULONG> refs{1};
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    } outer;
    ComPtr<IUnknown> inner;
    // COM lets an aggregated object be created only with a request for IUnknown. What comes back
    // is the inner object's own unknown, which does not delegate; inner therefore controls the
    // aggregate's lifetime and must be released before outer goes, as the order of declaration
    // ensures.
    ASSERT_EQ(CMp3Converter::_CreatorClass::CreateInstance(&outer, IID_IUnknown, inner.put_void()), S_OK);
    ComPtr<IKvoMediaTranscoder> t;
    ASSERT_EQ(inner->QueryInterface(uuidof<IKvoMediaTranscoder>(), t.put_void()), S_OK);
    EXPECT_EQ(outer.refs.load(), 2u) << "an interface of the aggregate counts on the outer object";
    ComPtr<IMarshal> marshal;
    EXPECT_EQ(inner->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK);
    marshal.reset();
    EXPECT_EQ(t->Close(), S_OK);
    // Both interface pointers have to be dropped before the last check: each was obtained through
    // the aggregate, and the outer count must return to the 1 it started with.
    t.reset();
    EXPECT_EQ(outer.refs.load(), 1u);
}

// The host reaches the methods by slot number; a slot out of place would call
// the wrong method with the wrong arguments.
TEST_F(SessionTest, MethodsSitInTheirVtableSlots) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    // The first word of a COM object is its vtable pointer. Slots 0 to 2 belong to IUnknown, so
    // the transcoder's own methods start at slot 3. The calls below follow the session's rules,
    // with seeks before Start and Read after it, so that a misplaced slot shows as a wrong result.
    void** vtable = *reinterpret_cast<void***>(t.get());
    using OpenFn = HRESULT (*)(IKvoMediaTranscoder*, VARIANT, ITranscodeProfile*);
    using VoidFn = HRESULT (*)(IKvoMediaTranscoder*);
    using SeekByteFn = HRESULT (*)(IKvoMediaTranscoder*, LONGLONG);
    using SeekTimeFn = HRESULT (*)(IKvoMediaTranscoder*, LONG, LONG*, LONGLONG*);
    using SetRateFn = HRESULT (*)(IKvoMediaTranscoder*, double);
    using GetSizeFn = HRESULT (*)(IKvoMediaTranscoder*, LONGLONG*);
    using GetDurationFn = HRESULT (*)(IKvoMediaTranscoder*, LONG*);
    using ReadFn = HRESULT (*)(IKvoMediaTranscoder*, ULONG, SAFEARRAY**, VARIANT_BOOL*);

    TestProfile profile(kProfileMp3);
    PathArg path(mp3);
    ASSERT_EQ(reinterpret_cast<OpenFn>(vtable[3])(t.get(), path.get(), &profile), S_OK);
    LONGLONG size = 0;
    // Slots 11 and 12 both take one out pointer but of different width, which is why their values
    // are checked and not just their results.
    EXPECT_EQ(reinterpret_cast<GetSizeFn>(vtable[11])(t.get(), &size), S_OK);
    EXPECT_EQ(size, fileSize);
    LONG duration = 0;
    EXPECT_EQ(reinterpret_cast<GetDurationFn>(vtable[12])(t.get(), &duration), S_OK);
    EXPECT_GT(duration, 0);
    // A rate of 2.0 is used because its refusal is recognisable: a success here could not be told
    // from another method that happened to accept the call.
    EXPECT_EQ(reinterpret_cast<SetRateFn>(vtable[10])(t.get(), 2.0), E_INVALIDARG);
    LONG timeOut = 0;
    LONGLONG byteOut = 0;
    EXPECT_EQ(reinterpret_cast<SeekTimeFn>(vtable[8])(t.get(), 1000, &timeOut, &byteOut), S_OK);
    // The audio starts at 510, and 128 kbit/s is 16,000 bytes per second, so one second lies at
    // byte 16,510.
    EXPECT_EQ(byteOut, 510 + 16000);
    LONG endOut = 0;
    LONGLONG lastByte = 0;
    // Slots 8 and 9 have the same signature, so only the answers tell them apart. This one gives
    // the last byte of the file whatever time is passed, where a seek to 5 ms would give 510 + 80
    // = 590.
    EXPECT_EQ(reinterpret_cast<SeekTimeFn>(vtable[9])(t.get(), 5, &endOut, &lastByte), S_OK);
    EXPECT_EQ(lastByte, fileSize - 1);
    // Replaces the position that the time seek set. Byte 509 is the last of the ID3v2 tag, so the
    // three bytes read below cross into the first frame header.
    EXPECT_EQ(reinterpret_cast<SeekByteFn>(vtable[7])(t.get(), 509), S_OK);
    EXPECT_EQ(reinterpret_cast<VoidFn>(vtable[5])(t.get()), S_OK);
    SAFEARRAY* data = nullptr;
    // Starts as true so that the false expected below must have been written by Read.
    VARIANT_BOOL end = VARIANT_TRUE;
    ASSERT_EQ(reinterpret_cast<ReadFn>(vtable[13])(t.get(), 3, &data, &end), S_OK);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->rgsabound[0].cElements, 3u);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(data->pvData), static_cast<uint8_t*>(data->pvData) + 3),
              Bytes(fileBytes.begin() + 509, fileBytes.begin() + 512));
    EXPECT_EQ(end, VARIANT_FALSE);
    // The array belongs to the caller once Read has succeeded, and a direct vtable call has no
    // helper to free it.
    SafeArrayDestroy(data);
    EXPECT_EQ(reinterpret_cast<VoidFn>(vtable[6])(t.get()), S_OK);
    EXPECT_EQ(reinterpret_cast<VoidFn>(vtable[4])(t.get()), S_OK);
    // Slots 4, 5 and 6 share one signature. Stop would have kept the size available, so the
    // failure here identifies slot 4 as Close.
    EXPECT_EQ(t->GetSize(&size), E_FAIL) << "slot 4 closed the session";
}

// --- Open: argument tests

TEST_F(SessionTest, BadOpenArgumentsLeaveARunningSessionRunning) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
    ASSERT_EQ(t->Start(), S_OK);
    // Moves the position off zero, so that a session restarted from the beginning by a bad Open
    // cannot pass for one left alone.
    ASSERT_EQ(ReadChunk(t.get(), 100).hr, S_OK);

    VARIANT i4{};
    i4.vt = VT_I4;
    i4.lVal = 3;
    VARIANT nullString{};
    nullString.vt = VT_BSTR;
    // The VARIANT is copied into the table as a plain struct, BSTR pointer included, so this
    // object has to stay alive for as long as the cases are used.
    PathArg good(mp3);
    struct Case {
        const char* what;
        VARIANT path;
        ITranscodeProfile* profile;
    } cases[] = {
        {"VT_I4 path", i4, &profile},
        {"null BSTR", nullString, &profile},
        {"null profile", good.get(), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t->Open(c.path, c.profile), E_INVALIDARG) << c.what;
        ReadResult r = ReadChunk(t.get(), 4);
        EXPECT_EQ(r.hr, S_OK) << c.what << ": the session must still run";
        EXPECT_EQ(r.bytes, Bytes(fileBytes.begin() + 100, fileBytes.begin() + 104)) << c.what << ": the position must not move";
        // A seek is refused in a running session, so E_FAIL here, after a successful read,
        // confirms that the state is still Running and not merely open.
        ASSERT_EQ(t->SeekByte(0), E_FAIL);
        // The check above read bytes 100 to 103 and left the position at 104. Seeking needs a
        // stopped session, hence Stop, seek, Start; without this the next case would read from the
        // wrong place.
        t->Stop();
        t->SeekByte(100);
        t->Start();
    }
}

// --- Open: profiles

struct ProfileCase {
    const char* what;
    const char* file;  // "mp3", "MP3", "wav", "rmp"
    // An empty optional stands for a getter that yields a null string, which the table treats
    // differently from an empty one in the media type but not in the name.
    std::optional<std::u16string> name;
    std::optional<std::u16string> mimeType;
    VARIANT_BOOL converted;
    VARIANT_BOOL timeSeekable;
    VARIANT_BOOL byteSeekable;
    HRESULT expected;
    // Expected mode of an Open that succeeds; rows that expect a failure do not use it.
    bool pcm;
};

// VARIANT_TRUE is -1, not 1. The rows that hold a literal 1 test exactly that difference: such a
// flag counts as not set, which passes where the flag must be off and fails where it must be on.
constexpr VARIANT_BOOL T = VARIANT_TRUE;
constexpr VARIANT_BOOL F = VARIANT_FALSE;
// These strings are built at run time and copied into the table below, so they must stay above it
// in this file: initialisation follows the order of definition.
const std::u16string k44 = u"audio/L16;rate=44100;channels=2";
const std::u16string k48 = u"audio/L16;rate=48000;channels=2";

// Rows mostly differ from an accepted one in a single field, so that a failure points to the test
// that refused it. Pass-through wants audio/mpeg, TimeSeekable set and Converted not set; LPCM
// wants 16-bit stereo at 44.1 or 48 kHz, Converted set and ByteSeekable not set.
const ProfileCase kProfileCases[] = {
    {"MP3", "mp3", u"MP3", u"audio/mpeg", F, T, T, S_OK, false},
    {"MP3X", "mp3", u"MP3X", u"audio/mpeg", F, T, T, S_OK, false},
    {"unnamed", "mp3", u"", u"audio/mpeg", F, T, T, S_OK, false},
    {"null name is the unnamed profile", "mp3", std::nullopt, u"audio/mpeg", F, T, T, S_OK, false},
    {"capital extension and media type", "MP3", u"MP3", u"AUDIO/MPEG", F, T, T, S_OK, false},
    {"byte-seek flag is not tested in pass-through", "mp3", u"MP3", u"audio/mpeg", F, T, F, S_OK, false},
    {"Converted 1 is not VARIANT_TRUE", "mp3", u"MP3", u"audio/mpeg", 1, T, T, S_OK, false},
    {"lower-case name", "mp3", u"mp3", u"audio/mpeg", F, T, T, E_INVALIDARG, false},
    {"LPCM with a space", "mp3", u"LPCM ", u"audio/mpeg", F, T, T, E_INVALIDARG, false},
    {"unknown name", "mp3", u"MP4", u"audio/mpeg", F, T, T, E_INVALIDARG, false},
    {"null media type", "mp3", u"MP3", std::nullopt, F, T, T, E_INVALIDARG, false},
    {"media type with a space", "mp3", u"MP3", u"audio/mpeg ", F, T, T, E_INVALIDARG, false},
    {"pass-through with a PCM type", "mp3", u"MP3", k44, F, T, T, E_INVALIDARG, false},
    {"not time-seekable", "mp3", u"MP3", u"audio/mpeg", F, F, T, E_INVALIDARG, false},
    {"TimeSeekable 1 is not set", "mp3", u"MP3", u"audio/mpeg", F, 1, T, E_INVALIDARG, false},
    {"pass-through converted", "mp3", u"MP3", u"audio/mpeg", T, T, T, E_INVALIDARG, false},
    {"WAVE in pass-through", "wav", u"MP3", u"audio/mpeg", F, T, T, E_INVALIDARG, false},
    {"RMP3 in pass-through", "rmp", u"MP3X", u"audio/mpeg", F, T, T, E_INVALIDARG, false},
    {"LPCM 44.1", "mp3", u"LPCM", k44, T, T, F, S_OK, true},
    {"LPCM 48", "mp3", u"LPCM", k48, T, T, F, S_OK, true},
    {"LPCM from WAVE", "wav", u"LPCM", k48, T, T, F, S_OK, true},
    {"LPCM from RMP3", "rmp", u"LPCM", k44, T, T, F, S_OK, true},
    {"LPCM ByteSeekable 1 is not set", "mp3", u"LPCM", k44, T, T, 1, S_OK, true},
    {"LPCM time-seek flag is not tested", "mp3", u"LPCM", k44, T, F, F, S_OK, true},
    {"LPCM one channel by default", "mp3", u"LPCM", u"audio/L16", T, T, F, E_INVALIDARG, true},
    {"LPCM 24 bits", "mp3", u"LPCM", u"audio/L24;rate=44100;channels=2", T, T, F, E_INVALIDARG, true},
    {"LPCM with audio/mpeg", "mp3", u"LPCM", u"audio/mpeg", T, T, F, E_INVALIDARG, true},
    {"LPCM 32 kHz", "mp3", u"LPCM", u"audio/L16;rate=32000;channels=2", T, T, F, E_INVALIDARG, true},
    {"LPCM mono", "mp3", u"LPCM", u"audio/L16;rate=44100;channels=1", T, T, F, E_INVALIDARG, true},
    {"LPCM null media type", "mp3", u"LPCM", std::nullopt, T, T, F, E_INVALIDARG, true},
    {"LPCM not converted", "mp3", u"LPCM", k44, F, T, F, E_INVALIDARG, true},
    {"LPCM Converted 1 is not set", "mp3", u"LPCM", k44, 1, T, F, E_INVALIDARG, true},
    {"LPCM byte-seekable", "mp3", u"LPCM", k44, T, T, T, E_INVALIDARG, true},
};

TEST_F(SessionTest, OpenTestsTheProfileAgainstTheFile) {
    // The same frames go into all four files, so differing results for them come from the
    // extension or the container and not from the audio.
    const Bytes mpeg = MpegFileBuilder().Frames(kCbr128, 20).Build();
    const std::u16string files[] = {
        WidePath(dir.Write("a.mp3", mpeg)),
        WidePath(dir.Write("b.MP3", mpeg)),
        WidePath(dir.Write("c.wav", WrapWave(mpeg))),
        WidePath(dir.Write("d.rmp", WrapRmp3(mpeg))),
    };
    // Maps a row's file word to the array above and depends on its order. The comparison is
    // case-sensitive, and any word other than the first three selects the RMP3 file, so a misspelt
    // one would not be noticed here.
    auto pathFor = [&](std::string_view kind) {
        return kind == "mp3" ? files[0] : kind == "MP3" ? files[1] : kind == "wav" ? files[2] : files[3];
    };
    for (const ProfileCase& c : kProfileCases) {
        SCOPED_TRACE(c.what);
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile;
        profile.name = c.name;
        profile.mimeType = c.mimeType;
        profile.converted = c.converted;
        profile.timeSeekable = c.timeSeekable;
        profile.byteSeekable = c.byteSeekable;
        const std::u16string path = pathFor(c.file);
        EXPECT_EQ(HrHex(OpenFile(t.get(), path, &profile)), HrHex(c.expected));
        LONGLONG size = 0;
        if (c.expected == S_OK) {
            ASSERT_EQ(t->GetSize(&size), S_OK);
            // PCM mode answers -1 because the length of the output is not known. In pass-through
            // the size is that of the whole file, tags included.
            EXPECT_EQ(size, c.pcm ? -1 : static_cast<LONGLONG>(ReadFileBytes(path).size()));
            EXPECT_EQ(t->SeekByte(0), c.pcm ? E_FAIL : S_OK) << "byte seeking is for pass-through only";
        } else {
            EXPECT_EQ(t->GetSize(&size), E_FAIL) << "a failed Open leaves the object closed";
        }
    }
}

// The recorded list must match exactly, so an extra, repeated or missing getter call fails too. It
// shows that ByteSeekable is not asked for in pass-through nor TimeSeekable in PCM, and the order
// decides which error a host sees when several getters would fail.
TEST_F(SessionTest, OpenReadsTheProfileFlagsInTheirOrder) {
    struct Case {
        const ProfileDefinition& profile;
        std::vector<std::string> calls;
    } cases[] = {
        {kProfileMp3, {"MimeType", "Name", "TimeSeekable", "Converted"}},
        {kProfileLpcm44100, {"MimeType", "Name", "ByteSeekable", "Converted"}},
    };
    for (const Case& c : cases) {
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(c.profile);
        ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
        EXPECT_EQ(profile.calls, c.calls);
    }
}

TEST_F(SessionTest, FailingProfileGetterEndsOpenWithItsResultAndErrorInformation) {
    struct Case {
        const char* getter;
        const ProfileDefinition& profile;
        // A pointer to the TestProfile field that makes one getter fail; the loop stores the row's
        // result through it and leaves the other getters working. Converted appears for both modes
        // because each reads it after different flags.
        HRESULT TestProfile::*fail;
        HRESULT hr;
    } cases[] = {
        {"MimeType", kProfileMp3, &TestProfile::failMimeType, MakeHr(0x80041001)},
        {"Name", kProfileMp3, &TestProfile::failName, MakeHr(0x80041002)},
        {"TimeSeekable", kProfileMp3, &TestProfile::failTimeSeekable, E_ACCESSDENIED},
        {"Converted", kProfileMp3X, &TestProfile::failConverted, MakeHr(0x80041004)},
        {"ByteSeekable", kProfileLpcm48000, &TestProfile::failByteSeekable, MakeHr(0x80041005)},
        {"Converted", kProfileLpcm44100, &TestProfile::failConverted, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.getter);
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(c.profile);
        profile.*c.fail = c.hr;
        // Error information belongs to the thread and would outlast a row. Clearing it ensures
        // that the description read below was set by this Open.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(HrHex(OpenFile(t.get(), mp3, &profile)), HrHex(c.hr));
        EXPECT_EQ(ToUtf8(TakeErrorDescription()), "profile " + std::string(c.getter) + " failed");
        LONG duration = 0;
        EXPECT_EQ(t->GetDuration(&duration), E_FAIL);
        EXPECT_EQ(CountOpenFds(), fdsAtStart) << "the file analysed before the getter must be closed";
    }
}

// --- Open: the file

TEST_F(SessionTest, FilesThatCannotBeServedFailOpenWithTheParsersResult) {
    const std::u16string missing = WidePath(dir.path() / "missing.mp3");
    const std::u16string directory = WidePath(dir.MakeDir("folder.mp3"));
    // Opening a named pipe for reading normally waits until a writer appears, so an Open that
    // treated it as a plain file would hang this test and not just fail it.
    const std::u16string fifo = WidePath(dir.MakeFifo("pipe.mp3"));
    const std::u16string junk = WidePath(dir.Write("junk.mp3", MpegFileBuilder().Junk(5000).Build()));
    const std::u16string empty = WidePath(dir.Write("empty.mp3", {}));
    // The wrapped data is real MPEG audio and the format tag alone calls it PCM, so the refusal
    // must come from the WAVE header. It is E_INVALIDARG, unlike the E_FAIL for a file without
    // audio.
    WaveFormat pcmFormat;
    pcmFormat.formatTag = 1;
    const std::u16string pcmWave = WidePath(dir.Write("pcm.wav", WrapWave(MpegFileBuilder().Frames(kCbr128, 5).Build(), pcmFormat)));
    // The content is the same as that of the good file, which leaves the extension as the reason
    // for the refusal.
    const std::u16string wrongExtension = WidePath(dir.Write("tone.mp2", CbrFile()));
    std::u16string withNul = mp3;
    // Puts the NUL before the last four characters, so the name reads tone, NUL, .mp3. The
    // extension still passes, and the path fails later with E_FAIL; cut at the NUL it would name a
    // file called tone.
    withNul.insert(withNul.size() - 4, 1, u'\0');

    struct Case {
        const char* what;
        std::u16string path;
        const ProfileDefinition& profile;
        HRESULT hr;
    } cases[] = {
        {"missing", missing, kProfileMp3, E_FAIL},
        {"directory", directory, kProfileMp3, E_FAIL},
        {"named pipe", fifo, kProfileMp3, E_FAIL},
        {"no MPEG audio", junk, kProfileMp3, E_FAIL},
        {"empty", empty, kProfileLpcm44100, E_FAIL},
        {"PCM WAVE", pcmWave, kProfileLpcm44100, E_INVALIDARG},
        {"extension", wrongExtension, kProfileMp3, E_INVALIDARG},
        {"NUL inside the path", withNul, kProfileMp3, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(c.profile);
        EXPECT_EQ(HrHex(OpenFile(t.get(), c.path, &profile)), HrHex(c.hr));
        EXPECT_EQ(t->Start(), E_FAIL);
        EXPECT_EQ(CountOpenFds(), fdsAtStart);
    }
}

TEST_F(SessionTest, UnreadableFileFailsOpen) {
    // The superuser can open a file whatever its mode, so the test would see a success there.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    const std::filesystem::path locked = dir.Write("locked.mp3", CbrFile());
    chmod(locked.c_str(), 0);
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    EXPECT_EQ(OpenFile(t.get(), WidePath(locked), &profile), E_FAIL);
}

TEST_F(SessionTest, StreamHandleThatCannotBeOpenedIsAnInvalidArgument) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    // The parser's open, its scan's reopen, then the stream's own handle.
    KvoFaultArm(KVO_FAULT_FILE_OPEN, 3);
    EXPECT_EQ(OpenFile(t.get(), mp3, &profile), E_INVALIDARG);
    // Confirms that the injected failure was reached. Without it, an E_INVALIDARG from the
    // argument or profile tests would look the same. The count of three has to follow any change
    // in how often Open opens the file.
    EXPECT_TRUE(KvoFaultFired());
    // Must come before the second Open below, which shows that the failed one left the object
    // ready for use.
    KvoFaultDisarm();
    LONGLONG size = 0;
    EXPECT_EQ(t->GetSize(&size), E_FAIL);
    EXPECT_EQ(OpenFile(t.get(), mp3, &profile), S_OK) << "the object is usable after the failure";
}

TEST_F(SessionTest, SecondOpenClosesTheFirstSessionFirst) {
    // Nine frames without tags make 3,753 bytes, a size that cannot be confused with the first
    // file's 17,318.
    const std::u16string other = WidePath(dir.Write("other.mp3", MpegFileBuilder().Frames(kCbr128, 9).Build()));
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
    ASSERT_EQ(t->Start(), S_OK);
    ASSERT_EQ(CountOpenFds(), fdsAtStart + 1);

    TestProfile failing(kProfileMp3);
    // The name is the second getter read, so this Open gets past the argument tests. That matters
    // because bad arguments leave the old session running, while a failure at this later point
    // comes after it was closed.
    failing.failName = E_ACCESSDENIED;
    EXPECT_EQ(OpenFile(t.get(), other, &failing), E_ACCESSDENIED);
    EXPECT_EQ(CountOpenFds(), fdsAtStart) << "the first session's file is closed even though the second Open failed";
    EXPECT_EQ(ReadChunk(t.get(), 10).hr, E_FAIL) << "a failed Open leaves the object closed";

    ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
    // Opens over a session that was not closed by the caller. The descriptor count below must stay
    // at one: two would mean that the first file was still held.
    ASSERT_EQ(OpenFile(t.get(), other, &profile), S_OK);
    EXPECT_EQ(CountOpenFds(), fdsAtStart + 1);
    LONGLONG size = 0;
    ASSERT_EQ(t->GetSize(&size), S_OK);
    EXPECT_EQ(size, 9 * 417);
    ASSERT_EQ(t->Start(), S_OK);
    EXPECT_EQ(ReadAll(t.get(), 1000), ReadFileBytes(std::filesystem::path(ToUtf8(other))));
}

TEST_F(SessionTest, DurationAndSizeComeFromTheParserAtOpen) {
    // The division rounds down, so one frame more is the smallest count that passes the limit: at
    // 10 MiB that is 25,146 frames or 10,485,882 bytes.
    const Bytes big = MpegFileBuilder().Frames(kCbr128, CMp3FileInfo::kScanLimit / 417 + 1).Build();
    ASSERT_GE(big.size(), CMp3FileInfo::kScanLimit);
    const std::u16string bigPath = WidePath(dir.Write("big.mp3", big));

    // The parser supplies the expected duration, so this test checks that the value is handed
    // through unchanged and not that it is computed correctly. The check after the loop guards
    // against an oracle that reports zero or -1: 40 frames of 1,152 samples last about 1,044 ms.
    CMp3FileInfo oracle;
    oracle.Open(mp3);
    struct Case {
        const char* what;
        std::u16string path;
        const ProfileDefinition& profile;
        LONGLONG size;
        LONG duration;
    } cases[] = {
        {"pass-through", mp3, kProfileMp3, fileSize, oracle.GetDurationMs()},
        {"PCM", mp3, kProfileLpcm48000, -1, oracle.GetDurationMs()},
        {"10 MiB is not scanned", bigPath, kProfileMp3, static_cast<LONGLONG>(big.size()), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(c.profile);
        ASSERT_EQ(OpenFile(t.get(), c.path, &profile), S_OK);
        LONGLONG size = 0;
        LONG duration = 0;
        ASSERT_EQ(t->GetSize(&size), S_OK);
        ASSERT_EQ(t->GetDuration(&duration), S_OK);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(duration, c.duration);
        ASSERT_EQ(t->Close(), S_OK);
        EXPECT_EQ(t->GetDuration(&duration), E_FAIL);
    }
    EXPECT_GT(oracle.GetDurationMs(), 1000);
}

// --- states

enum class Call { Start, Stop, SeekByte, SeekTime, GetRangeEnd, SetRate, GetSize, GetDuration, Read, Close };

// Makes one call with arguments that are valid in themselves (offset 0, rate 1.0, real out
// pointers), so the result depends on the state alone. The return after the switch is reached only
// by a value outside the enumeration.
HRESULT Invoke(IKvoMediaTranscoder* t, Call call) {
    LONG l = 0;
    LONGLONG ll = 0;
    switch (call) {
    case Call::Start: return t->Start();
    case Call::Stop: return t->Stop();
    case Call::SeekByte: return t->SeekByte(0);
    case Call::SeekTime: return t->SeekTime(0, &l, &ll);
    case Call::GetRangeEnd: return t->GetRangeEnd(0, &l, &ll);
    case Call::SetRate: return t->SetRate(1.0);
    case Call::GetSize: return t->GetSize(&ll);
    case Call::GetDuration: return t->GetDuration(&l);
    case Call::Read: return ReadChunk(t, 16).hr;
    case Call::Close: return t->Close();
    }
    return E_UNEXPECTED;
}

TEST_F(SessionTest, EachStateAllowsOnlyItsMethods) {
    // The trace prints both enumerations as numbers, counted from 0: state 2, call 8 is Read while
    // Running. ClosedAfterSession is kept apart from Closed to show that a used object behaves
    // like a new one.
    enum class State { Closed, Opened, Running, ClosedAfterSession };
    struct Case {
        State state;
        Call call;
        HRESULT hr;
    } cases[] = {
        {State::Closed, Call::Start, E_FAIL},
        {State::Closed, Call::Stop, E_FAIL},
        {State::Closed, Call::SeekByte, E_FAIL},
        {State::Closed, Call::SeekTime, E_FAIL},
        {State::Closed, Call::GetRangeEnd, E_FAIL},
        {State::Closed, Call::SetRate, E_FAIL},
        {State::Closed, Call::GetSize, E_FAIL},
        {State::Closed, Call::GetDuration, E_FAIL},
        {State::Closed, Call::Read, E_FAIL},
        {State::Closed, Call::Close, S_OK},
        {State::ClosedAfterSession, Call::Start, E_FAIL},
        {State::ClosedAfterSession, Call::SeekTime, E_FAIL},
        {State::ClosedAfterSession, Call::Read, E_FAIL},
        {State::ClosedAfterSession, Call::Close, S_OK},
        {State::Opened, Call::Start, S_OK},
        {State::Opened, Call::Stop, S_OK},
        {State::Opened, Call::SeekByte, S_OK},
        {State::Opened, Call::SeekTime, S_OK},
        {State::Opened, Call::GetRangeEnd, S_OK},
        {State::Opened, Call::SetRate, S_OK},
        {State::Opened, Call::GetSize, S_OK},
        {State::Opened, Call::GetDuration, S_OK},
        {State::Opened, Call::Read, E_FAIL},
        {State::Opened, Call::Close, S_OK},
        {State::Running, Call::Start, S_OK},
        {State::Running, Call::Stop, S_OK},
        {State::Running, Call::SeekByte, E_FAIL},
        {State::Running, Call::SeekTime, E_FAIL},
        {State::Running, Call::GetRangeEnd, E_FAIL},
        {State::Running, Call::SetRate, S_OK},
        {State::Running, Call::GetSize, S_OK},
        {State::Running, Call::GetDuration, S_OK},
        {State::Running, Call::Read, S_OK},
        {State::Running, Call::Close, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.state) << ", call " << static_cast<int>(c.call));
        // A fresh object for each row, because several of the calls change the state and would
        // spoil the next row.
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(kProfileMp3);
        // The steps build on each other: both later states need the Open done here, then Start or
        // Close takes the object to its final state. Opened needs nothing more.
        if (c.state != State::Closed) {
            ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
        }
        if (c.state == State::Running) {
            ASSERT_EQ(t->Start(), S_OK);
        }
        if (c.state == State::ClosedAfterSession) {
            ASSERT_EQ(t->Close(), S_OK);
        }
        EXPECT_EQ(HrHex(Invoke(t.get(), c.call)), HrHex(c.hr));
    }
}

TEST_F(SessionTest, StopKeepsTheSessionAndStartContinuesWhereReadingLeftOff) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
    EXPECT_EQ(t->Stop(), S_OK) << "Stop in Opened does nothing";
    ASSERT_EQ(t->Start(), S_OK);
    ASSERT_EQ(t->Start(), S_OK) << "Start while running stays running";
    ReadResult first = ReadChunk(t.get(), 1000);
    ASSERT_EQ(t->Stop(), S_OK);
    // The refused read must not consume anything either: had it moved the position, the read after
    // the restart would begin at 1,010 and not at 1,000.
    EXPECT_EQ(ReadChunk(t.get(), 10).hr, E_FAIL);
    ASSERT_EQ(t->Start(), S_OK);
    ReadResult rest = ReadChunk(t.get(), 1000);
    EXPECT_EQ(first.bytes, Bytes(fileBytes.begin(), fileBytes.begin() + 1000));
    EXPECT_EQ(rest.bytes, Bytes(fileBytes.begin() + 1000, fileBytes.begin() + 2000));
}

TEST_F(SessionTest, SetRateAcceptsNormalSpeedOnly) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileMp3);
    ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
    // The value 1.0000001 shows that the rate is compared without tolerance.
    struct Case {
        double rate;
        HRESULT hr;
    } cases[] = {{1.0, S_OK}, {2.0, E_INVALIDARG}, {0.5, E_INVALIDARG}, {-1.0, E_INVALIDARG}, {1.0000001, E_INVALIDARG}, {0.0, E_INVALIDARG}};
    for (const Case& c : cases) EXPECT_EQ(t->SetRate(c.rate), c.hr) << c.rate;
}

TEST_F(SessionTest, NullOutPointersAreRefusedBeforeTheStateIsLookedAt) {
    // The closed pass carries the proof of order: there a valid call answers E_FAIL, so E_POINTER
    // means that the pointers were tested first.
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "opened" : "closed");
        ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
        TestProfile profile(kProfileMp3);
        if (open) {
            ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
        }
        // The marker value 7 shows whether a refused call wrote through the pointer that was
        // valid, which would leave the caller with half a result.
        LONG l = 7;
        LONGLONG ll = 7;
        SAFEARRAY* data = nullptr;
        VARIANT_BOOL end = VARIANT_FALSE;
        EXPECT_EQ(t->SeekTime(100, nullptr, &ll), E_POINTER);
        EXPECT_EQ(t->SeekTime(100, &l, nullptr), E_POINTER);
        EXPECT_EQ(t->GetRangeEnd(100, nullptr, &ll), E_POINTER);
        EXPECT_EQ(t->GetRangeEnd(100, &l, nullptr), E_POINTER);
        EXPECT_EQ(t->GetSize(nullptr), E_POINTER);
        EXPECT_EQ(t->GetDuration(nullptr), E_POINTER);
        EXPECT_EQ(t->Read(10, nullptr, &end), E_POINTER);
        EXPECT_EQ(t->Read(10, &data, nullptr), E_POINTER);
        EXPECT_EQ(l, 7);
        EXPECT_EQ(ll, 7) << "nothing is written by a refused call";
    }
}

// --- PCM mode before the graph runs

TEST_F(SessionTest, PcmSessionStoresItsStartTimeAndHasNoSizeOrByteRange) {
    ComPtr<IKvoMediaTranscoder> t = NewTranscoder();
    TestProfile profile(kProfileLpcm44100);
    ASSERT_EQ(OpenFile(t.get(), mp3, &profile), S_OK);
    EXPECT_EQ(CountOpenFds(), fdsAtStart) << "PCM mode opens no file of its own";
    // Negative times and the largest LONG are accepted and echoed as given; no range test is made
    // at this point. The byte is -1 because a position in the source file means nothing for
    // converted output.
    for (LONG time : {2500, -5, 0, 0x7FFFFFFF}) {
        LONG timeOut = 0;
        LONGLONG byte = 0;
        ASSERT_EQ(t->SeekTime(time, &timeOut, &byte), S_OK);
        EXPECT_EQ(timeOut, time);
        EXPECT_EQ(byte, -1);
        LONG endOut = 0;
        ASSERT_EQ(t->GetRangeEnd(time, &endOut, &byte), S_OK);
        EXPECT_EQ(endOut, time);
        EXPECT_EQ(byte, -1);
    }
    // The same call succeeds on an opened pass-through session, so it is the mode and not the
    // state that refuses it.
    EXPECT_EQ(t->SeekByte(0), E_FAIL);
    EXPECT_EQ(ReadChunk(t.get(), 16).hr, E_FAIL) << "no Read before Start";
}

}  // namespace
}  // namespace kvo::test
