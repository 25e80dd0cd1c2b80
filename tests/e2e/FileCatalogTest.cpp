// The files a server offers and their ids: what is listed, what is left
// out (other extensions, hidden files, links out of the folder, depth and
// count limits), and how ids behave when files come, go or are replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "FileCatalog.h"
#include "support/TestFiles.h"

namespace kvo::host {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The bytes are no audio, and the scan below still lists them, so an entry rests on its name and
// place rather than its content. The scan test also expects this length, 3, as the size of its
// entries.
const uint8_t kSome[] = {1, 2, 3};

// Being a set, the result loses the order of the list and would hide an entry listed twice, so a
// test that cares about either must look at the list itself.
std::set<std::string> Names(const std::vector<CatalogEntry>& list) {
    std::set<std::string> out;
    for (const CatalogEntry& e : list) out.insert(e.relative);
    return out;
}

// The id comes from the path relative to the root, taken byte for byte: another case or a leading
// folder gives another id. It needs no catalog and no file on disk.
TEST(FileCatalogIds, IdsAreStableHexAndDifferPerPath) {
    const std::string a = FileCatalog::IdFor("a.mp3");
    EXPECT_EQ(a, FileCatalog::IdFor("a.mp3"));
    EXPECT_NE(a, FileCatalog::IdFor("A.mp3"));
    EXPECT_NE(a, FileCatalog::IdFor("sub/a.mp3"));
    EXPECT_TRUE(FileCatalog::IsWellFormedId(a));
    EXPECT_EQ(a.size(), 16u);
}

// The case with a NUL passes its length, 16, explicitly, since a string built from the bare
// literal would end at the NUL. It has the right length and fails on its last character alone.
TEST(FileCatalogIds, OnlySixteenLowerCaseHexDigitsAreIds) {
    const std::pair<std::string, bool> cases[] = {
        {"0123456789abcdef", true},  {"0123456789ABCDEF", false},   {"0123456789abcde", false},
        {"0123456789abcdef0", false}, {"", false},                  {"../../etc/passwd", false},
        {"0123456789abcdeg", false}, {std::string("0123456789abcde\0", 16), false}, {"%2e%2e%2f%2e%2e%2f", false},
    };
    for (const auto& [id, ok] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(FileCatalog::IsWellFormedId(id), ok);
    }
}

TEST(FileCatalogScan, ListsAcceptedFilesInsideTheFolderOnly) {
    TempDir dir;
    const fs::path root = dir.MakeDir("root");
    TempDir outside;
    outside.Write("secret.mp3", kSome);
    outside.MakeDir("elsewhere");
    dir.Write("root/a.mp3", kSome);
    dir.Write("root/B.MP3", kSome);
    dir.Write("root/c.wav", kSome);
    dir.Write("root/d.rmp", kSome);
    dir.Write("root/notes.txt", kSome);
    dir.Write("root/e.mp3.txt", kSome);
    // Files in a subfolder are listed with the folder in their name, as "sub/f.mp3", while a
    // folder that starts with a dot is left out with its content.
    dir.MakeDir("root/sub");
    dir.Write("root/sub/f.mp3", kSome);
    dir.Write("root/.hidden.mp3", kSome);
    dir.MakeDir("root/.cache");
    dir.Write("root/.cache/g.mp3", kSome);
    // A folder whose name ends like an audio file must not become an entry.
    dir.MakeDir("root/folder.mp3");
    // The target of a link decides: one that leads out of the root or to nothing is dropped, while
    // in-link.mp3 ends inside the root and is listed under its own name.
    fs::create_symlink(outside.path() / "secret.mp3", root / "out-link.mp3");
    fs::create_symlink(root / "a.mp3", root / "in-link.mp3");
    fs::create_directory_symlink(outside.path() / "elsewhere", root / "linked-folder");
    fs::create_symlink(root / "missing.mp3", root / "dangling.mp3");

    FileCatalog catalog(root);
    const auto list = catalog.Scan();
    EXPECT_EQ(Names(list), (std::set<std::string>{"B.MP3", "a.mp3", "c.wav", "d.rmp", "in-link.mp3", "sub/f.mp3"}));
    for (const CatalogEntry& e : list) {
        SCOPED_TRACE(e.relative);
        EXPECT_EQ(e.id, FileCatalog::IdFor(e.relative));
        EXPECT_EQ(e.size, 3);
        // The path is the root joined with the listed name. For in-link.mp3 it stays the link's
        // path, not that of a.mp3, though the size above is that of the target.
        EXPECT_EQ(e.path, root / e.relative);
    }
    // The order is that of the bytes, so "B.MP3" comes before "a.mp3": 'B' is 0x42 and 'a' is
    // 0x61.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.relative < y.relative; }));
    // Leaving a link out of the list is not enough: its id can be worked out from the name, so the
    // lookup must refuse it as well.
    EXPECT_FALSE(catalog.Find(FileCatalog::IdFor("out-link.mp3")).has_value());
    EXPECT_FALSE(catalog.Find(FileCatalog::IdFor("linked-folder/secret.mp3")).has_value());
}

// Names are bytes here: markup is not escaped, "%2e" is not decoded, and \xff\xfe, which is not
// valid UTF-8, comes back unchanged. Escaping is left to whoever prints them.
TEST(FileCatalogScan, NamesWithMarkupAndOddBytesAreListedAsTheyAre) {
    TempDir dir;
    const fs::path root = dir.MakeDir("root");
    const std::string names[] = {"<b>&\"'.mp3", "line\nbreak.mp3", "\xff\xfe.mp3", "sp ace.mp3", "%2e%2e.mp3"};
    for (const std::string& n : names) dir.Write("root/" + n, kSome);
    FileCatalog catalog(root);
    const auto list = catalog.Scan();
    ASSERT_EQ(list.size(), std::size(names));
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        const auto e = catalog.Find(FileCatalog::IdFor(n));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->relative, n);
    }
}

TEST(FileCatalogScan, DepthAndCountAreBounded) {
    TempDir dir;
    const fs::path root = dir.MakeDir("root");
    // Builds six nested folders, d0 to d0/d1/d2/d3/d4/d5, each with its own x.mp3.
    fs::path deep = root;
    for (int i = 0; i < 6; ++i) {
        deep /= "d" + std::to_string(i);
        fs::create_directory(deep);
        dir.Write(fs::relative(deep / "x.mp3", dir.path()).string(), kSome);
    }
    CatalogLimits shallow;
    // The depth counts folders below the root: with 2, d0 and d0/d1 are read and d0/d1/d2 is not.
    shallow.maxDepth = 2;
    EXPECT_EQ(Names(FileCatalog(root, shallow).Scan()), (std::set<std::string>{"d0/x.mp3", "d0/d1/x.mp3"}));

    // With the six nested files the root now holds 26, of which five may be listed. Which five is
    // left open.
    for (int i = 0; i < 20; ++i) dir.Write("root/f" + std::to_string(i) + ".mp3", kSome);
    CatalogLimits few;
    few.maxFiles = 5;
    EXPECT_EQ(FileCatalog(root, few).Scan().size(), 5u);
}

TEST(FileCatalogFind, FilesThatGoOrTurnIntoLinksOutAreNoLongerFound) {
    TempDir dir;
    TempDir outside;
    const fs::path secret = outside.Write("secret.mp3", kSome);
    const fs::path root = dir.MakeDir("root");
    dir.Write("root/gone.mp3", kSome);
    dir.Write("root/swapped.mp3", kSome);
    dir.Write("root/stays.mp3", kSome);
    FileCatalog catalog(root);
    // The scan comes before the changes below, so the catalog has seen the three files in their
    // old state and a lookup has to check the disk again.
    ASSERT_EQ(catalog.Scan().size(), 3u);

    fs::remove(root / "gone.mp3");
    fs::remove(root / "swapped.mp3");
    // The name, and so the id, stays the same, but it now leads to a file outside the root.
    fs::create_symlink(secret, root / "swapped.mp3");
    EXPECT_FALSE(catalog.Find(FileCatalog::IdFor("gone.mp3")).has_value());
    EXPECT_FALSE(catalog.Find(FileCatalog::IdFor("swapped.mp3")).has_value());
    ASSERT_TRUE(catalog.Find(FileCatalog::IdFor("stays.mp3")).has_value());
    EXPECT_EQ(catalog.Find(FileCatalog::IdFor("stays.mp3"))->path, root / "stays.mp3");
}

TEST(FileCatalogFind, AFileAddedAfterTheScanIsFoundByItsId) {
    TempDir dir;
    const fs::path root = dir.MakeDir("root");
    FileCatalog catalog(root);
    EXPECT_TRUE(catalog.Scan().empty());
    dir.Write("root/new.mp3", kSome);
    const auto e = catalog.Find(FileCatalog::IdFor("new.mp3"));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->relative, "new.mp3");
    // A well-formed id that belongs to no file here, and below it a string that is no id at all:
    // both end in an empty result, not an exception.
    EXPECT_FALSE(catalog.Find("0000000000000000").has_value());
    EXPECT_FALSE(catalog.Find("../new.mp3").has_value());
}

TEST(FileCatalogFind, ARootThatIsNoFolderIsRefused) {
    TempDir dir;
    const fs::path file = dir.Write("file.mp3", kSome);
    // The braces matter: FileCatalog(file) as a statement would declare a new variable named file
    // instead of passing the path to the constructor.
    EXPECT_THROW(FileCatalog{file}, std::runtime_error);
    EXPECT_THROW(FileCatalog{dir.path() / "missing"}, std::runtime_error);
}

}  // namespace
}  // namespace kvo::host
