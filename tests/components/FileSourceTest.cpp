// The file source filter hands out exactly the MPEG audio elementary stream
// of a file: from the first frame the file analysis finds, without tags or
// container chunks.
#include <gtest/gtest.h>

#include <filters/Filters.h>
#include <win/dshow.h>
#include "TestFilters.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

namespace kvo::test {
namespace {

// An MPEG-1 Layer III frame at 128 kbit/s and 44100 Hz takes 144 * 128000 / 44100 = 417.96, so 417
// or 418 bytes; the sizes used in the tests below rest on this.
const FrameSpec kSpec{MpegVersion::Mpeg1, 3, 128, 44100};

Bytes Frames(size_t n = 20) { return MpegFileBuilder().Frames(kSpec, n).Build(); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Loaded {
    kvo::ComPtr<IBaseFilter> filter;
    kvo::ComPtr<IAsyncReader> reader;
};

// Returns the first failing HRESULT unchanged, so that tests can compare the exact refusal. After
// a failure out.filter may be set while out.reader is still empty. The reader interface is asked
// of the output pin, not of the filter.
HRESULT Load(const Module& m, const std::filesystem::path& file, Loaded& out) {
    HRESULT hr = m.Create(CLSID_KvoFileSourceFilter, IID_IBaseFilter, out.filter.put_void());
    if (FAILED(hr)) return hr;
    kvo::ComPtr<IFileSourceFilter> fs;
    hr = out.filter.as(fs);
    if (FAILED(hr)) return hr;
    hr = fs->Load(WidePath(file).c_str(), nullptr);
    if (FAILED(hr)) return hr;
    kvo::ComPtr<IPin> pin;
    hr = out.filter->FindPin(u"Output", pin.put());
    if (FAILED(hr)) return hr;
    return pin.as(out.reader);
}

Bytes ReadAllThrough(IAsyncReader* reader) {
    LONGLONG total = 0, available = 0;
    EXPECT_EQ(reader->Length(&total, &available), S_OK);
    // The two lengths agree because the whole file is there from the start; a source still
    // receiving data would report less as available.
    EXPECT_EQ(total, available);
    Bytes out(static_cast<size_t>(total));
    if (total > 0) {
        EXPECT_EQ(reader->SyncRead(0, static_cast<LONG>(total), out.data()), S_OK);
    }
    return out;
}

struct StreamCase {
    const char* name;
    Bytes file;
    Bytes stream;
};

// The cases wrap the same 20 frames in different tags and containers, and each must give back
// those frames byte for byte.
TEST(FileSource, DeliversTheElementaryStreamAlone) {
    const Bytes mpeg = Frames();
    WaveFormat junkFirst;
    junkFirst.leadingJunkBytes = 37;  // odd: the chunk is padded to an even size
    const StreamCase cases[] = {
        {"plain", mpeg, mpeg},
        {"id3v2", Cat({MpegFileBuilder().Id3v2(1234).Build(), mpeg}), mpeg},
        {"fixed id3v2", Cat({MpegFileBuilder().FixedId3v2().Build(), mpeg}), mpeg},
        {"id3v1", Cat({mpeg, MpegFileBuilder().Id3v1("TAG").Build()}), mpeg},
        {"lower-case tag", Cat({mpeg, MpegFileBuilder().Id3v1("tag").Build()}), mpeg},
        {"both tags", Cat({MpegFileBuilder().Id3v2(100).Build(), mpeg, MpegFileBuilder().Id3v1().Build()}), mpeg},
        {"junk before the first frame", Cat({MpegFileBuilder().Junk(500).Build(), mpeg}), mpeg},
        {"rmp3", WrapRmp3(mpeg), mpeg},
        {"wave", WrapWave(mpeg), mpeg},
        {"wave with junk chunk", WrapWave(mpeg, junkFirst), mpeg},
        {"wave with trailing chunk", Cat({WrapWave(mpeg), Chunk("LIST", Bytes(40, 'x'))}), mpeg},
        {"extensible wave", WrapWave(mpeg, WaveFormat{0xFFFE, 2, 44100, 16000, 1, 0, 0x55}), mpeg},
    };
    Module m("KvoFileSource.ax");
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the filter of one case is released before the next case
        // writes the same file again.
        Loaded l;
        ASSERT_EQ(Load(m, dir.Write("f.mp3", c.file), l), S_OK);
        EXPECT_EQ(ReadAllThrough(l.reader.get()), c.stream);
    }
}

// Two refusals are told apart. A wave file that declares another format gives
// VFW_E_UNSUPPORTED_STREAM, even where its data are valid frames, as in the extensible case.
// Anything else without usable audio gives VFW_E_INVALID_FILE_FORMAT, and so does an AVI container
// around good frames.
TEST(FileSource, RefusesWhatHoldsNoMpegAudio) {
    Module m("KvoFileSource.ax");
    TempDir dir;
    Bytes cut = Frames(1);
    // Keeps the frame's header but less than a quarter of its bytes, so a valid header alone must
    // not be enough.
    cut.resize(100);
    const std::pair<const char*, std::pair<Bytes, HRESULT>> cases[] = {
        {"pcm wave", {WrapWave(Bytes(400, 0), WaveFormat{0x0001, 2, 44100, 176400, 4, 16}), VFW_E_UNSUPPORTED_STREAM}},
        {"extensible pcm wave", {WrapWave(Frames(), WaveFormat{0xFFFE, 2, 44100, 176400, 4, 16, 0x01}), VFW_E_UNSUPPORTED_STREAM}},
        {"avi", {Riff("AVI ", Chunk("data", Frames())), VFW_E_INVALID_FILE_FORMAT}},
        {"rmp3 without data", {Riff("RMP3", Chunk("LIST", Bytes(20, 0))), VFW_E_INVALID_FILE_FORMAT}},
        {"junk", {MpegFileBuilder().Junk(5000).Build(), VFW_E_INVALID_FILE_FORMAT}},
        {"one cut frame", {cut, VFW_E_INVALID_FILE_FORMAT}},
        {"empty", {Bytes{}, VFW_E_INVALID_FILE_FORMAT}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        Loaded l;
        EXPECT_EQ(Load(m, dir.Write("f.mp3", c.first), l), c.second);
    }
    Loaded l;
    EXPECT_EQ(Load(m, dir.path() / "missing.mp3", l), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(FileSource, LoadsOnceAndReportsItsFile) {
    Module m("KvoFileSource.ax");
    TempDir dir;
    const auto file = dir.Write("f.mp3", Frames());
    Loaded l;
    ASSERT_EQ(Load(m, file, l), S_OK);
    kvo::ComPtr<IFileSourceFilter> fs;
    ASSERT_EQ(l.filter.as(fs), S_OK);
    // The second load fails even for the same path: a filter serves one file for its lifetime.
    EXPECT_EQ(fs->Load(WidePath(file).c_str(), nullptr), E_UNEXPECTED);
    LPOLESTR name = nullptr;
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(fs->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(std::u16string(name), WidePath(file));
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG1Audio);
    // GetCurFile passes ownership of the name and of the format block to the caller, so both are
    // freed here.
    CoTaskMemFree(name);
    FreeMediaType(mt);
}

// The tag in front shows that positions count from the first frame, not from the start of the
// file. A read of 100 bytes placed 10 before the end brings 10 real bytes and 90 zeros, and
// S_FALSE reports it as short.
TEST(FileSource, ReadsPastTheEndAreShortAndZeroFilled) {
    Module m("KvoFileSource.ax");
    TempDir dir;
    const Bytes mpeg = Frames(3);
    Loaded l;
    ASSERT_EQ(Load(m, dir.Write("f.mp3", Cat({MpegFileBuilder().Id3v2(50).Build(), mpeg})), l), S_OK);
    // Filled with a value other than zero, so that the zeros found later must have been written by
    // the read.
    Bytes buf(100, 0xAA);
    EXPECT_EQ(l.reader->SyncRead(static_cast<LONGLONG>(mpeg.size()) - 10, 100, buf.data()), S_FALSE);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, mpeg.end() - 10));
    EXPECT_TRUE(std::all_of(buf.begin() + 10, buf.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(l.reader->SyncRead(-1, 10, buf.data()), E_INVALIDARG);
}

TEST(FileSource, QueuedRequestsComeBackInOrderUntilAFlush) {
    Module m("KvoFileSource.ax");
    TempDir dir;
    const Bytes mpeg = Frames(10);
    Loaded l;
    ASSERT_EQ(Load(m, dir.Write("f.mp3", mpeg), l), S_OK);
    // Three buffers of 1000 bytes, one for each request, so GetBuffer does not have to wait while
    // all three are queued.
    ALLOCATOR_PROPERTIES props{3, 1000, 1, 0};
    kvo::ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(l.reader->RequestAllocator(nullptr, &props, allocator.put()), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    for (DWORD_PTR i = 0; i < 3; ++i) {
        kvo::ComPtr<IMediaSample> s;
        ASSERT_EQ(allocator->GetBuffer(s.put(), nullptr, nullptr, 0), S_OK);
        // IAsyncReader requests carry byte positions as sample times, multiplied by UNITS: request
        // 1 runs from byte 1000 to byte 2000.
        REFERENCE_TIME start = static_cast<REFERENCE_TIME>(i * 1000) * UNITS, stop = start + 1000 * UNITS;
        s->SetTime(&start, &stop);
        // s gives up its reference at the end of this turn, so the test counts on the queued
        // request to keep the sample alive. WaitForNext hands that reference over, and the loop
        // below releases it.
        ASSERT_EQ(l.reader->Request(s.get(), i), S_OK);
    }
    for (DWORD_PTR i = 0; i < 3; ++i) {
        IMediaSample* s = nullptr;
        DWORD_PTR user = 99;
        ASSERT_EQ(l.reader->WaitForNext(0, &s, &user), S_OK);
        EXPECT_EQ(user, i);
        BYTE* p = nullptr;
        s->GetPointer(&p);
        EXPECT_TRUE(std::equal(p, p + 1000, mpeg.begin() + static_cast<ptrdiff_t>(i * 1000)));
        s->Release();
    }
    IMediaSample* none = nullptr;
    DWORD_PTR user = 0;
    // Nothing is queued any more, so a wait of zero runs out at once.
    EXPECT_EQ(l.reader->WaitForNext(0, &none, &user), VFW_E_TIMEOUT);
    ASSERT_EQ(l.reader->BeginFlush(), S_OK);
    // Waits without limit on purpose: during a flush the call must return by itself, or the test
    // would hang here.
    EXPECT_EQ(l.reader->WaitForNext(INFINITE, &none, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(l.reader->EndFlush(), S_OK);
    allocator->Decommit();
}

}  // namespace
}  // namespace kvo::test
