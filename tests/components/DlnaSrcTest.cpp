// The "DlnaSrc" sink: a bounded buffer between the graph's streaming thread
// and the reader. ReadData fills whole requests, hands out the rest with the
// end flag, and never blocks a stopped graph.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>

#include <filters/Filters.h>
#include "TestFilters.h"

namespace kvo::test {
namespace {

// Upper limit for waits that are expected to end soon; reaching it means a hang and fails the
// test.
constexpr auto kHangGuard = std::chrono::seconds(20);
// One frame takes 4 bytes in this format, which is the factor between the frame counts pushed and
// the byte counts read in the tests below.
const strm::PcmFormat kStereo48{48000, 2, 16, false};

class DlnaSrcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.handle());
        ASSERT_EQ(module_.Create(CLSID_DlnaSrc, IID_IBaseFilter, sinkFilter_.put_void()), S_OK);
        ASSERT_EQ(sinkFilter_.as(reader_), S_OK);
    }
    void Connect(const strm::PcmFormat& format = kStereo48) {
        source_ = Own(new TestPcmSource(format));
        kvo::ComPtr<IPin> in;
        ASSERT_EQ(sinkFilter_->FindPin(u"Input", in.put()), S_OK);
        ASSERT_EQ(source_->Output()->Connect(in.get(), nullptr), S_OK);
    }
    // The sink runs before its source, so no data can reach a sink that is still stopped. The
    // segment starting at 0 comes ahead of the first samples.
    void Run() {
        ASSERT_EQ(sinkFilter_->Run(0), S_OK);
        ASSERT_EQ(source_->Run(0), S_OK);
        ASSERT_EQ(source_->PushSegment(0), S_OK);
    }
    // The sink stops first, because that releases a push still waiting for room in its buffer.
    void Stop() {
        EXPECT_EQ(sinkFilter_->Stop(), S_OK);
        EXPECT_EQ(source_->Stop(), S_OK);
    }
    // Does nothing for a test that never connected. Tests that have already called Stop get it a
    // second time here, so stopping a stopped filter must also answer S_OK. Both pins are
    // disconnected, since IPin::Disconnect breaks only its own side.
    void TearDown() override {
        if (source_) {
            Stop();
            source_->Output()->Disconnect();
            kvo::ComPtr<IPin> in;
            sinkFilter_->FindPin(u"Input", in.put());
            in->Disconnect();
        }
    }
    // Frames of stereo samples counting up from first.
    static std::vector<int16_t> Ramp(size_t frames, int first = 0) {
        std::vector<int16_t> v(frames * 2);
        // Values count per sample, not per frame: frame f holds first + 2f and first + 2f + 1.
        // Long ramps run past the 16-bit range and start over from its low end.
        std::iota(v.begin(), v.end(), static_cast<int16_t>(first));
        return v;
    }
    // Hands back whole samples in out and keeps the raw byte count in delivered_, so that a test
    // can also notice an odd count, which out alone would hide.
    HRESULT Read(std::vector<int16_t>& out, ULONG capacity, VARIANT_BOOL& end) {
        std::vector<BYTE> buf(capacity);
        ULONG got = 0;
        HRESULT hr = reader_->ReadData(buf.data(), capacity, &got, &end);
        out.resize(got / 2);
        // The mask drops an odd last byte that would not fit into out: 5 bytes give 2 samples and
        // copy 4.
        if (got >= 2) std::memcpy(out.data(), buf.data(), got & ~ULONG{1});
        delivered_ = got;
        return hr;
    }

    static std::vector<int16_t> ReadNetwork(IDlnaSrcNetworkOrderReader* network, ULONG capacity) {
        std::vector<int16_t> out(capacity / 2);
        ULONG got = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        EXPECT_EQ(network->ReadNetworkOrder(reinterpret_cast<BYTE*>(out.data()), capacity, &got, &end), S_OK);
        out.resize(got / 2);
        return out;
    }

    ULONG Buffered() {
        ULONG n = 0;
        reader_->GetBufferedBytes(&n);
        return n;
    }
    // Polls once a millisecond. The condition is tested before the deadline, so one that already
    // holds succeeds without any sleep.
    template <class Pred>
    static bool WaitUntil(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Members are destroyed in reverse order, so the interface pointers below are released before
    // the module they came from goes.
    Module module_{"DlnaSrc.ax"};
    kvo::ComPtr<IBaseFilter> sinkFilter_;
    kvo::ComPtr<IDlnaSrcReader> reader_;
    kvo::ComPtr<TestPcmSource> source_;
    ULONG delivered_ = 0;
};

// got and end start with values no failing call should leave behind, which shows that a null
// buffer still resets both outputs.
TEST_F(DlnaSrcTest, ArgumentsAreChecked) {
    BYTE b[8];
    ULONG got = 7;
    VARIANT_BOOL end = VARIANT_TRUE;
    EXPECT_EQ(reader_->ReadData(b, 8, nullptr, &end), E_POINTER);
    EXPECT_EQ(reader_->ReadData(b, 8, &got, nullptr), E_POINTER);
    EXPECT_EQ(reader_->ReadData(nullptr, 8, &got, &end), E_POINTER);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(end, VARIANT_FALSE);
    // One byte cannot hold a 16-bit sample, so it is refused just like an empty request.
    EXPECT_EQ(reader_->ReadData(b, 1, &got, &end), E_INVALIDARG);
    EXPECT_EQ(reader_->ReadData(b, 0, &got, &end), E_INVALIDARG);
    LONG bits, rate, channels;
    EXPECT_EQ(reader_->GetFormat(&bits, &rate, &channels), VFW_E_NOT_CONNECTED);
    // The sink is still unconnected here, so E_POINTER shows that the null check comes before the
    // connection check.
    EXPECT_EQ(reader_->GetFormat(nullptr, &rate, &channels), E_POINTER);
}

// Connected but not running: a wait for data could not end, so the read has to fail instead. end
// starts as true to show that it is reset.
TEST_F(DlnaSrcTest, ANeverRunSinkAnswersAtOnce) {
    Connect();
    std::vector<int16_t> out;
    VARIANT_BOOL end = VARIANT_TRUE;
    EXPECT_EQ(Read(out, 1000, end), VFW_E_WRONG_STATE);
    EXPECT_EQ(delivered_, 0u);
    EXPECT_EQ(end, VARIANT_FALSE);
}

TEST_F(DlnaSrcTest, TakesOnly16BitPcm) {
    kvo::ComPtr<IPin> in;
    ASSERT_EQ(sinkFilter_->FindPin(u"Input", in.put()), S_OK);
    auto accepts = [&](const strm::PcmFormat& f) {
        const strm::CMediaType mt = strm::PcmMediaType(f);
        // QueryAccept says no with S_FALSE, which is a success code, so the refusals below are
        // compared exactly rather than with FAILED.
        return in->QueryAccept(&mt);
    };
    EXPECT_EQ(accepts({48000, 2, 16, false}), S_OK);
    EXPECT_EQ(accepts({22050, 1, 16, false}), S_OK);
    EXPECT_EQ(accepts({48000, 2, 8, false}), S_FALSE);
    EXPECT_EQ(accepts({48000, 2, 32, true}), S_FALSE);
    Connect({44100, 1, 16, false});
    LONG bits = 0, rate = 0, channels = 0;
    ASSERT_EQ(reader_->GetFormat(&bits, &rate, &channels), S_OK);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 1);
}

// The request takes 2000 frames, 8000 bytes. The first push brings half of it, and the second
// brings 2000 frames, of which 1000 complete the request and 1000 stay behind.
TEST_F(DlnaSrcTest, AReadWaitsUntilItCanFillTheRequest) {
    Connect();
    Run();
    const auto data = Ramp(3000);
    auto read = std::async(std::launch::async, [&] {
        std::vector<int16_t> out;
        VARIANT_BOOL end = VARIANT_FALSE;
        HRESULT hr = Read(out, 2000 * 4, end);
        return std::make_tuple(hr, out, end);
    });
    ASSERT_EQ(source_->Push(data.data(), 1000, 0), S_OK);
    // The pointer counts samples: 2000 of them are the 1000 stereo frames already pushed, and the
    // time stamp is that same position in 100 ns units.
    ASSERT_EQ(source_->Push(data.data() + 2000, 2000, 1000 * UNITS / 48000), S_OK);
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    const auto [hr, out, end] = read.get();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(end, VARIANT_FALSE);
    EXPECT_EQ(out, std::vector<int16_t>(data.begin(), data.begin() + 4000));
}

// 1000 frames are 4000 bytes. The first read takes 2400 of them, or 1200 samples, and the second
// gets the other 1600 with the flag. A read after the end succeeds with no bytes and repeats the
// flag.
TEST_F(DlnaSrcTest, TheLastBytesComeWithTheEndFlag) {
    Connect();
    Run();
    const auto data = Ramp(1000);
    ASSERT_EQ(source_->Push(data.data(), 1000, 0), S_OK);
    ASSERT_EQ(source_->PushEnd(), S_OK);
    std::vector<int16_t> out;
    VARIANT_BOOL end = VARIANT_FALSE;
    // Odd capacities deliver even counts.
    ASSERT_EQ(Read(out, 2401, end), S_OK);
    EXPECT_EQ(delivered_, 2400u);
    EXPECT_EQ(end, VARIANT_FALSE);
    ASSERT_EQ(Read(out, 100000, end), S_OK);
    EXPECT_EQ(delivered_, 1600u);
    EXPECT_EQ(end, VARIANT_TRUE);
    EXPECT_EQ(out, std::vector<int16_t>(data.begin() + 1200, data.end()));
    ASSERT_EQ(Read(out, 100, end), S_OK);
    EXPECT_EQ(delivered_, 0u);
    EXPECT_EQ(end, VARIANT_TRUE);
}

TEST_F(DlnaSrcTest, ARequestLargerThanTheBufferIsServedWhole) {
    Connect();
    Run();
    const size_t frames = 400000;  // 1.6 MB: several times the sink's buffer
    const auto data = Ramp(frames);
    // The pushes need a thread of their own: they block while the buffer is full, and the read on
    // this thread is what empties it.
    auto producer = std::async(std::launch::async, [&] {
        for (size_t f = 0; f < frames; f += 10000)
            if (source_->Push(data.data() + 2 * f, 10000, static_cast<REFERENCE_TIME>(f) * UNITS / 48000) != S_OK) return false;
        return source_->PushEnd() == S_OK;
    });
    std::vector<int16_t> out;
    VARIANT_BOOL end = VARIANT_FALSE;
    // Asks for 64 bytes more than the stream holds, so the end of the stream, not a full request,
    // completes the read.
    ASSERT_EQ(Read(out, static_cast<ULONG>(frames * 4 + 64), end), S_OK);
    ASSERT_EQ(producer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    EXPECT_EQ(end, VARIANT_TRUE);
    EXPECT_EQ(out, data);
}

TEST_F(DlnaSrcTest, StopReturnsAWaitingReadAtOnce) {
    Connect();
    Run();
    auto read = std::async(std::launch::async, [&] {
        std::vector<int16_t> out;
        VARIANT_BOOL end = VARIANT_TRUE;
        HRESULT hr = Read(out, 1 << 20, end);
        return std::make_tuple(hr, out.size(), end);
    });
    // Without bytes: the read waits for data that never come.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A zero timeout merely asks whether the read has already returned; it must still be waiting
    // at this point.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Stop();
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    const auto [hr, n, end] = read.get();
    EXPECT_EQ(hr, VFW_E_WRONG_STATE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(end, VARIANT_FALSE);
}

// Bytes already taken from the buffer must not be lost, so this read ends with S_OK, unlike the
// empty one above. The end flag stays false because a stop is not the end of the stream.
TEST_F(DlnaSrcTest, StopHandsOverWhatAWaitingReadHadTaken) {
    Connect();
    Run();
    const auto data = Ramp(100);
    // Pushed before the read starts, so that an empty buffer later can mean only that the read has
    // taken the bytes.
    ASSERT_EQ(source_->Push(data.data(), 100, 0), S_OK);
    auto read = std::async(std::launch::async, [&] {
        std::vector<int16_t> out;
        VARIANT_BOOL end = VARIANT_TRUE;
        HRESULT hr = Read(out, 1 << 20, end);
        return std::make_tuple(hr, out, end);
    });
    // Once the buffer is empty the read holds the bytes and waits for more.
    ASSERT_TRUE(WaitUntil([&] { return Buffered() == 0; }));
    Stop();
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    const auto [hr, out, end] = read.get();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(out, data);
    EXPECT_EQ(end, VARIANT_FALSE);
}

TEST_F(DlnaSrcTest, StopReleasesAStreamingThreadWaitingForRoom) {
    Connect();
    Run();
    const auto data = Ramp(100000);  // more than the buffer holds
    auto producer = std::async(std::launch::async, [&] { return source_->Push(data.data(), 100000, 0); });
    // The buffer is bounded: the push cannot end while no reader makes room.
    ASSERT_TRUE(WaitUntil([&] { return Buffered() > 0; }));
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ULONG buffered = 0;
    // Stops the sink alone, leaving the source running, so that the push is released by the sink's
    // stop and by nothing else. TearDown stops the source later.
    EXPECT_EQ(sinkFilter_->Stop(), S_OK);
    ASSERT_EQ(producer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(producer.get(), VFW_E_WRONG_STATE);
    ASSERT_EQ(reader_->GetBufferedBytes(&buffered), S_OK);
    EXPECT_EQ(buffered, 0u);
}

TEST_F(DlnaSrcTest, PrerollBeforeTheSegmentStartIsDropped) {
    Connect();
    // Started by hand instead of through Run, whose segment would begin at 0.
    ASSERT_EQ(sinkFilter_->Run(0), S_OK);
    ASSERT_EQ(source_->Run(0), S_OK);
    const REFERENCE_TIME t = 123456;  // 592.58 samples at 48 kHz: sample 593 is the first at or after t
    ASSERT_EQ(source_->PushSegment(t), S_OK);
    const auto data = Ramp(1000);
    // Sample 0 of the time line is stamped -t; 593 samples lie before t.
    ASSERT_EQ(source_->Push(data.data(), 1000, -t, true), S_OK);
    ASSERT_EQ(source_->PushEnd(), S_OK);
    std::vector<int16_t> out;
    VARIANT_BOOL end = VARIANT_FALSE;
    ASSERT_EQ(Read(out, 100000, end), S_OK);
    // Two values per frame: 1186 are skipped, and 407 of the 1000 frames remain.
    EXPECT_EQ(out, std::vector<int16_t>(data.begin() + 2 * 593, data.end()));
}

// The ramps start at 0 and 1000, so leftovers of a would show in the result. The request of 400
// bytes is exactly one ramp: if a survived the flush, it would fill the read in place of b.
TEST_F(DlnaSrcTest, AFlushEmptiesTheBufferAndTheReadWaitsForNewData) {
    Connect();
    Run();
    const auto a = Ramp(100, 0), b = Ramp(100, 1000);
    ASSERT_EQ(source_->Push(a.data(), 100, 0), S_OK);
    ASSERT_EQ(source_->PushBeginFlush(), S_OK);
    ASSERT_EQ(source_->PushEndFlush(), S_OK);
    ASSERT_EQ(source_->PushSegment(0), S_OK);
    auto read = std::async(std::launch::async, [&] {
        std::vector<int16_t> out;
        VARIANT_BOOL end = VARIANT_FALSE;
        Read(out, 400, end);
        return out;
    });
    ASSERT_EQ(source_->Push(b.data(), 100, 0, true), S_OK);
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(read.get(), b);
}

TEST_F(DlnaSrcTest, AFlushWhileAReadWaitsDropsWhatCameBeforeIt) {
    Connect();
    Run();
    const auto a = Ramp(100, 0), b = Ramp(100, 1000), c = Ramp(100, 3000);
    ASSERT_EQ(source_->Push(a.data(), 100, 0), S_OK);
    auto read = std::async(std::launch::async, [&] {
        std::vector<int16_t> out;
        VARIANT_BOOL end = VARIANT_FALSE;
        Read(out, 1200, end);
        return out;
    });
    // The read took a and waits for 200 frames more; b comes while it waits.
    ASSERT_TRUE(WaitUntil([&] { return Buffered() == 0; }));
    ASSERT_EQ(source_->Push(b.data(), 100, 100 * UNITS / 48000), S_OK);
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_EQ(source_->PushBeginFlush(), S_OK);
    ASSERT_EQ(source_->PushEndFlush(), S_OK);
    ASSERT_EQ(source_->PushSegment(0), S_OK);
    ASSERT_EQ(source_->Push(c.data(), 100, 0, true), S_OK);
    ASSERT_EQ(source_->Push(c.data(), 100, 100 * UNITS / 48000), S_OK);
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    std::vector<int16_t> expected = a;
    expected.insert(expected.end(), c.begin(), c.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(read.get(), expected);
}

// ReadNetworkOrder gives ReadData's bytes with each sample's two exchanged,
// whether they were copied while the read waited or held for a later read.
TEST_F(DlnaSrcTest, NetworkOrderReadsSwapEverySampleWhereverItCameFrom) {
    kvo::ComPtr<IDlnaSrcNetworkOrderReader> network;
    ASSERT_EQ(sinkFilter_.as(network), S_OK);
    Connect();
    Run();
    std::vector<int16_t> data(3100 * 2), swapped(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<int16_t>(i * 0x0123 + 0x0201);  // two different bytes
        swapped[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(data[i])));
    }
    auto readNetwork = [&](ULONG capacity) { return ReadNetwork(network.get(), capacity); };
    auto slice = [](const std::vector<int16_t>& v, size_t from, size_t to) {
        return std::vector<int16_t>(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to));
    };
    // A read that takes what is held and waits: what follows goes straight
    // into its buffer, and the sample that completes it is held in part.
    ASSERT_EQ(source_->Push(data.data(), 100, 0), S_OK);
    auto read = std::async(std::launch::async, [&] { return readNetwork(2500 * 4); });
    ASSERT_TRUE(WaitUntil([&] { return Buffered() == 0; }));
    ASSERT_EQ(source_->Push(data.data() + 200, 1000, 100 * UNITS / 48000), S_OK);
    ASSERT_EQ(source_->Push(data.data() + 2200, 2000, 1100 * UNITS / 48000), S_OK);
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(read.get(), slice(swapped, 0, 5000));
    EXPECT_EQ(Buffered(), 600u * 4);
    // The held rest, in both orders, parts of a sample frame apart.
    std::vector<int16_t> out;
    VARIANT_BOOL end = VARIANT_FALSE;
    ASSERT_EQ(Read(out, 7, end), S_OK);
    EXPECT_EQ(out, slice(data, 5000, 5003));
    EXPECT_EQ(readNetwork(600 * 4 - 6), slice(swapped, 5003, 6200));
    EXPECT_EQ(Buffered(), 0u);
}

// A block reader gets the bytes of ReadNetworkOrder in blocks of the sink's,
// while the streaming thread fills the next call's block; reads of another
// size or of the other kinds take that block's bytes first, in order.
class DlnaSrcBlockTest : public DlnaSrcTest {
protected:
    void SetUp() override {
        DlnaSrcTest::SetUp();
        ASSERT_EQ(sinkFilter_.as(blocks_), S_OK);
        ASSERT_EQ(sinkFilter_.as(network_), S_OK);
        data_.resize(6000 * 2);
        swapped_.resize(data_.size());
        for (size_t i = 0; i < data_.size(); ++i) {
            data_[i] = static_cast<int16_t>(i * 0x0123 + 0x0201);
            swapped_[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(data_[i])));
        }
    }
    struct BlockRead {
        HRESULT hr;
        std::vector<int16_t> out;
        VARIANT_BOOL end;
        bool block;  // memory was handed over
    };
    BlockRead ReadBlock(ULONG capacity) {
        BYTE* block = nullptr;
        ULONG got = 0;
        VARIANT_BOOL end = VARIANT_FALSE;
        BlockRead r{blocks_->ReadBlock(capacity, &block, &got, &end), {}, end, block != nullptr};
        r.end = end;
        r.out.resize(got / 2);
        if (block) std::memcpy(r.out.data(), block, got & ~ULONG{1});
        CoTaskMemFree(block);
        return r;
    }
    std::vector<int16_t> ReadNetwork(ULONG capacity) { return DlnaSrcTest::ReadNetwork(network_.get(), capacity); }
    HRESULT PushFrames(size_t first, size_t frames) {
        return source_->Push(data_.data() + 2 * first, frames, static_cast<REFERENCE_TIME>(first) * UNITS / 48000);
    }
    static std::vector<int16_t> Slice(const std::vector<int16_t>& v, size_t fromFrame, size_t toFrame) {
        return std::vector<int16_t>(v.begin() + static_cast<ptrdiff_t>(2 * fromFrame), v.begin() + static_cast<ptrdiff_t>(2 * toFrame));
    }

    kvo::ComPtr<IDlnaSrcBlockReader> blocks_;
    kvo::ComPtr<IDlnaSrcNetworkOrderReader> network_;
    std::vector<int16_t> data_, swapped_;
};

TEST_F(DlnaSrcBlockTest, BlocksAndOtherReadsTakeTheStreamInOrder) {
    Connect();
    Run();
    // The first block read returns once its block is full; what follows
    // goes into the block of the next call.
    auto first = std::async(std::launch::async, [&] { return ReadBlock(1000 * 4); });
    ASSERT_EQ(PushFrames(0, 300), S_OK);
    ASSERT_EQ(first.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_EQ(PushFrames(300, 700), S_OK);
    ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
    BlockRead r = first.get();
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.out, Slice(swapped_, 0, 1000));
    ASSERT_EQ(PushFrames(1000, 200), S_OK);
    EXPECT_EQ(Buffered(), 200u * 4);
    // A call that finds its block begun and waits returns once the block of
    // the call after it is full too; that call then does not wait.
    auto second = std::async(std::launch::async, [&] { return ReadBlock(1000 * 4); });
    ASSERT_TRUE(WaitUntil([&] { return Buffered() == 0; }));
    ASSERT_EQ(PushFrames(1200, 1000), S_OK);
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_EQ(PushFrames(2200, 900), S_OK);
    ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
    r = second.get();
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.out, Slice(swapped_, 1000, 2000));
    EXPECT_EQ(Buffered(), 1100u * 4);
    r = ReadBlock(1000 * 4);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.out, Slice(swapped_, 2000, 3000));
    EXPECT_EQ(r.end, VARIANT_FALSE);
    EXPECT_EQ(Buffered(), 100u * 4);
    // Reads of the other kinds: the held rest, parts of a sample frame apart.
    std::vector<int16_t> out;
    VARIANT_BOOL end = VARIANT_FALSE;
    ASSERT_EQ(Read(out, 7, end), S_OK);
    EXPECT_EQ(out, std::vector<int16_t>(data_.begin() + 6000, data_.begin() + 6003));
    EXPECT_EQ(ReadNetwork(100 * 4 - 6), std::vector<int16_t>(swapped_.begin() + 6003, swapped_.begin() + 6200));
    EXPECT_EQ(Buffered(), 0u);
    // With nothing held, new bytes go into the block made for the next call;
    // a call of another size, and a read of the other order, take them first.
    ASSERT_EQ(PushFrames(3100, 500), S_OK);
    EXPECT_EQ(Buffered(), 500u * 4);
    r = ReadBlock(400 * 4);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.out, Slice(swapped_, 3100, 3500));
    ASSERT_EQ(Read(out, 50 * 4, end), S_OK);
    EXPECT_EQ(out, Slice(data_, 3500, 3550));
    // The end: what is left, with the end flag; then nothing, with it again.
    ASSERT_EQ(PushFrames(3600, 200), S_OK);
    ASSERT_EQ(source_->PushEnd(), S_OK);
    r = ReadBlock(1000 * 4);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.out, Slice(swapped_, 3550, 3800));
    EXPECT_EQ(r.end, VARIANT_TRUE);
    r = ReadBlock(1000 * 4);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.block);
    EXPECT_EQ(r.end, VARIANT_TRUE);
}

TEST_F(DlnaSrcBlockTest, AFlushDropsTheBlockFilledAheadAndAStopHandsOverWhatTheReadHad) {
    Connect();
    Run();
    // A first call, and the beginning of the next call's block.
    ASSERT_EQ(PushFrames(0, 1000), S_OK);
    ASSERT_EQ(ReadBlock(1000 * 4).out, Slice(swapped_, 0, 1000));
    ASSERT_EQ(PushFrames(1000, 100), S_OK);
    auto read = std::async(std::launch::async, [&] { return ReadBlock(1000 * 4); });
    ASSERT_TRUE(WaitUntil([&] { return Buffered() == 0; }));  // it has its block and waits
    // The rest of its block and part of the next come, then a flush: of
    // them, only what the read had before it waited is delivered.
    ASSERT_EQ(PushFrames(1100, 1300), S_OK);
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(Buffered(), 400u * 4);
    ASSERT_EQ(source_->PushBeginFlush(), S_OK);
    ASSERT_EQ(source_->PushEndFlush(), S_OK);
    ASSERT_EQ(source_->PushSegment(0), S_OK);
    EXPECT_EQ(Buffered(), 0u);
    // After it, 1200 frames: the rest of the read's block again, and part of
    // the next, which the stop drops while the read returns what it had.
    std::vector<int16_t> after(data_.begin() + 2 * 3000, data_.begin() + 2 * 4200);
    ASSERT_EQ(source_->Push(after.data(), 1200, 0, true), S_OK);
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(sinkFilter_->Stop(), S_OK);
    ASSERT_EQ(read.wait_for(kHangGuard), std::future_status::ready);
    const BlockRead r = read.get();
    EXPECT_EQ(r.hr, S_OK);
    std::vector<int16_t> expected = Slice(swapped_, 1000, 1100);
    const std::vector<int16_t> rest = Slice(swapped_, 3000, 3900);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.end, VARIANT_FALSE);
    EXPECT_EQ(Buffered(), 0u);
    EXPECT_EQ(ReadBlock(1000 * 4).hr, VFW_E_WRONG_STATE);
}

}  // namespace
}  // namespace kvo::test
