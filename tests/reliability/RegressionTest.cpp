// What the reliability runs found, each kept as the input that showed it.
// ThreadSanitizer runs these too.
#include <gtest/gtest.h>

#include <win/faults.h>
#include <win/platform.h>

#include "HostProcess.h"

namespace kvo::reliability {
namespace {

class Regression : public ::testing::Test {
protected:
    void SetUp() override {
        HostProcess& host = HostProcess::Get();
        if (!host.Ready()) GTEST_SKIP() << host.Problem();
    }
    void TearDown() override { KvoFaultDisarm(); }
};

// The graph measured the stream through the splitter, and a splitter whose
// index read failed counted as one that cannot seek: Start answered
// E_NOTIMPL ("no filter can seek") instead of the failed read or seek.
TEST_F(Regression, AFileCallFailingWhileTheGraphMeasuresTheStreamFailsStartWithItsOwnResult) {
    const ToneFile file = CbrTone("measured.mp3", 1500);
    const PathArg path(file.path);
    ComPtr<IKvoMediaTranscoderInfo> info;
    ASSERT_EQ(Hex(CreateInfo(info)), Hex(S_OK));
    OwnedArray list;
    ASSERT_EQ(Hex(info->GetProfilesForFile(path.get(), list.put())), Hex(S_OK));
    const std::vector<ComPtr<ITranscodeProfile>> profiles = ProfilesOf(list.get());
    ASSERT_EQ(profiles.size(), 2u) << DescribeProfiles(list.get());
    ComPtr<ITranscodeProfile> lpcm = profiles[1];
    ComPtr<IKvoMediaTranscoder> t;
    ASSERT_EQ(Hex(info->CreateTranscoder(t.put())), Hex(S_OK));

    const struct {
        uint32_t site;
        HRESULT own;
    } cases[] = {
        {KVO_FAULT_FILE_READ, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
        {KVO_FAULT_FILE_SEEK, HRESULT_FROM_WIN32(ERROR_SEEK)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.own));
        ASSERT_EQ(Hex(t->Open(path.get(), lpcm.get())), Hex(S_OK));
        KvoFaultArm(c.site, UINT64_MAX);
        ASSERT_EQ(Hex(t->Start()), Hex(S_OK));
        const uint64_t calls = KvoFaultCallCount();
        KvoFaultDisarm();
        ASSERT_EQ(t->Close(), S_OK);
        ASSERT_GT(calls, 2u);

        int ownResults = 0;
        for (uint64_t n = 1; n <= calls; ++n) {
            ASSERT_EQ(Hex(t->Open(path.get(), lpcm.get())), Hex(S_OK));
            KvoFaultArm(c.site, n);
            const HRESULT hr = t->Start();
            KvoFaultDisarm();
            EXPECT_NE(Hex(hr), Hex(E_NOTIMPL)) << "call " << n;
            EXPECT_TRUE(hr == S_OK || IsSoundFailure(hr)) << "call " << n << ": " << Hex(hr);
            ownResults += hr == c.own;
            EXPECT_EQ(t->Close(), S_OK);
        }
        EXPECT_GT(ownResults, 0) << "some failure reaches the host as the failed call's own result";
    }
}

// Stopping a graph while its streaming thread was inside the wave fitter
// (the fitter passing samples through at 44.1 kHz, or its worker resampling
// to 48 kHz) reset the fitter's stream state under that thread: a data race
// ThreadSanitizer reported between the reset at Stop and the conversion.
TEST_F(Regression, StopWhileTheStreamRunsThroughTheWaveFitter) {
    const ToneFile file = CbrTone("running.mp3", 2000);
    const PathArg path(file.path);
    ComPtr<IKvoMediaTranscoderInfo> info;
    ASSERT_EQ(Hex(CreateInfo(info)), Hex(S_OK));
    OwnedArray list;
    ASSERT_EQ(Hex(info->GetSupportedProfiles(list.put())), Hex(S_OK));
    const std::vector<ComPtr<ITranscodeProfile>> profiles = ProfilesOf(list.get());
    ASSERT_EQ(profiles.size(), 5u);
    ComPtr<IKvoMediaTranscoder> t;
    ASSERT_EQ(Hex(info->CreateTranscoder(t.put())), Hex(S_OK));
    for (size_t lpcm : {2u, 3u}) {  // 44.1 kHz, 48 kHz
        SCOPED_TRACE(lpcm == 2 ? "44.1 kHz" : "48 kHz");
        ASSERT_EQ(Hex(t->Open(path.get(), profiles[lpcm].get())), Hex(S_OK));
        Bytes first;
        for (int round = 0; round < 30; ++round) {
            ASSERT_EQ(Hex(t->Start()), Hex(S_OK));
            // The sink's buffer fills behind this read: the streaming thread
            // is in the middle of the chain when Stop comes.
            ReadOut r = ReadOnce(t.get(), 4096);
            ASSERT_EQ(Hex(r.hr), Hex(S_OK));
            ASSERT_EQ(r.bytes.size(), 4096u);
            if (round == 0) first = r.bytes;
            EXPECT_EQ(r.bytes, first) << "each Start begins the stream again";
            ASSERT_EQ(Hex(t->Stop()), Hex(S_OK));
        }
        ASSERT_EQ(t->Close(), S_OK);
    }
}

}  // namespace
}  // namespace kvo::reliability
