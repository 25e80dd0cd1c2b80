// "kvohost serve": streams the files of a folder over HTTP the way a DLNA
// media server does, one transcoder per request.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <optional>

#include "Client.h"
#include "HttpExchange.h"
#include "MediaLibrary.h"

namespace kvo::host {

struct ServeOptions {
    std::filesystem::path root;
    std::string bind = "127.0.0.1";
    int port = 8200;  // 0: any free port (the one taken is printed)
    int maxStreams = 16;
    uint32_t chunkBytes = 64 * 1024;
    // How long a client may leave a stream unread before it is dropped: a
    // renderer paused by its user stops reading and resumes later.
    int writeTimeoutSeconds = 600;
    // From a connection's first byte to the end of its request head.
    int headTimeoutSeconds = 10;
    // Connections at once from one client address; 0: max streams + 8.
    int connectionsPerClient = 0;
    // The kernel's send buffer per connection: what a stream holds beyond
    // what its client has read, so that a client that stops reading holds
    // little and one that leaves is noticed at the next chunk.
    int sendBufferBytes = 256 * 1024;
    bool quiet = false;
};

// The HTTP streaming server of one folder: the page, the index, the status
// and the streams, served in the background from Start until Stop.
class StreamingServer {
public:
    // Throws std::runtime_error when the folder cannot be served.
    StreamingServer(const ServeOptions& options, const ServerClient& server);
    ~StreamingServer();
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    // Listens and serves; throws std::runtime_error when it cannot listen.
    void Start();
    // Ends every stream and connection; returns when nothing is served any more.
    void Stop();

    // The port listened on (the one taken, with port 0), once started.
    int port() const;
    // "http://ADDRESS:PORT" for the address listened on.
    std::string BaseUrl() const;
    // The same for another address of this machine, for a listener on every
    // address (0.0.0.0 or ::) that tells a client the URL it can reach.
    std::string BaseUrlFor(const std::string& address) const;
    // The files served, their ids, profiles and media properties; the URL of
    // a stream is BaseUrl() + StreamPath(id, profile).
    MediaLibrary& library();

    // What answers a GET or HEAD before the server's own pages do (the
    // library's page and covers): nullopt passes the request on. Set before
    // Start; called on the server's threads.
    using Route = std::function<std::optional<HttpResponse>(const std::string& path, const HttpRequest& request)>;
    void SetRoute(Route route);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// What serves beside the streaming server (the UPnP device): started once
// the server listens; the function it returns is called first when a signal
// stops the server.
using BesideServer = std::function<std::function<void()>(StreamingServer&)>;

// What is set up on the server before it lists its files and listens.
using BeforeServing = std::function<void(StreamingServer&)>;

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts from then on, so that a stop asked for while serve starts waits
// for Serve, even where the signal's action was to ignore it (a background
// command of a shell script). Returns the mask as it was.
sigset_t BlockStopSignals();

// Serves until SIGINT or SIGTERM (blocked for its wait); the exit code.
int Serve(const ServeOptions& options, const ServerClient& server, const BesideServer& beside = {}, const BeforeServing& before = {});

}  // namespace kvo::host
