/*
 * Runs the host programs as child processes and talks to their HTTP server over loopback. A
 * HostEnvironment registers modules in a registry under its own directory, and the kvohost
 * processes started here run with its env(). ServedFolder starts one as a server, learns the port
 * from its output and builds URLs and clients from that. RawHttp, SlowClient and RawConnection use
 * plain sockets instead, which gives a test control over request bytes, reading pace and closing;
 * Dechunked and ResponseStatuses take apart the raw text of responses.
 */
#include "support/Host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "FileCatalog.h"

namespace kvo::e2e {

fs::path BinDir() { return KVO_BIN_DIR; }

std::vector<std::string> AllModules() { return {"KvoMp3Transcoder.so", "KvoHostObjects.so", "KvoFileSource.ax", "DlnaSrc.ax"}; }

test::ToneSpec Tone(int ms, int sampleRate, double frequencyHz) {
    test::ToneSpec t;
    t.durationMs = ms;
    t.sampleRate = sampleRate;
    t.frequencyHz = frequencyHz;
    return t;
}

// m_registry is built from m_dir, so the class has to declare m_dir first. Without modules
// kvoregsvr is not run; otherwise one run registers them all, and a non-zero exit marks the test
// failed without stopping it.
HostEnvironment::HostEnvironment(const std::vector<std::string>& modules) : m_registry(m_dir.path() / "registry") {
    if (modules.empty()) return;
    std::vector<std::string> argv = {(BinDir() / "kvoregsvr").string(), "--registry", m_registry.string()};
    for (const std::string& m : modules) argv.push_back((BinDir() / m).string());
    const ProcessResult r = RunProgram(argv, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << "kvoregsvr: " << r.out << r.err;
}

ProcessResult HostEnvironment::Kvohost(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
    std::vector<std::string> argv = {(BinDir() / "kvohost").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env(), timeout);
}

// The name may carry subfolders, since the parent path is created first. The stream closes as the
// function returns, so the caller does not see a half-flushed file.
fs::path HostEnvironment::WriteTone(const std::string& name, const test::ToneSpec& tone, const test::Mp3Encoding& encoding,
                                    const std::optional<fs::path>& folder) const {
    const fs::path path = folder.value_or(dir()) / name;
    fs::create_directories(path.parent_path());
    const test::Bytes mp3 = test::EncodeMp3(tone, encoding);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(mp3.data()), static_cast<std::streamsize>(mp3.size()));
    return path;
}

// The command line asks for port 0 and the real port is read from the first loopback URL printed,
// so tests need not agree on a number. If none appears within 60 seconds, the test is marked
// failed and m_port is not assigned.
ServedFolder::ServedFolder(const HostEnvironment& host, const fs::path& folder, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {(BinDir() / "kvohost").string(), "serve", folder.string(), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_process = std::make_unique<BackgroundProcess>(argv, host.env());
    const auto m = m_process->WaitForOutput(std::regex(R"(http://127\.0\.0\.1:(\d+)/)"), std::chrono::seconds(60));
    if (!m) {
        ADD_FAILURE() << "kvohost serve did not start: " << m_process->out() << m_process->err();
        return;
    }
    m_port = std::stoi((*m)[1]);
}

std::string ServedFolder::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

std::unique_ptr<httplib::Client> ServedFolder::Client(std::chrono::seconds timeout) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    c->set_connection_timeout(timeout);
    c->set_read_timeout(timeout);
    c->set_write_timeout(timeout);
    return c;
}

std::string ServedFolder::MediaPath(const std::string& relative, const std::string& token) {
    return "/media/" + host::FileCatalog::IdFor(relative) + "/" + token;
}

// Gives -1 when the request fails, the status is not 200 or the field has no number; the pattern
// takes digits alone, so -1 cannot be a reported value. The field name goes into the regex
// unescaped.
long ServedFolder::Status(const std::string& field) const {
    auto c = Client(std::chrono::seconds(10));
    auto r = c->Get("/status.json");
    if (!r || r->status != 200) return -1;
    std::smatch m;
    if (!std::regex_search(r->body, m, std::regex("\"" + field + "\":(\\d+)"))) return -1;
    return std::stol(m[1]);
}

// A -1 from Status does not count as idle, so an unreachable server ends in false. The deadline is
// checked between rounds, so slow Status calls can carry the wait past it.
bool ServedFolder::WaitIdle(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Status("activeStreams") == 0 && Status("openTranscoders") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

RawResponse RawHttp(int port, const std::string& request, std::chrono::seconds timeout) {
    RawResponse r;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return r;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return r;
    }
    // send may accept just part of the request, so the rest goes out in further rounds.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<size_t> expected;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        // The short poll brings the loop back to the deadline check while the peer is silent.
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            r.complete = true;
            break;
        }
        all.append(buffer, static_cast<size_t>(n));
        const size_t end = all.find("\r\n\r\n");
        if (end != std::string::npos && !expected) {
            std::smatch m;
            const std::string head = all.substr(0, end);
            // With the blank line found at offset 100 and a Content-Length of 50, the response
            // ends at 100 + 4 + 50 = 154 bytes. Without that header the loop reads until the peer
            // closes or time runs out.
            if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase)))
                expected = end + 4 + std::stoul(m[1]);
        }
        if (expected && all.size() >= *expected) {
            r.complete = true;
            break;
        }
    }
    close(s);
    const size_t end = all.find("\r\n\r\n");
    r.head = all.substr(0, end);
    if (end != std::string::npos) r.body = all.substr(end + 4);
    std::smatch m;
    if (std::regex_search(r.head, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))) r.status = std::stoi(m[1]);
    return r;
}

SlowClient::SlowClient(int port, const std::string& path, const std::string& headers) {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    // Set before connect, because the receive window is advertised from the handshake on. A small
    // buffer soon fills when the test stops reading, which holds back the server's sends.
    setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    EXPECT_EQ(send(m_socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
}

SlowClient::~SlowClient() { Close(); }

void SlowClient::Close() {
    if (m_socket >= 0) close(m_socket);
    // Lets Close be called again, as the destructor does, without closing a descriptor number that
    // has since been reused.
    m_socket = -1;
}

// True means progress: either the head has just been completed, perhaps with no body yet, or body
// bytes were added. Until the blank line arrives bytes gather in m_all; what follows it in the
// same read starts m_body. False means closed or out of time.
bool SlowClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
    while (m_socket >= 0 && !m_closed && std::chrono::steady_clock::now() < deadline) {
        pollfd p{m_socket, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        if (m_head.empty()) {
            m_all.append(buffer, static_cast<size_t>(n));
            const size_t end = m_all.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            m_head = m_all.substr(0, end);
            m_body = m_all.substr(end + 4);
        } else {
            m_body.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    return false;
}

bool SlowClient::ReadBody(size_t n, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes from earlier calls count towards n, so this can succeed without touching the socket.
    while (m_head.empty() || m_body.size() < n)
        if (!ReadMore(deadline)) return false;
    return true;
}

void SlowClient::ReadToEnd(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadMore(deadline)) {
    }
}

RawConnection::RawConnection(int port, const std::string& source) {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    // Binding with port 0 fixes the source address and leaves the port to the system, so a test
    // can choose which local address the server sees.
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
    if (m_socket >= 0) close(m_socket);
}

bool RawConnection::Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns whatever has arrived, whether or not the marker was found, so the caller has to check.
// Bytes after the marker in the same read are returned too and are not kept for the next call. An
// empty marker reads until the close or the timeout.
std::string RawConnection::ReadUntil(const std::string& until, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    char buffer[65536];
    while (!m_closed && std::chrono::steady_clock::now() < deadline && (until.empty() || text.find(until) == std::string::npos)) {
        pollfd p{m_socket, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string RawConnection::ReadToClose(std::chrono::seconds timeout) { return ReadUntil({}, timeout); }

void RawConnection::Reset() {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // normal FIN. Setting m_closed afterwards makes later reads return empty at once.
    const linger abort{1, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(m_socket);
    m_socket = -1;
    m_closed = true;
}

namespace {

// Walks the chunks of a body from at; the offset just past its last chunk,
// nullopt when the framing is broken or unfinished.
std::optional<size_t> ChunksEnd(const std::string& text, size_t at, std::string* out) {
    for (;;) {
        const size_t line = text.find("\r\n", at);
        if (line == std::string::npos) return std::nullopt;
        char* end = nullptr;
        // For "5\r\nhello\r\n0\r\n\r\n" the size 5 is read at 0, the data starts at 3 and the next
        // size line at 10; the zero chunk then gives 15. Parsing stops at the first non-hex
        // character, so a chunk extension is ignored.
        const unsigned long size = std::strtoul(text.c_str() + at, &end, 16);
        if (end == text.c_str() + at) return std::nullopt;
        at = line + 2;
        if (size == 0) return text.compare(at, 2, "\r\n") == 0 ? std::optional(at + 2) : std::nullopt;
        if (at + size + 2 > text.size()) return std::nullopt;
        if (out) out->append(text, at, size);
        at += size + 2;
    }
}

}  // namespace

std::optional<std::string> Dechunked(const std::string& body) {
    std::string out;
    if (!ChunksEnd(body, 0, &out)) return std::nullopt;
    return out;
}

// Stops at the first response it cannot delimit and returns the statuses gathered so far; a status
// is recorded before its body is checked, so a truncated last body still counts.
std::vector<int> ResponseStatuses(const std::string& text) {
    std::vector<int> statuses;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        const std::string head = text.substr(at, end - at);
        std::smatch m;
        if (!std::regex_search(head, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))) break;
        statuses.push_back(std::stoi(m[1]));
        at = end + 4;
        // The next response starts right after this body: a head starting at 0 with its blank line
        // at 40 and a length of 10 moves on to 54.
        if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase))) {
            at += std::stoul(m[1]);
        } else if (std::regex_search(head, std::regex("\r\nTransfer-Encoding: chunked", std::regex::icase))) {
            const std::optional<size_t> last = ChunksEnd(text, at, nullptr);
            if (!last) break;
            at = *last;
        } else {
            break;  // the body runs to the close
        }
    }
    return statuses;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A file that cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kvo::e2e
