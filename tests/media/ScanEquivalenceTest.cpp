// The whole-file scan reads in large blocks; its results must be those of
// the plain rule: from the first frame, seek and read 4 bytes per position,
// a valid header advances by its frame length, anything else by one byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <win/winerror.h>

#include "media/Mp3FileInfo.h"
#include "support/Hresult.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

using namespace kvo::test;

namespace {

// The values on which both scans must agree exactly. A file without frames is represented by a
// duration of -1 and zero counts.
struct ScanResult {
    LONG durationMs;
    DWORD frames;
    DWORD average;
    bool vbr;
    bool operator==(const ScanResult&) const = default;
};

// Lets a failed comparison print readable values instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ScanResult& r) {
    return os << "{" << r.durationMs << " ms, " << r.frames << " frames, " << r.average << " bit/s, vbr " << r.vbr
              << "}";
}

// Takes the first frame offset, the file size and the tag flag from the caller, and does no search
// for them itself.
ScanResult ReferenceScan(const std::filesystem::path& path, ULONGLONG firstFrame, ULONGLONG fileSize, bool tag) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {-1, 0, 0, false};
    const ULONGLONG end = tag ? fileSize - 128 : fileSize;
    double total = 0;
    DWORD count = 0;
    ULONGLONG sum = 0;
    DWORD previous = 0;
    bool vbr = false;
    // A position equal to end is still tried, and a header just before it may read into the tag.
    // Without a tag the short read stops the loop there. A frame counts in full once its header
    // parses, even when its body runs past the end.
    for (ULONGLONG pos = firstFrame; pos <= end;) {
        BYTE b[4];
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || std::fread(b, 1, 4, f) < 4) break;
        CMp3FrameHeader h;
        if (h.Parse(b, 4) != S_OK) {
            ++pos;
            continue;
        }
        total += h.GetFrameDuration();
        // The loop moves on only because a parsed header has a nonzero length.
        pos += h.GetFrameLength();
        ++count;
        // The first frame has no predecessor, which is what the test for zero stands for. Bitrates
        // 128, 128, 160 set the flag at the third frame, and it is not cleared again.
        if (previous != 0 && h.GetBitrate() != previous) vbr = true;
        sum += h.GetBitrate();
        previous = h.GetBitrate();
    }
    std::fclose(f);
    // Returning here also keeps the average below from dividing by zero.
    if (count == 0) return {-1, 0, 0, vbr};
    // Both conversions round down, and the average is per frame, not weighted by duration: 128000,
    // 128000 and 160000 bit/s give 416000 / 3 = 138666.
    return {static_cast<LONG>(total * 1000), count, static_cast<DWORD>(sum / count), vbr};
}

ScanResult BlockScan(CMp3FileInfo& info) {
    const LONG ms = info.GetDurationMs();
    return {ms, info.GetFrameCount(), info.GetAverageBitrate(), info.IsVbr()};
}

// A random valid header with its frame length.
std::pair<std::array<uint8_t, 4>, uint32_t> RandomHeader(std::mt19937& rng, int version, int layer) {
    for (;;) {
        // The version and layer arguments are raw header bits, so layer 1 means Layer III: version
        // 3 and layer 1 with the low bit set give 0xFB as second byte. Bitrate index 1 to 14 and
        // sample rate index 0 to 2 leave out the free-format and reserved values.
        const std::array<uint8_t, 4> h = {
            0xFF, static_cast<uint8_t>(0xE0 | version << 3 | layer << 1 | (rng() & 1)),
            static_cast<uint8_t>((1 + rng() % 14) << 4 | (rng() % 3) << 2 | (rng() % 2) << 1 | (rng() & 1)),
            static_cast<uint8_t>(rng() & 0xFF)};
        CMp3FrameHeader parsed;
        // Combinations that the parser still refuses are drawn again, so the caller gets a usable
        // length with each header.
        if (parsed.Parse(h.data(), 4) == S_OK) return {h, parsed.GetFrameLength()};
    }
}

// Builds optional ID3v2 data, optional junk, then frames with occasional debris between them,
// perhaps a cut end and perhaps a closing tag. Version and layer stay the same for the regular
// frames of a file; with constant set, the whole header does too, so only debris can bring in
// another bitrate.
Bytes RandomFile(std::mt19937& rng) {
    static const int kVersions[] = {3, 2, 0};  // MPEG-1, MPEG-2, MPEG-2.5 version bits
    MpegFileBuilder b;
    switch (rng() % 4) {
    case 0: b.Id3v2(rng() % 3000); break;
    case 1: if (rng() % 4 == 0) b.FixedId3v2(); break;
    default: break;
    }
    if (rng() % 3 == 0) b.Junk(rng() % 200, rng());

    const int version = kVersions[rng() % 3];
    const int layer = 1 + static_cast<int>(rng() % 3);
    const bool constant = rng() % 2 == 0;
    const auto fixed = RandomHeader(rng, version, layer);
    const unsigned junkPercent = rng() % 30;
    const size_t frames = rng() % 8 == 0 ? 1 + rng() % 4 : 1 + rng() % 2000;
    for (size_t i = 0; i < frames; ++i) {
        const auto [header, length] = constant ? fixed : RandomHeader(rng, version, layer);
        b.RawFrame(header, length);
        if (rng() % 100 < junkPercent) {
            switch (rng() % 4) {
            case 0: b.Junk(1 + rng() % 64, rng()); break;
            case 1: b.Noise(1 + rng() % 64, rng()); break;  // may hold syncs and headers
            case 2: b.Append(std::array<uint8_t, 2>{0xFF, 0xFB}); break;  // a sync with a cut header
            default: {
                // When the zeros stop short of strayLength, a step by the full length lands beyond
                // the start of the next real frame, and both scans must find their way back byte
                // by byte.
                const auto [stray, strayLength] = RandomHeader(rng, kVersions[rng() % 3], 1 + rng() % 3);
                b.Append(stray).Zeros(rng() % strayLength);  // a header whose frame is cut short
            }
            }
        }
    }
    Bytes bytes = b.Build();
    // Cuts fewer than 400 bytes and less than half the file: 417 bytes allow at most 207. At least
    // one frame has been written, so the modulus isn't zero.
    if (rng() % 3 == 0) bytes.resize(bytes.size() - rng() % std::min<size_t>(bytes.size() / 2, 400));
    if (rng() % 3 == 0) {
        static const char* kMarkers[] = {"TAG", "tag", "Tag", "tAG"};
        MpegFileBuilder tail;
        tail.Id3v1(kMarkers[rng() % 4]);
        Bytes t = tail.Build();
        // Header-like bytes inside the tag: counted only without the tag.
        if (rng() % 2) {
            const auto [stray, strayLength] = RandomHeader(rng, version, layer);
            // Starts at byte 3 to 102, which leaves the marker intact and keeps all four bytes
            // within the 128-byte tag.
            std::copy(stray.begin(), stray.end(), t.begin() + 3 + rng() % 100);
        }
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    return bytes;
}

TEST(ScanEquivalence, BlockScanMatchesFrameByFrameReferenceOnGeneratedFiles) {
    TempDir dir;
    std::mt19937 rng(20240611);
    int compared = 0, vbr = 0, tagged = 0, multiBlock = 0;
    constexpr int kFiles = 250;
    for (int i = 0; i < kFiles; ++i) {
        const Bytes bytes = RandomFile(rng);
        const auto path = dir.Write("f.mp3", bytes);
        CMp3FileInfo info;
        // Files that Open refuses are left out of the comparison; the minimum for compared below
        // keeps this from emptying the test.
        if (RaisedHr([&] { info.Open(WidePath(path)); }) != S_OK) continue;
        // The reference uses the offset, size and tag flag that info reports, so this compares the
        // scans alone and not how those three were found.
        const ScanResult expected =
            ReferenceScan(path, info.GetFirstFrameOffset(), info.GetFileSize(), info.HasId3v1Tag());
        ASSERT_EQ(BlockScan(info), expected) << "file " << i << " of " << bytes.size() << " bytes";
        ++compared;
        vbr += expected.vbr;
        tagged += info.HasId3v1Tag();
        multiBlock += bytes.size() > 0x40000;
    }
    // The generator must exercise what it is for.
    EXPECT_GT(compared, kFiles * 3 / 4);
    // The counters guard against a changed generator that would still pass while no longer
    // producing variable bitrates, tags or files above 262,144 bytes.
    EXPECT_GT(vbr, 20);
    EXPECT_GT(tagged, 20);
    EXPECT_GT(multiBlock, 20);
}

TEST(ScanEquivalence, ConformanceStreams) {
    const std::filesystem::path dir = KVO_SOURCE_DIR "/../shared/media/conformance";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "conformance streams not present at " << dir;
    int opened = 0, checkedAgainstDecode = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".bit") continue;
        CMp3FileInfo info;
        const HRESULT hr = RaisedHr([&] { info.Open(WidePath(entry.path())); });
        if (hr != S_OK) {
            EXPECT_EQ(HrHex(hr), HrHex(E_FAIL)) << entry.path().filename();
            continue;
        }
        ++opened;
        const ScanResult expected =
            ReferenceScan(entry.path(), info.GetFirstFrameOffset(), info.GetFileSize(), info.HasId3v1Tag());
        EXPECT_EQ(BlockScan(info), expected) << entry.path().filename();
        EXPECT_GT(expected.frames, 0u) << entry.path().filename();

        // The reference decodes hold every frame (MPEG-2 Layer III) or all but
        // the last (MPEG-1 Layer III): an independent count of the frames.
        const std::string name = entry.path().stem().string();
        static const std::set<std::string> kLastFrameDropped = {"l3-compl", "l3-he_32khz", "l3-he_44khz",
                                                                "l3-he_48khz", "l3-hecommon", "l3-si",
                                                                "l3-si_block", "l3-si_huff"};
        const bool allFrames = name.starts_with("M2L3_");
        // Other streams have had their scans compared already; only the check against decoded
        // audio is skipped for them.
        if (!allFrames && !kLastFrameDropped.count(name)) continue;
        const auto pcm = std::filesystem::path(entry.path()).replace_extension(".pcm");
        if (!std::filesystem::exists(pcm)) continue;
        const CMp3FrameHeader& first = info.GetFirstFrame();
        // With 100 frames scanned, an M2L3_ decode must hold 100 frames of PCM and an l3-si decode
        // 99. The size of the first frame's PCM is used for all of them, so the format has to stay
        // the same throughout the stream.
        const uint64_t decodedFrames = expected.frames - (allFrames ? 0 : 1);
        EXPECT_EQ(decodedFrames * first.GetPcmBytesPerFrame(), std::filesystem::file_size(pcm)) << name;
        ++checkedAgainstDecode;
    }
    EXPECT_GT(opened, 20);
    // An exact count makes a missing decode or a refused stream fail here instead of quietly
    // shrinking the check. It has to change when such a stream is added.
    EXPECT_EQ(checkedAgainstDecode, 13);
}

}  // namespace
