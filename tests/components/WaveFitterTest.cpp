// The wave fitter turns any PCM into the configured 16-bit stereo format:
// untouched when the input already has it, channels mapped, the rate
// converted, pre-roll dropped on the output's own sample grid.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <filters/Filters.h>
#include "SignalAnalysis.h"
#include "TestFilters.h"

namespace kvo::test {
namespace {

// Every test gets its own fitter from the module and an empty sink. Chain adds the source,
// connects the three and runs them; PushAll then feeds a whole stream and waits for its end.
class WaveFitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.handle());
        ASSERT_EQ(module_.Create(CLSID_WaveFitterFilter, IID_IBaseFilter, fitter_.put_void()), S_OK);
        ASSERT_EQ(fitter_.as(format_), S_OK);
        ASSERT_EQ(fitter_.as(mode_), S_OK);
        sink_ = Own(new TestCaptureSink());
    }
    // DirectShow pins refuse to disconnect while their filter runs, so Stop comes first. Connected
    // pins hold references to each other, so each side has to be disconnected for the filters to
    // be freed before the module is.
    void TearDown() override {
        Stop();
        for (auto& f : {static_cast<IBaseFilter*>(fitter_.get())}) {
            kvo::ComPtr<IEnumPins> pins;
            f->EnumPins(pins.put());
            kvo::ComPtr<IPin> p;
            while (pins->Next(1, p.put(), nullptr) == S_OK) p->Disconnect();
        }
        // Null in tests that never call Chain.
        if (source_) source_->Output()->Disconnect();
        sink_->Input()->Disconnect();
    }
    // Finds the pin by direction rather than by name or position, and returns an empty pointer if
    // there is none.
    kvo::ComPtr<IPin> Pin(PIN_DIRECTION dir) {
        kvo::ComPtr<IEnumPins> pins;
        fitter_->EnumPins(pins.put());
        kvo::ComPtr<IPin> p;
        while (pins->Next(1, p.put(), nullptr) == S_OK) {
            PIN_DIRECTION d;
            p->QueryDirection(&d);
            if (d == dir) return p;
        }
        return {};
    }
    // source → fitter → capture, then running.
    void Chain(const strm::PcmFormat& in, LONG outRate, LONG mode = 2) {
        // Has to precede the connections: once the output is connected, the fitter refuses a
        // different format.
        ASSERT_EQ(format_->SetFormat(16, outRate, 2), S_OK);
        ASSERT_EQ(mode_->SetMode(mode), S_OK);
        source_ = Own(new TestPcmSource(in));
        ASSERT_EQ(source_->Output()->Connect(Pin(PINDIR_INPUT).get(), nullptr), S_OK);
        ASSERT_EQ(Pin(PINDIR_OUTPUT)->Connect(sink_->Input(), nullptr), S_OK);
        // Started from the sink upwards, so each filter is ready before the one feeding it can
        // deliver.
        ASSERT_EQ(sink_->Run(0), S_OK);
        ASSERT_EQ(fitter_->Run(0), S_OK);
        ASSERT_EQ(source_->Run(0), S_OK);
    }
    // Runs twice in tests that stop by themselves, since TearDown calls it again, so stopping a
    // stopped filter has to be harmless.
    void Stop() {
        sink_->Stop();
        fitter_->Stop();
        if (source_) source_->Stop();
    }
    // Pushes interleaved samples in blocks of `block` frames from time 0 of a segment at `segment`.
    template <class T>
    void PushAll(const std::vector<T>& data, size_t block = 4410, REFERENCE_TIME segment = 0, REFERENCE_TIME first = 0) {
        const auto& f = source_->Format();
        ASSERT_EQ(source_->PushSegment(segment), S_OK);
        // T is only the storage type; the frame size comes from the source's format. 600 bytes of
        // 24-bit stereo are 600 / 6 = 100 frames.
        const size_t frames = data.size() * sizeof(T) / f.BlockAlign();
        for (size_t i = 0; i < frames; i += block) {
            // The last block may be short: 20000 frames in blocks of 4410 end with one of 2360.
            const size_t n = std::min(block, frames - i);
            // Worked out from the total position and not summed block by block, so rounding never
            // builds up.
            const REFERENCE_TIME t = first + static_cast<REFERENCE_TIME>(i) * UNITS / f.sampleRate;
            ASSERT_EQ(source_->Push(reinterpret_cast<const uint8_t*>(data.data()) + i * f.BlockAlign(), n, t, i == 0), S_OK);
        }
        ASSERT_EQ(source_->PushEnd(), S_OK);
        // A converting fitter delivers on its own thread, so the sink's record is complete only
        // after this wait.
        ASSERT_TRUE(sink_->WaitForEnd());
    }

    // Declared first and so destroyed last: the library stays loaded until the pointers below have
    // released its objects.
    Module module_{"DorskWaveFitterFilter.ax"};
    kvo::ComPtr<IBaseFilter> fitter_;
    kvo::ComPtr<IWaveFitterFormat> format_;
    kvo::ComPtr<IWaveFitterMode> mode_;
    kvo::ComPtr<TestPcmSource> source_;
    kvo::ComPtr<TestCaptureSink> sink_;
};

// Channel c carries hz * (c + 1), so swapped or mixed channels show up: a stereo tone of 440 Hz
// has 880 Hz on the right. The peak of 12000 stays well clear of the 16-bit limit.
std::vector<int16_t> Tone(size_t frames, int channels, double hz, double rate) {
    std::vector<int16_t> v(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[i * channels + c] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * hz * (c + 1) * i / rate)));
    return v;
}

TEST_F(WaveFitterTest, FormatAndModeAreChecked) {
    EXPECT_EQ(format_->SetFormat(16, 44100, 2), S_OK);
    EXPECT_EQ(format_->SetFormat(16, 48000, 2), S_OK);
    // Each row breaks the rule of 16 bits, two channels and 44100 or 48000 Hz in one place or
    // more.
    for (auto [bits, rate, channels] : {std::tuple{24, 48000, 2}, {16, 22050, 2}, {16, 48000, 1}, {8, 44100, 2}, {16, 96000, 2}})
        EXPECT_EQ(format_->SetFormat(bits, rate, channels), E_INVALIDARG) << bits << " " << rate << " " << channels;
    for (LONG m : {0, 1, 2, 3}) EXPECT_EQ(mode_->SetMode(m), S_OK);
    EXPECT_EQ(mode_->SetMode(4), E_INVALIDARG);
    EXPECT_EQ(mode_->SetMode(-1), E_INVALIDARG);
}

TEST_F(WaveFitterTest, FormatIsFixedOnceTheOutputIsConnected) {
    Chain({48000, 2, 16, false}, 48000);
    // Stopping leaves the pins connected, and it is the connection that fixes the format. Setting
    // the same format again is still accepted.
    Stop();
    EXPECT_EQ(format_->SetFormat(16, 48000, 2), S_OK);
    EXPECT_EQ(format_->SetFormat(16, 44100, 2), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(sink_->Format()->sampleRate, 48000u);
}

TEST_F(WaveFitterTest, PassesTheOutputFormatThroughUntouched) {
    // Counted before the chain exists, so any thread the fitter starts would show as a difference.
    const int threads = CountThreads();
    Chain({48000, 2, 16, false}, 48000);
    EXPECT_EQ(CountThreads(), threads) << "no conversion, no thread of its own";
    const auto data = Tone(48000, 2, 440, 48000);
    PushAll(data, 4800);
    EXPECT_EQ(sink_->Pcm(), data);
    const auto samples = sink_->Samples();
    // 48000 frames in blocks of 4800 make 10 samples of 0.1 s each, hence the step of 1000000
    // units below. The blocks must arrive neither merged nor split.
    ASSERT_EQ(samples.size(), 10u);
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * 1000000);
        EXPECT_EQ(samples[i].discontinuity, i == 0);
    }
}

TEST_F(WaveFitterTest, MonoGoesToBothChannels) {
    Chain({44100, 1, 16, false}, 44100);
    const auto data = Tone(20000, 1, 440, 44100);
    PushAll(data);
    const auto out = sink_->Pcm();
    ASSERT_EQ(out.size(), 2 * data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(out[2 * i], data[i]);
        ASSERT_EQ(out[2 * i + 1], data[i]);
    }
}

struct LayoutCase {
    const char* name;
    strm::PcmFormat format;
    // Raw bytes, so one table can hold formats of every sample width.
    std::vector<uint8_t> frame;  // one input frame
    int16_t left, right;
};

TEST_F(WaveFitterTest, EverySampleLayoutIsRead) {
    // The expected values are on the 16-bit scale. Unsigned 8-bit has its zero at 128, so 192 is
    // 64 above it and becomes 64 * 256 = 16384, while 64 becomes -16384.
    const LayoutCase cases[] = {
        {"8-bit unsigned", {44100, 2, 8, false}, {192, 64}, 16384, -16384},
        {"24-bit", {44100, 2, 24, false}, {0, 0, 0x20, 0, 0, 0xE0}, 8192, -8192},
        {"32-bit", {44100, 1, 32, false}, {0, 0, 0, 0x40}, 16384, 16384},
        {"float", {44100, 2, 32, true}, {0, 0, 0, 0x3F, 0, 0, 0x80, 0xBE}, 16384, -8192},
        {"six channels", {44100, 6, 16, false}, {0, 0x30, 0, 0x10, 0, 0x10, 0, 0x30, 0, 0x20, 0, 0x20}, 8192, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fitter cannot change format while connected and the sink keeps adding to its record,
        // so each case gets a new chain. GoogleTest itself only tears down the last one.
        TearDown();
        SetUp();
        Chain(c.format, 44100);
        std::vector<uint8_t> data;
        for (int i = 0; i < 100; ++i) data.insert(data.end(), c.frame.begin(), c.frame.end());
        PushAll(data, 100);
        const auto out = sink_->Pcm();
        ASSERT_EQ(out.size(), 200u);
        // Index 100 is the left value of frame 50, in the middle of the block and away from its
        // edges.
        EXPECT_EQ(out[100], c.left);
        EXPECT_EQ(out[101], c.right);
    }
}

struct RateCase {
    int inRate;
    int channels;
    LONG outRate;
};

// The base fixture is a plain test class, so the parameter comes in through the interface mixin.
class WaveFitterRateTest : public WaveFitterTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(WaveFitterRateTest, ConvertsTheRateKeepingToneAndLength) {
    const auto [inRate, channels, outRate] = GetParam();
    Chain({static_cast<uint32_t>(inRate), static_cast<uint16_t>(channels), 16, false}, outRate);
    const size_t frames = static_cast<size_t>(inRate) * 3 / 2;
    PushAll(Tone(frames, channels, 1000, inRate), 1152);
    const auto out = sink_->Pcm();
    EXPECT_NEAR(static_cast<double>(out.size() / 2), static_cast<double>(frames) * outRate / inRate, 1.0);
    // Each channel keeps its own tone (the right one is twice the left's; a mono source's is the left's).
    for (int c = 0; c < 2; ++c) {
        const auto channel = Channel(out, 2, c);
        const double hz = channels == 2 && c == 1 ? 2000 : 1000;
        EXPECT_NEAR(PeakFrequency(channel, outRate), hz, 1.0) << "channel " << c;
        EXPECT_GT(ToneSnrDb(channel, 2000, channel.size() - 2000, hz, outRate), 70.0) << "channel " << c;
    }
    // Stamps follow the output's grid: each sample starts where the last ended.
    const auto samples = sink_->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front().start, 0);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].start, samples[i - 1].stop);
}

INSTANTIATE_TEST_SUITE_P(Rates, WaveFitterRateTest,
                         ::testing::Values(RateCase{8000, 1, 48000}, RateCase{22050, 2, 44100}, RateCase{32000, 2, 48000},
                                           RateCase{44100, 2, 48000}, RateCase{48000, 2, 44100}, RateCase{11025, 1, 44100},
                                           RateCase{24000, 1, 48000}),
                         [](const auto& p) {
                             // Gives names such as 8000x1_to_48000.
                             return std::to_string(p.param.inRate) + "x" + std::to_string(p.param.channels) + "_to_" +
                                    std::to_string(p.param.outRate);
                         });

TEST_F(WaveFitterTest, PrerollIsDroppedOnTheOutputGrid) {
    Chain({44100, 2, 16, false}, 48000);
    const REFERENCE_TIME t = 1234567;  // 5925.92 output samples
    const auto data = Tone(44100, 2, 1000, 44100);
    // The input starts 0.05 s before the segment start.
    PushAll(data, 2000, t, -500000);
    const auto samples = sink_->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_GE(samples.front().start, 0);
    // One output sample lasts 10000000 / 48000 = 208 whole units, so the first one kept has to
    // start 0 to 208 units after the segment start.
    EXPECT_LT(samples.front().start, UNITS / 48000 + 1);
    // One second of input less the 0.05 s before the segment: 0.95 * 48000 = 45600 frames.
    const double expected = (44100.0 / 44100 - 0.05) * 48000;
    EXPECT_NEAR(static_cast<double>(sink_->Pcm().size() / 2), expected, 1.5);
}

TEST_F(WaveFitterTest, AnAnnouncedFormatChangeIsConvertedFromItsTime) {
    Chain({44100, 2, 16, false}, 48000);
    ASSERT_EQ(source_->PushSegment(0), S_OK);
    const auto a = Tone(44100, 2, 1000, 44100);
    const auto b = Tone(22050, 1, 1000, 22050);
    ASSERT_EQ(source_->Push(a.data(), 44100, 0, true), S_OK);
    const strm::CMediaType mono = strm::PcmMediaType({22050, 1, 16, false});
    // Stamped at one second, just where the 44100 frames before it end, so the change of format
    // leaves no gap in time.
    ASSERT_EQ(source_->Push(b.data(), 22050, UNITS, false, &mono), S_OK);
    ASSERT_EQ(source_->PushEnd(), S_OK);
    ASSERT_TRUE(sink_->WaitForEnd());
    const auto left = Channel(sink_->Pcm(), 2, 0);
    EXPECT_NEAR(static_cast<double>(left.size()), 2.0 * 48000, 2.0);
    // The change falls at output sample 48000. The two windows stop at 46000 and start again at
    // 50000, so the seam itself is not measured.
    EXPECT_GT(ToneSnrDb(left, 2000, 46000, 1000, 48000), 70.0);
    EXPECT_GT(ToneSnrDb(left, 50000, left.size() - 2000, 1000, 48000), 60.0);
}

TEST_F(WaveFitterTest, StopEndsTheConversionThread) {
    const int threads = CountThreads();
    Chain({22050, 2, 16, false}, 48000);
    // A rate conversion needs exactly one thread, which is there as soon as the chain runs and
    // before any data arrives.
    EXPECT_EQ(CountThreads(), threads + 1);
    const auto data = Tone(22050, 2, 1000, 22050);
    ASSERT_EQ(source_->PushSegment(0), S_OK);
    ASSERT_EQ(source_->Push(data.data(), 22050, 0, true), S_OK);
    // Stops with data delivered but no end of stream sent, so the thread must end without waiting
    // for one.
    Stop();
    EXPECT_EQ(CountThreads(), threads);
    EXPECT_EQ(source_->Push(data.data(), 100, 0), VFW_E_NOT_COMMITTED) << "a stopped source has no buffers";
}

}  // namespace
}  // namespace kvo::test
