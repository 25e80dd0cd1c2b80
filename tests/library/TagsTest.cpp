// Tags and covers as TagLib reads them from each accepted file kind, and the
// thumbnails made of covers.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CoverArt.h"
#include "LibraryFiles.h"
#include "MusicLibrary.h"
#include "Tags.h"

namespace kvo::test {
namespace {

using library::TrackTags;

// Writes tagged tracks into a temporary folder, reads them back with ReadFileTags and compares the
// result field by field, then feeds generated, broken and meaningless pictures to MakeThumbnail
// and ThumbnailCache. Two parameterized suites draw their cases from tables, where each row
// carries its own expected result. FullTags supplies both what is written and the base of what is
// expected, so changing a value there moves both sides together.
TrackTags FullTags() {
    TrackTags t;
    t.title = "Blue in Green";
    t.artist = "Miles Quartet";
    t.albumArtist = "The Sextet";
    t.album = "Kind of Grey";
    t.genre = "Jazz";
    t.track = 3;
    t.disc = 2;
    t.year = 1959;
    return t;
}

struct TagCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    const char* relative;
    TagKind kind;
    TrackTags expected;  // what comes back
};

std::vector<TagCase> TagCases() {
    TrackTags basic = FullTags();
    // ID3v1 and RIFF INFO have no album artist and no disc number.
    basic.albumArtist.clear();
    basic.disc = 0;
    TrackTags untagged;
    // Without a tag the title is the file name less its extension. The leading 03 stays in the
    // title, and the other fields are expected at their defaults.
    untagged.title = "03 Untitled take";
    return {
        {"id3v2", "a.mp3", TagKind::Id3v2, FullTags()},
        {"ape", "b.mp3", TagKind::Ape, FullTags()},
        {"id3v1", "c.mp3", TagKind::Id3v1, basic},
        {"wave_info", "d.wav", TagKind::Id3v1, basic},
        {"wave_id3v2", "e.wav", TagKind::Id3v2, FullTags()},
        {"rmp_info", "f.rmp", TagKind::Id3v1, basic},
        {"none", "03 Untitled take.mp3", TagKind::None, untagged},
    };
}

class TagKinds : public testing::TestWithParam<TagCase> {};

TEST_P(TagKinds, ReadBackAsWritten) {
    const TagCase& c = GetParam();
    TempDir dir;
    TrackSpec spec;
    spec.relative = c.relative;
    // The full set goes in for each kind; c.expected tells which fields survive the round trip.
    spec.tags = FullTags();
    // For the RIFF kinds "Id3v1" stands for the basic tag kind: RIFF INFO.
    spec.kind = c.kind;
    const library::FileTags read = library::ReadFileTags(WriteTrack(dir.path(), spec));
    EXPECT_EQ(read.tags.title, c.expected.title);
    EXPECT_EQ(read.tags.artist, c.expected.artist);
    EXPECT_EQ(read.tags.albumArtist, c.expected.albumArtist);
    EXPECT_EQ(read.tags.album, c.expected.album);
    EXPECT_EQ(read.tags.genre, c.expected.genre);
    EXPECT_EQ(read.tags.track, c.expected.track);
    EXPECT_EQ(read.tags.disc, c.expected.disc);
    EXPECT_EQ(read.tags.year, c.expected.year);
    // The spec sets no cover, so the reader must not report one.
    EXPECT_FALSE(read.frontCover.has_value());
}

// The outer param is gtest's TestParamInfo and the inner one the TagCase, giving names such as
// Library/TagKinds.ReadBackAsWritten/id3v2.
INSTANTIATE_TEST_SUITE_P(Library, TagKinds, testing::ValuesIn(TagCases()), [](const auto& param) { return std::string(param.param.name); });

TEST(Tags, FrontCoverIsTakenFromTheId3v2Picture) {
    TempDir dir;
    TrackSpec spec;
    spec.relative = "covered.mp3";
    spec.tags = FullTags();
    spec.cover = MakePng(40, 30);
    const library::FileTags read = library::ReadFileTags(WriteTrack(dir.path(), spec));
    ASSERT_TRUE(read.frontCover.has_value());
    // Compared byte for byte: the picture must come out as embedded, not re-encoded.
    EXPECT_EQ(read.frontCover->bytes, spec.cover);
    EXPECT_EQ(read.frontCover->mimeType, "image/png");
}

TEST(Tags, DamagedOrForeignFilesGiveTheFileNameOnly) {
    TempDir dir;
    const Bytes garbage(5000, 0xa5);
    for (const char* name : {"noise.mp3", "noise.wav", "noise.rmp"}) {
        const library::FileTags read = library::ReadFileTags(dir.Write(name, garbage));
        EXPECT_EQ(read.tags.title, "noise") << name;
        EXPECT_TRUE(read.tags.artist.empty()) << name;
    }
    // A tag header that claims more than the file holds.
    Bytes truncated = {'I', 'D', '3', 3, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f, 'T', 'I', 'T', '2', 0, 0, 0, 50, 0, 0};
    // The size field holds four 7-bit groups, here 268,435,455 bytes, in a file of 20. The TIT2
    // frame claims 50 bytes with none following, so the title must fall back to the file name.
    EXPECT_EQ(library::ReadFileTags(dir.Write("short.mp3", truncated)).tags.title, "short");
}

struct ThumbCase {
    const char* name;
    bool png;
    int width;
    int height;
    const char* profile;
    // The longer side is brought down to 160 and the ratio kept: 640x320 is divided by 4 to
    // 160x80, 200x400 by 2.5 to 80x160. Smaller pictures are not enlarged, and exactly 160 still
    // counts as fitting.
    int expectedWidth;
    int expectedHeight;
    bool sameBytes;
};

class Thumbnails : public testing::TestWithParam<ThumbCase> {};

TEST_P(Thumbnails, FitInTheThumbnailProfile) {
    const ThumbCase& c = GetParam();
    const Bytes source = c.png ? MakePng(c.width, c.height) : MakeJpeg(c.width, c.height);
    const std::optional<library::Thumbnail> t = library::MakeThumbnail(source);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->dlnaProfile, c.profile);
    EXPECT_EQ(t->mimeType, c.png ? "image/png" : "image/jpeg");
    EXPECT_EQ(t->width, c.expectedWidth);
    EXPECT_EQ(t->height, c.expectedHeight);
    // Checks both directions: a picture that fits is passed through untouched, and one that was
    // scaled must differ from its source.
    EXPECT_EQ(t->bytes == source, c.sameBytes);
    // What is stored decodes to the size it claims.
    int w = 0, h = 0, n = 0;
    // Reads the dimensions from the image header, independently of the width and height fields
    // checked above.
    ASSERT_TRUE(stbi_info_from_memory(t->bytes.data(), static_cast<int>(t->bytes.size()), &w, &h, &n));
    EXPECT_EQ(w, c.expectedWidth);
    EXPECT_EQ(h, c.expectedHeight);
}

INSTANTIATE_TEST_SUITE_P(Library, Thumbnails,
                         testing::Values(ThumbCase{"large_jpeg", false, 600, 600, "JPEG_TN", 160, 160, false},
                                         ThumbCase{"wide_jpeg", false, 640, 320, "JPEG_TN", 160, 80, false},
                                         ThumbCase{"tall_png", true, 200, 400, "PNG_TN", 80, 160, false},
                                         ThumbCase{"small_jpeg_kept", false, 120, 90, "JPEG_TN", 120, 90, true},
                                         ThumbCase{"edge_png_kept", true, 160, 160, "PNG_TN", 160, 160, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Thumbnails, TheCacheGivesWhatMakingWouldGive) {
    library::ThumbnailCache cache;
    const Bytes a = MakeJpeg(300, 300);
    const Bytes b = MakePng(200, 100);
    // The first round fills the cache, the second asks for pictures it has already met; both must
    // match a fresh thumbnail.
    for (int round = 0; round < 2; ++round) {
        for (const Bytes* picture : {&a, &b}) {
            const auto cached = cache.Get(*picture);
            const auto made = library::MakeThumbnail(*picture);
            ASSERT_TRUE(cached && made);
            EXPECT_EQ(cached->bytes, made->bytes);
            EXPECT_EQ(cached->dlnaProfile, made->dlnaProfile);
        }
    }
    // One thumbnail per picture, shared by every track that carries it.
    EXPECT_EQ(cache.Get(a).get(), cache.Get(Bytes(a)).get());
    // Both returned pointers live until the comparison ends, so different addresses do mean two
    // objects.
    EXPECT_NE(cache.Get(a).get(), cache.Get(b).get());
    EXPECT_EQ(cache.Get(Bytes(100, 7)), nullptr);
}

// Threads that meet a picture together share the one thumbnail the first
// of them makes, also for a picture that is no image.
TEST(Thumbnails, ThreadsMeetingAPictureAtOnceShareOneThumbnail) {
    library::ThumbnailCache cache;
    const Bytes cover = MakeJpeg(600, 600);
    const Bytes noise(4000, 0x5a);
    constexpr int kThreads = 12;
    std::vector<std::shared_ptr<const library::Thumbnail>> got(kThreads);
    std::vector<int> noneForNoise(kThreads, 0);  // not vector<bool>: each thread writes its own element
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until all 12 have, so the Get calls overlap.
            // Otherwise early threads could finish before the last one starts.
            arrived.fetch_add(1);
            while (arrived.load() < kThreads) std::this_thread::yield();
            got[i] = cache.Get(cover);
            noneForNoise[i] = cache.Get(noise) == nullptr;
        });
    // The results are plain, unsynchronized elements; joining first makes the threads' writes
    // visible here.
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->width, library::kThumbnailSide);
    for (int i = 0; i < kThreads; ++i) {
        // Compares addresses, not contents: thumbnails made separately could hold equal bytes and
        // hide duplicated work.
        EXPECT_EQ(got[i].get(), got[0].get());
        EXPECT_TRUE(noneForNoise[i]);
    }
}

TEST(Thumbnails, WhatIsNoPictureGivesNone) {
    EXPECT_FALSE(library::MakeThumbnail({}).has_value());
    const Bytes noise(4000, 0x5a);
    EXPECT_FALSE(library::MakeThumbnail(noise).has_value());
    Bytes cut = MakeJpeg(400, 400);
    // Keeps the first eighth, so the JPEG starts properly but breaks off early.
    cut.resize(cut.size() / 8);
    const auto t = library::MakeThumbnail(cut);
    // A cut JPEG may still decode partly; what comes out must fit.
    if (t) {
        EXPECT_LE(std::max(t->width, t->height), library::kThumbnailSide);
    }
}

}  // namespace
}  // namespace kvo::test
