// "kvohost serve": streams the files of a folder over HTTP the way a DLNA
// media server does, one transcoder per request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Client.h"

namespace kvo::host {

struct ServeOptions {
    std::filesystem::path root;
    std::string bind = "127.0.0.1";
    int port = 8200;  // 0: any free port (the one taken is printed)
    int maxStreams = 16;
    uint32_t chunkBytes = 64 * 1024;
    // How long a client may leave a stream unread before it is dropped.
    int writeTimeoutSeconds = 30;
    // The kernel's send buffer per connection: what a stream holds beyond
    // what its client has read, so that a client that stops reading holds
    // little and one that leaves is noticed at the next chunk.
    int sendBufferBytes = 256 * 1024;
    bool quiet = false;
};

// Serves until SIGINT or SIGTERM; the exit code.
int Serve(const ServeOptions& options, const ServerClient& server);

}  // namespace kvo::host
