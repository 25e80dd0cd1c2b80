// The HTTP layer of the streaming server, on libmicrohttpd: a few threads
// each polling many connections, so that a slow or idle client holds a
// connection and a little memory but never a thread that others need.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "HttpExchange.h"

namespace kvo::host {

struct HttpLimits {
    // From a connection's first byte (or the end of its last answer) to the
    // end of its request head: not per read, so that a client trickling a
    // head a byte at a time is cut off as one that sends nothing.
    int headTimeoutSeconds = 10;
    // How long a streamed answer may make no progress (a renderer paused by
    // its user stops reading) before the connection is dropped.
    int stallTimeoutSeconds = 600;
    // Connections at once from one client address; those beyond are closed
    // as they are accepted.
    unsigned connectionsPerClient = 24;
    unsigned maxConnections = 512;
    // What a connection may hold of a request head and of an answer in
    // flight; a longer head gets 431 (414 while in the request line).
    size_t connectionMemoryBytes = 64 * 1024;
    int listenBacklog = 128;
    // The kernel's send buffer per connection: what a stream holds beyond
    // what its client has read, so that a client that stops reading holds
    // little and one that leaves is noticed at the next chunk.
    int sendBufferBytes = 256 * 1024;
    unsigned threads = 8;
    size_t blockBytes = 64 * 1024;
};

class HttpDaemon {
public:
    // Called on a daemon thread for every request head, once it is whole.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    HttpDaemon(Handler handler, HttpLimits limits);
    ~HttpDaemon();
    HttpDaemon(const HttpDaemon&) = delete;
    HttpDaemon& operator=(const HttpDaemon&) = delete;

    // Binds address:port (port 0: any free one) and serves in the
    // background; the port taken. Throws std::runtime_error when it cannot.
    int Start(const std::string& address, int port);
    // Closes every connection (each streamed body is closed first) and
    // returns once no daemon thread runs.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kvo::host
