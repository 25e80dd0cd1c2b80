// A host machine for one test: a scratch folder with a registry file of its
// own into which the built modules are registered (kvoregsvr, as a person
// does), kvohost run against it, and "kvohost serve" in the background.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::e2e {

namespace fs = std::filesystem;

fs::path BinDir();

// Every module a complete installation registers.
std::vector<std::string> AllModules();

// A stereo tone of ms milliseconds.
test::ToneSpec Tone(int ms, int sampleRate = 44100, double frequencyHz = 440.0);

class HostEnvironment {
public:
    // Registers the named modules of BinDir(); fails the test when one cannot be.
    explicit HostEnvironment(const std::vector<std::string>& modules = AllModules());

    const fs::path& dir() const { return m_dir.path(); }
    const fs::path& registry() const { return m_registry; }
    // The registry, and a state folder of the test's own for "kvohost serve".
    Environment env() const { return {{"KVO_REGISTRY", m_registry.string()}, {"XDG_STATE_HOME", (dir() / "state").string()}}; }

    ProcessResult Kvohost(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(120)) const;
    // A tone encoded now, written into folder (default: the scratch folder).
    fs::path WriteTone(const std::string& name, const test::ToneSpec& tone = {}, const test::Mp3Encoding& encoding = {},
                       const std::optional<fs::path>& folder = std::nullopt) const;

private:
    test::TempDir m_dir;
    fs::path m_registry;
};

// "kvohost serve FOLDER --port 0" until destroyed.
class ServedFolder {
public:
    ServedFolder(const HostEnvironment& host, const fs::path& folder, const std::vector<std::string>& extra = {});

    int port() const { return m_port; }
    pid_t pid() const { return m_process->pid(); }
    BackgroundProcess& process() { return *m_process; }
    std::string Url(const std::string& path) const;
    std::unique_ptr<httplib::Client> Client(std::chrono::seconds timeout = std::chrono::seconds(30)) const;
    // "/media/<id>/<token>" of a file by its path inside the folder.
    static std::string MediaPath(const std::string& relative, const std::string& token);
    // A number from /status.json; -1 when it cannot be read.
    long Status(const std::string& field) const;
    // Polls /status.json (at most timeout) until no stream and no transcoder is open.
    bool WaitIdle(std::chrono::seconds timeout = std::chrono::seconds(20)) const;

private:
    std::unique_ptr<BackgroundProcess> m_process;
    int m_port = 0;
};

// One exchange over a plain socket with the request bytes exactly as given
// (a client library normalises what it sends).
struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
    bool complete = false;  // the server closed or the body reached its length
};
RawResponse RawHttp(int port, const std::string& request, std::chrono::seconds timeout = std::chrono::seconds(15));

// A connection from a chosen loopback address (any of 127.0.0.0/8, so that
// a test can be many clients), driven byte by byte: for clients that send a
// head slowly, pipeline, or never finish.
class RawConnection {
public:
    explicit RawConnection(int port, const std::string& source = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    // False once the connection is gone.
    bool Send(const std::string& bytes);
    // What the server sent until it closed the connection or timeout passed;
    // closed() tells which.
    std::string ReadToClose(std::chrono::seconds timeout);
    // What arrives within timeout, reading stopping once text holds until.
    std::string ReadUntil(const std::string& until, std::chrono::seconds timeout);
    bool closed() const { return m_closed; }
    // Ends the connection with a reset rather than a close.
    void Reset();

private:
    int m_socket = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_pending;
};

// The status of each response in text, in order ("HTTP/1.1 200 OK..." heads
// at the start of text or after a body); bodies are skipped by their
// Content-Length or chunked framing.
std::vector<int> ResponseStatuses(const std::string& text);
// The body of a chunked response, the framing taken off; nullopt when the
// framing is broken or unfinished.
std::optional<std::string> Dechunked(const std::string& body);

// A client that reads a response at its own pace over a socket with a tiny
// receive buffer, so that the server soon waits on it.
class SlowClient {
public:
    SlowClient(int port, const std::string& path, const std::string& headers = {});
    ~SlowClient();
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    // Reads until the body holds at least n bytes (as sent: chunked framing
    // stays in); false when the connection ends first or timeout passes.
    bool ReadBody(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30));
    // Reads until the server closes the connection (at most timeout).
    void ReadToEnd(std::chrono::seconds timeout = std::chrono::seconds(60));
    void Close();
    const std::string& head() const { return m_head; }
    const std::string& body() const { return m_body; }
    bool closedByServer() const { return m_closed; }

private:
    bool ReadMore(std::chrono::steady_clock::time_point deadline);

    int m_socket = -1;
    std::string m_head, m_body, m_all;
    bool m_closed = false;
};

std::vector<uint8_t> Bytes(const std::string& s);
std::string ReadText(const fs::path& path);

}  // namespace kvo::e2e
