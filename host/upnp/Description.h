// The device description: a MediaServer:1 that says it is a DLNA media
// server (DMS-1.50), with its icon and its two services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvo::host::upnp {

struct DeviceIdentity {
    std::string udn;  // "uuid:..."
    std::string friendlyName;
};

constexpr const char* kIconPath = "/upnp/icon.png";
constexpr int kIconSize = 48;

// presentationUrl: the streaming server's page, as the reader reaches it.
std::string DeviceDescription(const DeviceIdentity& identity, const std::string& presentationUrl);

// A small PNG of the device's icon (kIconSize square), drawn here.
std::vector<uint8_t> IconPng();

}  // namespace kvo::host::upnp
