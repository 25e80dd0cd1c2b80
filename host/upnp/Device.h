// The UPnP media server device beside the streaming server: announced by
// SSDP on the addresses the server is bound to, described, and its two
// services answered, all on a thread of its own. Everything it tells about
// a file comes from the FileLister, that is from the streaming server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ContentDirectory.h"
#include "Description.h"
#include "Library.h"
#include "Server.h"

namespace kvo::host::upnp {

struct DeviceOptions {
    // The streaming server's address, as --bind names it: an address, a
    // host name, or 0.0.0.0 for every IPv4 interface that is up.
    std::string bind = "127.0.0.1";
    // The streaming server's "http://host:port" as a client reaches it on an address.
    std::function<std::string(const std::string& address)> streamBaseFor;
    DeviceIdentity identity;
    // The title of the content directory's root.
    std::string rootTitle;
};

// The addresses a device announces itself on for a bind value; throws
// std::runtime_error when it names none.
std::vector<std::string> AnnounceAddresses(const std::string& bind);

class MediaServerDevice {
public:
    // sourceProtocolInfo: every protocolInfo the server can give.
    MediaServerDevice(DeviceOptions options, FileLister lister, std::vector<std::string> sourceProtocolInfo);
    // A device whose ContentDirectory answers from directory.
    MediaServerDevice(DeviceOptions options, std::unique_ptr<Directory> directory, std::vector<std::string> sourceProtocolInfo);
    // Stops first.
    ~MediaServerDevice();
    MediaServerDevice(const MediaServerDevice&) = delete;
    MediaServerDevice& operator=(const MediaServerDevice&) = delete;

    struct Started {
        std::vector<std::string> locations;  // the description's URL on each address
        std::vector<std::string> problems;   // addresses it could not be announced on, and why
    };
    // Announces the device; throws std::runtime_error when it could be
    // announced on none of the addresses.
    Started Start();
    const DeviceIdentity& identity() const;
    // Sends byebye on every address and ends the thread. Idempotent.
    void Stop();
    // Tells the subscribers of the ContentDirectory that the content moved:
    // its SystemUpdateID and ContainerUpdateIDs ("id,update id,..."). Any
    // thread may call it; the events go from the device's thread.
    void Announce(uint32_t systemUpdateId, std::string containerUpdateIds);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

struct DeviceSettings {
    std::string bind = "127.0.0.1";
    std::string name;                     // empty: from the folder and the host name
    std::filesystem::path stateFolder;    // empty: the default one
};

// The device of a served folder: its UDN kept in the folder's own folder
// inside the state folder, its friendly name given or made from the folder
// and the host name. Throws std::runtime_error when the state folder can be
// neither read nor made.
DeviceOptions LibraryDeviceOptions(const std::filesystem::path& library, const DeviceSettings& settings);

// Starts the device beside a streaming server that listens, and says so on
// standard output (on standard error why it could not; the streams serve on
// without it). The function returned sends the byebye and ends the device.
std::function<void()> ServeDevice(StreamingServer& streaming, const ServerClient& server, const DeviceSettings& settings);

// The same with a ContentDirectory of the caller's making; null when there
// is no device (it was said why).
std::shared_ptr<MediaServerDevice> StartDevice(StreamingServer& streaming, const ServerClient& server, const DeviceSettings& settings,
                                               std::unique_ptr<Directory> directory);

}  // namespace kvo::host::upnp
