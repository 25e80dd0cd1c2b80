/*
 * Runs an HTTP server on libmicrohttpd and turns its C callbacks into calls of one Handler. For
 * each request the library calls Access, which builds an HttpRequest, runs the handler and queues
 * its answer; a streamed body is then pulled through ReadBody, and Completed closes it with the
 * outcome. Connection keeps a record per socket, which a separate sweeper thread uses to cut off
 * clients that take too long over a request head. The library's threads and the sweeper share
 * those records under m_lock.
 */
#include "HttpDaemon.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kvo::host {

namespace {

using Clock = std::chrono::steady_clock;

// What the head deadline needs of a connection. Lives from the library's
// "started" notice to its "closed" one; the descriptor stays open as long.
struct ConnectionState {
    int fd = -1;
    // True from the connection's start, or the end of its previous request, until the next head
    // has arrived. Idle time between requests therefore counts against the head deadline too.
    bool inHead = true;
    Clock::time_point headSince = Clock::now();
    // Keeps Sweep from shutting the same socket down on each pass until the library closes it.
    bool cutOff = false;
};

// One request from its head to its end; con_cls of the library.
struct RequestState {
    // Kept so that Completed can tell the body how the request ended; stays null for answers with
    // plain content.
    std::shared_ptr<ResponseBody> body;
    bool answered = false;
};

// An address of another family gives an empty string.
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // An IPv4 client of a dual-stack socket is named as IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

// The library's callbacks return ssize_t; a body's -1 means it failed.
ssize_t ReadBody(void* cls, uint64_t, char* out, size_t max) {
    // cls is the heap-allocated shared_ptr made in Queue; it keeps the body alive for as long as
    // the library may read from it.
    ResponseBody& body = **static_cast<std::shared_ptr<ResponseBody>*>(cls);
    const std::ptrdiff_t n = body.Read(reinterpret_cast<uint8_t*>(out), max);
    // An error makes the library break the connection off, so the client can tell a failed body
    // from a finished one.
    if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
}

// Drops the library's reference only; RequestState may still hold the body.
void FreeBody(void* cls) { delete static_cast<std::shared_ptr<ResponseBody>*>(cls); }

std::string Termination(MHD_RequestTerminationCode code) {
    switch (code) {
        case MHD_REQUEST_TERMINATED_COMPLETED_OK: return "completed";
        case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return "client stalled";
        case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: return "server stopping";
        case MHD_REQUEST_TERMINATED_WITH_ERROR:
        case MHD_REQUEST_TERMINATED_READ_ERROR:
        case MHD_REQUEST_TERMINATED_CLIENT_ABORT: break;
    }
    return "client gone";
}

}  // namespace

class HttpDaemon::Impl {
public:
    Impl(Handler handler, HttpLimits limits) : m_handler(std::move(handler)), m_limits(limits) {}

    // Returns the port really bound, read back from the socket: with port 0 the system picks a
    // free one. Throws when no address can be bound or the daemon does not start.
    int Start(const std::string& address, int port) {
        const int fd = Listen(address, port);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        const int taken = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                             : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
        // The flag has to agree with the family of the socket handed over, which is known only
        // after Listen has chosen an address.
        if (bound.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
        m_daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Impl::Access, this,
            MHD_OPTION_LISTEN_SOCKET, fd,
            MHD_OPTION_THREAD_POOL_SIZE, std::max(m_limits.threads, 1u),
            MHD_OPTION_CONNECTION_LIMIT, m_limits.maxConnections,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_limits.connectionsPerClient,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.connectionMemoryBytes,
            MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(m_limits.headTimeoutSeconds),
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, this,
            MHD_OPTION_NOTIFY_CONNECTION, &Impl::Connection, this,
            // Paths are matched as sent: no %-escape is ever a path of ours.
            MHD_OPTION_UNESCAPE_CALLBACK, &Impl::KeepEscapes, nullptr,
            MHD_OPTION_END);
        if (!m_daemon) {
            close(fd);
            throw std::runtime_error("cannot start the HTTP server on " + address);
        }
        m_sweeper = std::thread([this] { Sweep(); });
        return taken;
    }

    // A second call, or one without a Start, finds no daemon and returns. The lock is released
    // before the join because Sweep needs it to see m_stopping, and before MHD_stop_daemon because
    // closing the connections runs Completed and Connection, which take it as well.
    void Stop() {
        {
            std::lock_guard lock(m_lock);
            if (!m_daemon) return;
            m_stopping = true;
        }
        m_wake.notify_all();
        m_sweeper.join();
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }

private:
    // Tries the addresses the name resolves to in order and keeps the first that can be bound and
    // listened on. If none can, the error carries the reason of the last failed bind or listen.
    int Listen(const std::string& address, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || !found)
            throw std::runtime_error("cannot listen on " + address + " port " + service + ": not an address of this machine");
        std::string why = "no address";
        int fd = -1;
        for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) continue;
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // Every accepted connection inherits it.
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_limits.sendBufferBytes, sizeof m_limits.sendBufferBytes);
            if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, m_limits.listenBacklog) != 0) {
                // Read before close, which may change errno.
                why = std::strerror(errno);
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        if (fd < 0) throw std::runtime_error("cannot listen on " + address + " port " + service + ": " + why);
        return fd;
    }

    // The library expects the new length of the text; leaving the text alone and returning its old
    // length turns unescaping off.
    static size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

    // Serves headers and query arguments alike. An argument without "=" has a null value, stored
    // here as an empty string. MHD_YES asks for the next pair.
    static MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
        return MHD_YES;
    }

    // Gives the record that Connection stored for this socket, or null if the library has no
    // information.
    static ConnectionState* StateOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    }

    // The library calls this several times per request: once when the head is complete, with
    // *requestCls null, then for each piece of a body, and once more at the end. The RequestState
    // left in *requestCls tells the calls apart.
    static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                             const char*, size_t* uploadSize, void** requestCls) {
        Impl& self = *static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestCls);
        if (!state) {
            // Freed in Completed, which the library calls when the request ends in whatever way.
            state = new RequestState;
            *requestCls = state;
            if (ConnectionState* connection = StateOf(c)) {
                std::lock_guard lock(self.m_lock);
                // The head is in, so Sweep leaves the connection alone while the request is
                // served.
                connection->inHead = false;
            }
            // An answer queued now, before the body, makes the library drop
            // the body and close the connection after it: right for a body
            // nobody reads (and one that may never come), wrong for a request
            // without one, whose connection may carry the next request. That
            // one is answered at the next call, which comes at once.
            if (!DeclaresBody(c)) return MHD_YES;
        }
        // Body data that still arrives after the answer is marked as consumed and thrown away.
        if (state->answered) {
            *uploadSize = 0;
            return MHD_YES;
        }
        HttpRequest request;
        request.method = method;
        request.version = version;
        // The library has cut the query off and decoded its arguments.
        request.target = url;
        MHD_get_connection_values(c, MHD_HEADER_KIND, &Impl::CollectHeader, &request.headers);
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Impl::CollectHeader, &request.query);
        // The address the client connected to. It is asked of the connection's own socket, since a
        // server listening on all addresses cannot tell it from the listening one.
        if (const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            if (getsockname(fdInfo->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
                request.localAddress = AddressText(reinterpret_cast<sockaddr*>(&local));
        }

        HttpResponse answer;
        // An exception must not unwind through the library's C frames, so a failing handler
        // becomes a 500 answer.
        try {
            answer = self.m_handler(request);
        } catch (const std::exception& e) {
            answer = HttpResponse{};
            answer.status = 500;
            answer.contentType = "text/plain; charset=utf-8";
            answer.content = std::string("internal failure: ") + e.what() + "\n";
        }
        *uploadSize = 0;
        // MHD_NO makes the library close the connection, as no answer could be queued.
        return self.Queue(c, request, answer, *state) ? MHD_YES : MHD_NO;
    }

    // Any Transfer-Encoding counts as a body. A Content-Length counts unless it is made up of
    // zeros and blanks: for "0" strspn covers the whole string, for "10" it stops at once, 0
    // against a length of 2.
    static bool DeclaresBody(MHD_Connection* c) {
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        return MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
               (length && std::strspn(length, "0 \t") != std::strlen(length));
    }

    // Turns the handler's answer into a library response and queues it. False means that nothing
    // was queued.
    bool Queue(MHD_Connection* c, const HttpRequest& request, const HttpResponse& answer, RequestState& state) {
        MHD_Response* response = nullptr;
        if (answer.body) {
            // A shared_ptr of its own on the heap for the library, which gets it as cls in
            // ReadBody and releases it through FreeBody.
            auto* holder = new std::shared_ptr<ResponseBody>(answer.body);
            response = MHD_create_response_from_callback(answer.length ? *answer.length : MHD_SIZE_UNKNOWN, m_limits.blockBytes,
                                                         &ReadBody, holder, &FreeBody);
            if (!response) {
                delete holder;
                // state.body is not set yet, so Completed would not close this body; it has to
                // hear of the failure here.
                answer.body->Close(false, "out of memory");
                return false;
            }
            state.body = answer.body;
        } else {
            // The library must copy the text, because answer is a local of Access and is gone
            // before sending ends.
            response = MHD_create_response_from_buffer(answer.content.size(), const_cast<char*>(answer.content.data()),
                                                       MHD_RESPMEM_MUST_COPY);
            if (!response) return false;
        }
        for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        if (!answer.contentType.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
        // A client that ends the connection after this answer reads a body
        // of unknown length to the close; chunks would be read as data.
        if (request.ClosesAfter()) MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
        // While a body is streamed the stall timeout replaces the head timeout. A HEAD answer
        // sends no body, so it keeps the head timeout.
        if (answer.body && request.method != "HEAD")
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, static_cast<unsigned>(m_limits.stallTimeoutSeconds));
        const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(answer.status), response);
        // Gives up this function's reference only; a queued response lives on until the library
        // has sent it. If queuing failed, this frees it, and FreeBody runs.
        MHD_destroy_response(response);
        state.answered = queued == MHD_YES;
        return state.answered;
    }

    // The end of each request, good or bad: closes a streamed body with the outcome, frees the
    // RequestState and readies the connection for another request.
    static void Completed(void* cls, MHD_Connection* c, void** requestCls, MHD_RequestTerminationCode code) {
        Impl& self = *static_cast<Impl*>(cls);
        std::unique_ptr<RequestState> state(static_cast<RequestState*>(*requestCls));
        *requestCls = nullptr;
        // The body is told of success only when the whole answer went out; a stall, an abort or a
        // server stop gives false and the matching text.
        if (state && state->body) state->body->Close(code == MHD_REQUEST_TERMINATED_COMPLETED_OK, Termination(code));
        // The next request on this connection has its own head deadline,
        // and the short timeout again until it is answered.
        if (ConnectionState* connection = StateOf(c)) {
            std::lock_guard lock(self.m_lock);
            connection->inHead = true;
            connection->headSince = Clock::now();
        }
        // After other outcomes the connection is not used again, so its timeout no longer matters.
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK)
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, static_cast<unsigned>(self.m_limits.headTimeoutSeconds));
    }

    // Creates the record when a connection opens and deletes it when it closes. Both happen under
    // the lock, so Sweep never meets a record that is being freed.
    static void Connection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
        Impl& self = *static_cast<Impl*>(cls);
        std::lock_guard lock(self.m_lock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* state = new ConnectionState;
            if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
                state->fd = info->connect_fd;
            *socketContext = state;
            self.m_connections.insert(state);
        } else if (auto* state = static_cast<ConnectionState*>(*socketContext)) {
            // Removed from the set before it is deleted, as the set holds plain pointers.
            self.m_connections.erase(state);
            delete state;
            *socketContext = nullptr;
        }
    }

    // Cuts off every connection whose head is overdue. Shutting its socket
    // down (never closing it: the library owns the descriptor) makes the
    // library see the end and close it in its own time.
    void Sweep() {
        // Held except while waiting. A connection therefore cannot be closed and its descriptor
        // reused by another between the test below and the shutdown.
        std::unique_lock lock(m_lock);
        while (!m_stopping) {
            // Stop wakes this early; otherwise it looks about four times a second. With a head
            // timeout of 10 seconds, a slow client is cut off roughly 10 to 10.25 seconds after
            // its head became due to start.
            m_wake.wait_for(lock, std::chrono::milliseconds(250));
            const auto overdue = Clock::now() - std::chrono::seconds(m_limits.headTimeoutSeconds);
            for (ConnectionState* c : m_connections)
                if (c->inHead && !c->cutOff && c->headSince < overdue && c->fd >= 0) {
                    c->cutOff = true;
                    shutdown(c->fd, SHUT_RDWR);
                }
        }
    }

    // Called from the library's pool threads, so with more than one thread it must bear concurrent
    // calls.
    Handler m_handler;
    // Never changes after construction, which lets the callbacks and the sweeper read it without
    // the lock.
    const HttpLimits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    std::thread m_sweeper;
    // Guards m_connections, the ConnectionStates in it, and m_stopping.
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Records of the open connections; Connection creates and deletes them.
    std::set<ConnectionState*> m_connections;
    bool m_stopping = false;
};

HttpDaemon::HttpDaemon(Handler handler, HttpLimits limits) : m_impl(std::make_unique<Impl>(std::move(handler), limits)) {}

// The library and the sweeper hold pointers to the Impl, so both must have ended before it is
// destroyed.
HttpDaemon::~HttpDaemon() { Stop(); }

int HttpDaemon::Start(const std::string& address, int port) { return m_impl->Start(address, port); }

void HttpDaemon::Stop() { m_impl->Stop(); }

}  // namespace kvo::host
