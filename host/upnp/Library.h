// What the device offers, as the streaming server lists it: each file with
// its id, its place in the folder and, per profile the server gives for it
// (in the server's order), the stream's path and the server's media info.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Client.h"
#include "MediaLibrary.h"

namespace kvo::host::upnp {

struct ServedResource {
    std::string path;  // of the stream on the streaming server, "/media/..."
    ProfileFacts profile;
    std::vector<MediaProperty> info;
};

struct ServedFile {
    std::string id;        // the streaming server's id of the file
    std::string relative;  // inside the served folder, '/'-separated
    std::vector<ServedResource> resources;
};

// Called from the device's thread; lists the files as they are now.
using FileLister = std::function<std::vector<ServedFile>()>;

// The files of the streaming server's library: the same ids, streams and
// media info.
FileLister ListerOf(MediaLibrary& library);

// "http-get:*:<media type>:<contentFeatures.dlna.org of its stream>"
std::string ProtocolInfo(const ProfileFacts& profile);

}  // namespace kvo::host::upnp
