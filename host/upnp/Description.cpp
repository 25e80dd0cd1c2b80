/*
 * Builds, in memory, the XML that describes the device to control points and the PNG icon that XML
 * points to. The description is a pugixml tree filled top down and turned into text at the end.
 * The icon is computed pixel by pixel, packed with zlib and wrapped in PNG chunks. Both take their
 * size from kIconSize, so the stated and the drawn dimensions agree.
 */
#include "Description.h"

#include <pugixml.hpp>
#include <zlib.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "Didl.h"
#include "Services.h"
#include "UpnpXml.h"

namespace kvo::host::upnp {

std::string DeviceDescription(const DeviceIdentity& identity, const std::string& presentationUrl) {
    pugi::xml_document doc;
    pugi::xml_node root = StartUpnpDocument(doc, "root", "urn:schemas-upnp-org:device-1-0");
    root.append_attribute("xmlns:dlna") = "urn:schemas-dlna-org:device-1-0";
    pugi::xml_node device = root.append_child("device");
    device.append_child("deviceType").text() = "urn:schemas-upnp-org:device:MediaServer:1";
    pugi::xml_node doc150 = device.append_child("dlna:X_DLNADOC");
    doc150.text() = "DMS-1.50";
    device.append_child("friendlyName").text() = XmlText(identity.friendlyName).c_str();
    device.append_child("manufacturer").text() = "KvoMp3Transcoder project";
    device.append_child("modelDescription").text() = "MP3 files as stored or decoded to LPCM";
    device.append_child("modelName").text() = "kvohost";
    device.append_child("modelNumber").text() = "1";
    device.append_child("UDN").text() = identity.udn.c_str();
    pugi::xml_node icon = device.append_child("iconList").append_child("icon");
    icon.append_child("mimetype").text() = "image/png";
    icon.append_child("width").text() = kIconSize;
    icon.append_child("height").text() = kIconSize;
    icon.append_child("depth").text() = 24;
    icon.append_child("url").text() = kIconPath;
    pugi::xml_node services = device.append_child("serviceList");
    // The paths come from the same tables whose paths Device.cpp registers with the HTTP server,
    // so a change in a table reaches both sides.
    for (const ServiceTable* table : {&ConnectionManagerTable(), &ContentDirectoryTable()}) {
        pugi::xml_node s = services.append_child("service");
        s.append_child("serviceType").text() = table->type;
        s.append_child("serviceId").text() = table->id;
        s.append_child("SCPDURL").text() = table->scpdPath;
        s.append_child("controlURL").text() = table->controlPath;
        s.append_child("eventSubURL").text() = table->eventPath;
    }
    device.append_child("presentationURL").text() = presentationUrl.c_str();
    return UpnpDocumentText(doc);
}

namespace {

// Most significant byte first, as PNG wants its integers: 48 becomes 0, 0, 0, 0x30.
void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Appends one chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, hence the joined copy. Empty data, as for IEND, gives length 0 and a CRC
// over the four type bytes.
void PutChunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data) {
    PutBigEndian(png, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    PutBigEndian(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

}  // namespace

std::vector<uint8_t> IconPng() {
    // A disc on a dark tile: an off-white ring around a blue centre.
    constexpr int n = kIconSize;
    // Each row is one filter byte and 48 * 3 colour bytes, so 48 rows make 48 * 145 = 6960 bytes.
    std::vector<uint8_t> raw;
    for (int y = 0; y < n; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < n; ++x) {
            // Distance of the pixel's centre from the middle, where 1 is the edge of the tile.
            // Pixel (0, 0) gives about 1.38 and keeps the tile colour; pixel (24, 24) gives about
            // 0.03. The tests below run from the largest disc to the smallest, so the innermost
            // match wins.
            const double r = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0) / (n / 2.0);
            uint8_t rgb[3] = {0x20, 0x24, 0x30};
            if (r < 0.9) rgb[0] = rgb[1] = rgb[2] = 0xe8;
            if (r < 0.35) rgb[0] = 0x30, rgb[1] = 0x70, rgb[2] = 0xd0;
            if (r < 0.1) rgb[0] = rgb[1] = rgb[2] = 0x20;
            raw.insert(raw.end(), rgb, rgb + 3);
        }
    }
    // Holds the buffer's capacity going in and the bytes really written coming out, which is why
    // packed is cut to it afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("cannot compress the icon");
    packed.resize(packedSize);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, n);
    PutBigEndian(header, n);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", {});
    return png;
}

}  // namespace kvo::host::upnp
