// The media properties of a file in a profile, called as a host calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "InfoFiles.h"
#include "InfoTestSupport.h"
#include "info/Mp3ConverterInfo.h"

namespace kvo::test {
namespace {

using Properties = std::vector<std::string>;

// MPEG-1 Layer III at 128 kbit/s and 44100 Hz: a frame holds 1152 samples in 144 × 128000 / 44100
// = 417 whole bytes. Stream(kCbr128) gives 40 such frames below: 16680 bytes and 40 × 1152 / 44100
// = 1.044 s. Changing a field here shifts the expected texts of several tests.
const FrameSpec kCbr128{MpegVersion::Mpeg1, 3, 128, 44100, false, ChannelMode::Stereo};
// 10 × 1024 × 1024 bytes. The bound is exclusive: 10485759 bytes still gets a duration and a bit
// rate, 10485760 does not.
constexpr size_t kScanLimit = 10485760;

// A typical test writes a file into m_dir, asks m_info for its properties in one profile and
// compares the outcome as a single string, so that success and failure are checked the same way.
// Members are destroyed in reverse order after TearDown, m_info before m_dir.
class MediaInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostModule::Get();
        ASSERT_TRUE(m_info);
    }
    // The locals of the test body are released by now, so S_OK means that no call kept a host
    // object. m_info is still alive here and must not be among the objects counted.
    void TearDown() override { EXPECT_EQ(HrHex(HostModule::Get().CanUnloadNow()), HrHex(S_OK)) << "host objects left alive"; }

    std::u16string Write(const std::string& name, const Bytes& bytes) { return WidePath(m_dir.Write(name, bytes)); }

    // The properties as text, or the failure (and whether the out parameter was written).
    std::string Info(const std::u16string& path, const ProfileDefinition& d) { return Info(path, ProfileValues::Of(d)); }
    std::string Info(const std::u16string& path, const ProfileValues& v) { return MediaInfo(m_info.get(), path, HostProfile(v).get()); }

    // Ends every property with a semicolon, the last one too, to match the text MediaInfo returns:
    // {"size=5", "bitrate=8"} becomes size=5;bitrate=8; and the order counts.
    static std::string Text(const Properties& properties) {
        std::string text;
        for (const std::string& p : properties) text += p + ";";
        return text;
    }

    TempDir m_dir;
    ComPtr<IKvoMediaTranscoderInfo> m_info = NewInfo();
};

// FormatDuration is static and needs no host, hence TEST without the fixture. Hours have at least
// two digits and no upper limit: the greatest LONG, 2147483647 ms, is 596 h (2145600000), 31 min
// (1860000), 23 s and 647 ms.
TEST(DurationText, HoursMinutesSecondsAndMillisecondsWithHoursUnlimited) {
    const struct {
        LONG ms;
        const char16_t* text;
    } cases[] = {
        {0, u"00:00:00.000"},
        {999, u"00:00:00.999"},
        {1000, u"00:00:01.000"},
        {59999, u"00:00:59.999"},
        {60000, u"00:01:00.000"},
        {205500, u"00:03:25.500"},
        {3599999, u"00:59:59.999"},
        {3600000, u"01:00:00.000"},
        {359999999, u"99:59:59.999"},
        {360000000, u"100:00:00.000"},
        {std::numeric_limits<LONG>::max(), u"596:31:23.647"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToUtf8(CMp3ConverterInfo::FormatDuration(c.ms)), ToUtf8(c.text)) << c.ms;
}

TEST_F(MediaInfoTest, DurationComesFirstAsHoursMinutesSecondsAndMilliseconds) {
    const Bytes file = ThreeMinutesTwentyFiveAndAHalf();
    const std::u16string path = Write("song.mp3", file);
    OutArray properties;
    // Calls the method by its slot number, as a host does through the vtable, where IUnknown takes
    // slots 0 to 2. The order of the interface's methods is thus part of what is tested.
    ASSERT_EQ(HrHex(CallSlot(m_info.get(), 7, PathArg(path).get(), HostProfile(kProfileMp3).get(), properties.put())), HrHex(S_OK));
    EXPECT_EQ(ReadProperties(properties.get()),
              (Properties{"duration=00:03:25.500", "size=" + std::to_string(file.size()), "nrAudioChannels=2", "bitrate=16000",
                          "sampleFrequency=32000"}));
}

TEST_F(MediaInfoTest, PassThroughGivesTheStoredStreamAndLpcmTheProfilesFormat) {
    const TaggedFile tagged = TaggedMp3(5000000);
    // Pins the helper's file first, since the duration rests on the frame count: 11989 × 1152
    // samples / 44100 Hz = 313.182 s, or 5 min 13.182 s. The size counts the whole file with its
    // tags.
    ASSERT_EQ(tagged.bytes.size(), 5000000u);
    ASSERT_EQ(tagged.frames, 11989u);
    const std::u16string path = Write("tagged.mp3", tagged.bytes);
    const std::string duration = "duration=00:05:13.182";
    // Pass-through profiles, named or not, report the size and the bytes per second of the stored
    // stream: 128000 / 8 = 16000. LPCM leaves both out, adds bitPerSample and takes rate and
    // channels from the profile's media type; without a rate there, 44100 applies.
    const struct {
        const char* what;
        ProfileValues profile;
        Properties expected;
    } cases[] = {
        {"MP3", ProfileValues::Of(kProfileMp3),
         {duration, "size=5000000", "nrAudioChannels=2", "bitrate=16000", "sampleFrequency=44100"}},
        {"unnamed", ProfileValues::Of(kProfileUnnamed),
         {duration, "size=5000000", "nrAudioChannels=2", "bitrate=16000", "sampleFrequency=44100"}},
        {"LPCM 48 kHz", ProfileValues::Of(kProfileLpcm48000), {duration, "nrAudioChannels=2", "bitPerSample=16", "sampleFrequency=48000"}},
        {"LPCM 44.1 kHz", ProfileValues::Of(kProfileLpcm44100), {duration, "nrAudioChannels=2", "bitPerSample=16", "sampleFrequency=44100"}},
        {"LPCM with the rate by default", {u"LPCM", u"AUDIO/L16;channels=2", VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE},
         {duration, "nrAudioChannels=2", "bitPerSample=16", "sampleFrequency=44100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Info(path, c.profile), Text(c.expected));
    }
}

TEST_F(MediaInfoTest, FilesOfTenMebibytesOrMoreGetNoDurationAndNoBitrate) {
    // From the limit on, duration and bitrate go, while size, channels and frequency stay: they
    // need only the file size and the first frame. LPCM loses its duration too.
    const struct {
        size_t bytes;
        const ProfileDefinition& profile;
        Properties expected;
    } cases[] = {
        {kScanLimit - 1, kProfileMp3,
         {"duration=00:10:55.359", "size=10485759", "nrAudioChannels=2", "bitrate=16000", "sampleFrequency=44100"}},
        {kScanLimit, kProfileMp3, {"size=10485760", "nrAudioChannels=2", "sampleFrequency=44100"}},
        {kScanLimit + 4096, kProfileMp3X, {"size=10489856", "nrAudioChannels=2", "sampleFrequency=44100"}},
        {kScanLimit, kProfileLpcm48000, {"nrAudioChannels=2", "bitPerSample=16", "sampleFrequency=48000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Info(Write("big.mp3", StreamOfSize(kCbr128, c.bytes)), c.profile), Text(c.expected));
    }
}

TEST_F(MediaInfoTest, ChannelsAndRateOfTheFirstFrameAndTheTruncatedAverageBitRate) {
    const FrameSpec mono{MpegVersion::Mpeg2, 3, 64, 22050, false, ChannelMode::Mono};
    FrameSpec at160 = kCbr128;
    at160.bitrateKbps = 160;
    // (128 + 160 + 160) / 3 kbit/s = 149,333 bit/s, 18,666 bytes/s.
    const Bytes varying = MpegFileBuilder().Frames(kCbr128, 20).Frames(at160, 40).Build();
    // An MPEG-2 Layer III frame holds 576 samples, half of MPEG-1, so 40 frames at 22050 Hz last
    // 40 × 576 / 22050 = 1.044 s, the same as 40 frames of kCbr128.
    const Bytes mono40 = Stream(mono);
    const std::string monoBytes = std::to_string(mono40.size());
    const std::string varyingBytes = std::to_string(varying.size());
    EXPECT_EQ(Info(Write("mono.mp3", mono40), kProfileMp3X),
              "duration=00:00:01.044;size=" + monoBytes + ";nrAudioChannels=1;bitrate=8000;sampleFrequency=22050;");
    EXPECT_EQ(Info(Write("varying.mp3", varying), kProfileMp3),
              "duration=00:00:01.567;size=" + varyingBytes + ";nrAudioChannels=2;bitrate=18666;sampleFrequency=44100;");
    // The decoded format is the profile's, not the file's.
    EXPECT_EQ(Info(Write("mono-pcm.mp3", mono40), kProfileLpcm48000),
              "duration=00:00:01.044;nrAudioChannels=2;bitPerSample=16;sampleFrequency=48000;");
}

TEST_F(MediaInfoTest, ContainersAreDescribedInLpcmOnly) {
    // 125 frames × 1152 samples / 48000 Hz is exactly 3 s. A 48 kHz stream under a 44.1 kHz
    // profile shows that the duration comes from the file and sampleFrequency from the profile.
    const Bytes stream = Stream({MpegVersion::Mpeg1, 3, 128, 48000}, 125);
    for (const auto& [name, bytes] : {std::pair{"song.wav", WrapWave(stream, {0x0055, 2, 48000})}, std::pair{"song.rmp", WrapRmp3(stream)}}) {
        SCOPED_TRACE(name);
        const std::u16string path = Write(name, bytes);
        EXPECT_EQ(Info(path, kProfileLpcm44100), "duration=00:00:03.000;nrAudioChannels=2;bitPerSample=16;sampleFrequency=44100;");
        EXPECT_EQ(Info(path, kProfileMp3), HrHex(E_INVALIDARG));
    }
}

// Each rejection comes back as E_INVALIDARG, whichever support rule failed. Comparing with the
// bare code also checks that the out parameter was not written, which Info would add to its text.
TEST_F(MediaInfoTest, AProfileTheFileDoesNotSupportFailsWithoutAnArray) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    const std::u16string other = Write("song.ogg", Stream(kCbr128));
    const std::u16string text = Write("text.mp3", Bytes(4096, 'x'));
    const std::u16string missing = WidePath(m_dir.path() / "missing.mp3");
    // The three flags are Converted, TimeSeekable and ByteSeekable, in this order.
    const struct {
        const char* what;
        std::u16string path;
        ProfileValues profile;
    } cases[] = {
        {"LPCM at 96 kHz", mp3, {u"LPCM", u"audio/L16;rate=96000;channels=2", VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE}},
        {"LPCM not converted", mp3, {u"LPCM", u"audio/L16;rate=44100;channels=2", VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE}},
        {"name in lower case", mp3, {u"mp3", u"audio/mpeg", VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE}},
        {"other extension", other, ProfileValues::Of(kProfileMp3)},
        {"not MPEG", text, ProfileValues::Of(kProfileLpcm44100)},
        {"missing file", missing, ProfileValues::Of(kProfileMp3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Info(c.path, c.profile), HrHex(E_INVALIDARG));
    }
}

TEST_F(MediaInfoTest, AFileChangedAfterTheSupportCheckFailsWithTheParsersResult) {
    const struct {
        const char* what;
        void (*change)(const std::filesystem::path&);
        HRESULT expected;
    } cases[] = {
        {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, E_FAIL},
        {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); }, E_FAIL},
        {"now a PCM WAVE",
         [](const std::filesystem::path& p) {
             const Bytes pcm = WrapWave(Bytes(4096, 0), {0x0001, 2, 44100, 176400, 4, 16});
             // The stream is a temporary, so the file is flushed and closed at the end of this
             // statement, before the analysis opens it.
             std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(pcm.data()), pcm.size());
         },
         E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path file = m_dir.Write("song.mp3", Stream(kCbr128));
        TestClassState state;
        // The support check reads the name once; the second read comes just before the analysis.
        int names = 0;
        // The hook runs inside the profile's getter, in the middle of the call under test. That
        // puts the change after the support check has accepted the intact file and before the
        // analysis reads it.
        state.onCall = [&](const std::string& method) {
            if (method == "get_Name" && ++names == 2) c.change(file);
        };
        ComPtr<TestProfile> profile = TestProfile::Make(state, kProfileMp3);
        const int fds = CountOpenFds();
        EXPECT_EQ(MediaInfo(m_info.get(), WidePath(file), profile.get()), HrHex(c.expected));
        // With another number of reads the change would fall at another point, and the result
        // above would prove something else.
        EXPECT_EQ(names, 2);
        EXPECT_EQ(CountOpenFds(), fds);
    }
}

TEST_F(MediaInfoTest, AFailingProfileCallIsTheResult) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    const HRESULT kFailure = static_cast<HRESULT>(0x80040155);
    for (const char* getter : {"get_MimeType", "get_Name"}) {
        for (int failingCall : {1, 2}) {
            SCOPED_TRACE(std::string(getter) + " call " + std::to_string(failingCall));
            TestClassState state;
            int calls = 0;
            // With failingCall 2 the getter's first call succeeds and the second sets its failure
            // entry. The hook runs ahead of the lookup in failures, so that same call already
            // fails. For get_Name, call 1 falls in the support check and call 2 after it.
            state.onCall = [&](const std::string& method) {
                if (method == getter && ++calls == failingCall) state.failures[getter] = kFailure;
            };
            ComPtr<TestProfile> profile = TestProfile::Make(state, kProfileMp3);
            EXPECT_EQ(MediaInfo(m_info.get(), mp3, profile.get()), HrHex(kFailure));
        }
    }
}

TEST_F(MediaInfoTest, PropertyObjectsGetNameThenValueAndFailuresLeaveNothingBehind) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    ComPtr<ITranscodeProfile> profile = HostProfile(kProfileMp3);
    {
        ScopedTestClass properties(CLSID_MetadataProperty, ScopedTestClass::Properties);
        EXPECT_EQ(MediaInfo(m_info.get(), mp3, profile.get()),
                  "duration=00:00:01.044;size=16680;nrAudioChannels=2;bitrate=16000;sampleFrequency=44100;");
        // Five properties give ten put calls, name before value. The ten get calls after them come
        // from MediaInfo, which reads the returned array back to build its text.
        EXPECT_EQ(properties.state.calls,
                  (std::vector<std::string>{"put_Name(duration)", "put_Value(00:00:01.044)", "put_Name(size)", "put_Value(16680)",
                                            "put_Name(nrAudioChannels)", "put_Value(2)", "put_Name(bitrate)", "put_Value(16000)",
                                            "put_Name(sampleFrequency)", "put_Value(44100)", "get_Name", "get_Value", "get_Name",
                                            "get_Value", "get_Name", "get_Value", "get_Name", "get_Value", "get_Name", "get_Value"}));
    }
    const HRESULT kFailure = static_cast<HRESULT>(0x8004D00B);
    const struct {
        const char* what;
        void (*arrange)(TestClassState&, HRESULT);
        HRESULT expected;
    } failures[] = {
        {"put Name fails", [](TestClassState& s, HRESULT hr) { s.failures["put_Name"] = hr; }, kFailure},
        {"put Value fails", [](TestClassState& s, HRESULT hr) { s.failures["put_Value"] = hr; }, kFailure},
        {"the fourth put Value fails",
         [](TestClassState& s, HRESULT hr) {
             // The counter n lives inside the stored hook and so starts at 0 whenever the hook is
             // arranged. The fourth value is the bit rate, so three finished objects exist when
             // the failure strikes.
             s.onCall = [&s, hr, n = 0](const std::string& m) mutable {
                 if (m == "put_Value" && ++n == 4) s.failures["put_Value"] = hr;
             };
         },
         kFailure},
        {"the third creation fails", [](TestClassState& s, HRESULT hr) { s.failCreationAt = 3, s.creationFailure = hr; }, kFailure},
        {"no IMetadataProperty", [](TestClassState& s, HRESULT) { s.withoutInterface = true; }, E_POINTER},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        ScopedTestClass properties(CLSID_MetadataProperty, ScopedTestClass::Properties);
        f.arrange(properties.state, kFailure);
        EXPECT_EQ(MediaInfo(m_info.get(), mp3, profile.get()), HrHex(f.expected));
        EXPECT_EQ(properties.state.live.load(), 0) << "property objects of the failed call still alive";
    }
}

TEST_F(MediaInfoTest, AnUnregisteredPropertyClassIsTheResult) {
    const std::u16string mp3 = Write("song.mp3", Stream(kCbr128));
    TestClassState state;
    // The profile is a TestProfile made before the classes are unregistered, so the call gets
    // through the support check and fails when it creates a property object. unregistered is
    // declared last and destroyed first, which ends its effect before the profile is released.
    ComPtr<TestProfile> profile = TestProfile::Make(state, kProfileLpcm44100);
    ScopedUnregisteredHostClasses unregistered;
    EXPECT_EQ(MediaInfo(m_info.get(), mp3, profile.get()), HrHex(REGDB_E_CLASSNOTREG));
}

}  // namespace
}  // namespace kvo::test
