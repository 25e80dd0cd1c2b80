// The documents a control point reads before any call (the device and the
// two service descriptions), the icon, and the state folder that keeps the
// device's identity.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <fstream>
#include <set>
#include <string>

#include "DeviceState.h"
#include "Description.h"
#include "Services.h"
#include "support/TestFiles.h"

namespace kvo::host::upnp {
namespace {

// Parses the generated XML with pugixml and compares it with the tables, paths and constants that
// the rest of the UPnP code shares, so a mismatch between a document and its source fails here.
// The icon is taken apart chunk by chunk, with zlib checking the checksums and the pixel data. The
// identity tests work on real folders under a temporary directory, where a second DeviceUdn call
// on the same folder plays the part of a restart. The default state folder is tested by changing
// the process environment, which is put back at the end.
TEST(ServiceDescription, EachArgumentNamesAStateVariableOfItsService) {
    for (const ServiceTable* table : {&ContentDirectoryTable(), &ConnectionManagerTable()}) {
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(ServiceDescription(*table).c_str())) << table->type;
        const pugi::xml_node scpd = doc.child("scpd");
        EXPECT_STREQ(scpd.attribute("xmlns").value(), "urn:schemas-upnp-org:service-1-0");
        std::set<std::string> variables;
        // The names are gathered before the actions are walked, because each argument below is
        // looked up in this set.
        for (pugi::xml_node v : scpd.child("serviceStateTable").children("stateVariable")) variables.insert(v.child_value("name"));
        size_t actions = 0;
        for (pugi::xml_node a : scpd.child("actionList").children("action")) {
            ++actions;
            ASSERT_NE(table->Find(a.child_value("name")), nullptr) << a.child_value("name");
            for (pugi::xml_node arg : a.child("argumentList").children("argument"))
                EXPECT_TRUE(variables.count(arg.child_value("relatedStateVariable")))
                    << table->type << " " << a.child_value("name") << " " << arg.child_value("name");
        }
        // The loop shows that each described action is in the table. The equal count catches the
        // reverse, a table action left out of the document.
        EXPECT_EQ(actions, table->actions.size());
    }
    // A pugixml node is only a handle into memory its document owns. The document is static so
    // that the node stays usable after the lambda returns.
    const pugi::xml_node flag = [] {
        static pugi::xml_document doc;
        doc.load_string(ServiceDescription(ContentDirectoryTable()).c_str());
        return doc.select_node("//stateVariable[name='A_ARG_TYPE_BrowseFlag']").node();
    }();
    // A missing variable gives a null node with no children, so the count is 0 and the check fails
    // without a crash.
    EXPECT_EQ(std::distance(flag.child("allowedValueList").children().begin(), flag.child("allowedValueList").children().end()), 2);
}

TEST(DeviceDescription, AMediaServerWithItsDlnaClassIconAndServices) {
    // The markup characters in the name must be escaped in the XML. Left raw they would break the
    // parse, and escaped twice they would not compare equal below.
    const DeviceIdentity identity{"uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Music <&> on host"};
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(DeviceDescription(identity, "http://192.0.2.1:8200/").c_str()));
    const pugi::xml_node root = doc.child("root");
    // pugixml does not resolve namespaces, so a prefix is simply part of the name that is looked
    // up.
    EXPECT_STREQ(root.attribute("xmlns:dlna").value(), "urn:schemas-dlna-org:device-1-0");
    const pugi::xml_node device = root.child("device");
    EXPECT_STREQ(device.child_value("deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_STREQ(device.child_value("dlna:X_DLNADOC"), "DMS-1.50");
    EXPECT_STREQ(device.child_value("friendlyName"), identity.friendlyName.c_str());
    EXPECT_STREQ(device.child_value("UDN"), identity.udn.c_str());
    EXPECT_STREQ(device.child_value("presentationURL"), "http://192.0.2.1:8200/");
    EXPECT_STREQ(device.child("iconList").child("icon").child_value("url"), kIconPath);
    std::set<std::string> services;
    for (pugi::xml_node s : device.child("serviceList").children("service")) {
        services.insert(s.child_value("serviceType"));
        // Any type other than ContentDirectory is compared with the ConnectionManager table. An
        // unexpected type still fails, in the comparison of the whole set below.
        const ServiceTable& table = std::string(s.child_value("serviceType")) == ContentDirectoryTable().type ? ContentDirectoryTable()
                                                                                                          : ConnectionManagerTable();
        EXPECT_STREQ(s.child_value("controlURL"), table.controlPath);
        EXPECT_STREQ(s.child_value("SCPDURL"), table.scpdPath);
    }
    EXPECT_EQ(services, (std::set<std::string>{ContentDirectoryTable().type, ConnectionManagerTable().type}));
}

// Reads four bytes, most significant first, as PNG stores its numbers: 00 00 00 0D gives 13. Each
// shifted byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
// sign bit. The caller makes sure four bytes are there.
uint32_t BigEndian(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

TEST(Icon, APngOfTheSizeTheDescriptionStatesWithSoundChunks) {
    const std::vector<uint8_t> png = IconPng();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8), (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    std::vector<std::string> chunks;
    std::vector<uint8_t> idat;
    size_t at = 8;
    // The smallest chunk is 12 bytes: length, type and checksum of four bytes each, with no data.
    // Fewer bytes left over end the loop and show up in the check that follows it.
    while (at + 12 <= png.size()) {
        const uint32_t length = BigEndian(&png[at]);
        // This has to stop the test, because the checksum and data reads below rely on the stated
        // length staying inside the vector.
        ASSERT_LE(at + 12 + length, png.size());
        const std::string type(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
        chunks.push_back(type);
        // The checksum covers type and data but not the length. For a 13-byte IHDR at offset 8 it
        // runs over bytes 12 to 28 and is stored at 29.
        EXPECT_EQ(BigEndian(&png[at + 8 + length]), crc32(0, &png[at + 4], length + 4)) << type;
        if (type == "IHDR") {
            EXPECT_EQ(BigEndian(&png[at + 8]), static_cast<uint32_t>(kIconSize));
            EXPECT_EQ(BigEndian(&png[at + 12]), static_cast<uint32_t>(kIconSize));
        }
        if (type == "IDAT") idat.insert(idat.end(), png.begin() + static_cast<long>(at) + 8, png.begin() + static_cast<long>(at + 8 + length));
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Each row is one filter byte followed by three bytes per pixel, so a size of 10 would need 10
    // * 31 = 310 bytes.
    std::vector<uint8_t> pixels(static_cast<size_t>(kIconSize * (kIconSize * 3 + 1)));
    // Goes in as the room available and comes back as the bytes written. Too much data makes
    // uncompress fail, and too little leaves a smaller size for the last check.
    uLongf size = pixels.size();
    ASSERT_EQ(uncompress(pixels.data(), &size, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(size, pixels.size());
}

TEST(DeviceState, TheUdnOfALibraryOutlivesARestartAndDiffersFromAnotherLibrarys) {
    test::TempDir dir;
    const auto state = dir.path() / "state";
    const auto one = dir.MakeDir("one"), two = dir.MakeDir("two");
    const std::string udn = DeviceUdn(LibraryStateFolder(state, one));
    EXPECT_TRUE(IsWellFormedUdn(udn)) << udn;
    EXPECT_EQ(DeviceUdn(LibraryStateFolder(state, one)), udn);
    // Another spelling of the same folder must lead to the same identity, so the path cannot be
    // used as it was typed.
    EXPECT_EQ(DeviceUdn(LibraryStateFolder(state, one / ".." / "one")), udn);
    const std::string other = DeviceUdn(LibraryStateFolder(state, two));
    EXPECT_TRUE(IsWellFormedUdn(other));
    EXPECT_NE(other, udn);
    EXPECT_NE(LibraryStateFolder(state, one), LibraryStateFolder(state, two));
}

TEST(DeviceState, ADamagedUdnIsReplacedAndAnUnwritableStateFolderIsNamed) {
    test::TempDir dir;
    const auto folder = LibraryStateFolder(dir.path() / "state", dir.MakeDir("lib"));
    // The stream does not create folders, so LibraryStateFolder must already have made this one
    // for the damaged file to be planted.
    std::ofstream(folder / "udn") << "uuid:not-one\n";
    const std::string udn = DeviceUdn(folder);
    EXPECT_TRUE(IsWellFormedUdn(udn)) << udn;
    // The same answer again shows that the replacement was kept and is not made anew on each call.
    EXPECT_EQ(DeviceUdn(folder), udn);
    // A file where the state folder should be.
    const auto blocked = dir.WriteText("blocked", "");
    try {
        LibraryStateFolder(blocked, dir.path() / "lib");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(blocked.string()), std::string::npos) << e.what();
    }
}

TEST(DeviceState, TheDefaultStateFolderFollowsXdgThenHome) {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // Copies are taken because setenv and unsetenv may invalidate what getenv returned. Afterwards
    // the two pointers only tell whether a variable was set.
    const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
    setenv("XDG_STATE_HOME", "/var/lib/x", 1);
    EXPECT_EQ(DefaultStateFolder(), std::filesystem::path("/var/lib/x/kvohost"));
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(DefaultStateFolder(), std::filesystem::path("/home/someone/.local/state/kvohost"));
    unsetenv("HOME");
    EXPECT_THROW(DefaultStateFolder(), std::runtime_error);
    // A variable that was unset at the start needs nothing here, since the test has already
    // removed both.
    if (xdg) setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
    if (home) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace kvo::host::upnp
