// "kvohost serve" against clients that are slow, idle, odd or hostile, on
// loopback: heads sent a line at a time, more connections than a client may
// hold, bodies that never come, HTTP/1.0, other Host names, readers that
// pause, pipelined requests, bursts of connections, and requests of forms a
// renderer or proxy sends now and then. Many clients are many loopback
// addresses (127.0.x.y), each a client address of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <thread>

#include "support/Host.h"
#include "support/MpegBuilder.h"

namespace kvo::e2e {
namespace {

using namespace std::chrono_literals;
using test::ReadFileBytes;

// The members are initialised in the order they are declared, and later ones use earlier ones:
// media needs host, and tone needs both. Keep that order when adding members. mp3 and lpcm are
// request paths of the same file in two forms.
class Hostile : public ::testing::Test {
protected:
    HostEnvironment host;
    const fs::path media = host.dir() / "media";
    const fs::path tone = host.WriteTone("tone.mp3", Tone(2000), {}, media);
    const std::string mp3 = ServedFolder::MediaPath("tone.mp3", "mp3");
    const std::string lpcm = ServedFolder::MediaPath("tone.mp3", "lpcm");

    // Lets the command line tool write the same file in the same profile, so that what the server
    // sends can be compared byte for byte. The exit code is checked with EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::string Reference(const fs::path& file, const std::string& profile) {
        const fs::path out = host.dir() / "reference";
        const ProcessResult r = host.Kvohost({"stream", file.string(), "--profile", profile, "-o", out.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> bytes = ReadFileBytes(out);
        return std::string(bytes.begin(), bytes.end());
    }
};

std::string Get(const std::string& path, const std::string& more = "Connection: close\r\n") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

// Gives all that follows the first blank line, so with pipelined requests the later answers are
// part of it. Empty if the head never ended.
std::string BodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The \r\n of the last header line is cut off with the blank line, so that line ends where the
// string ends. Without a blank line the whole response is returned.
std::string HeadOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n")); }

// Status of the first answer in the text; 0 means there was none, which no expected status equals.
int StatusOf(const std::string& response) {
    const std::vector<int> statuses = ResponseStatuses(response);
    return statuses.empty() ? 0 : statuses.front();
}

TEST_F(Hostile, TwoHundredSlowHeadsLeaveOtherRequestsAnsweredAndAreCutOffWhole) {
    ServedFolder server(host, media);
    constexpr int kSlow = 200;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port(), "127.0.1." + std::to_string(1 + i / 10)));
        ASSERT_TRUE(slow.back()->connected()) << i;
        // The blank line that would end the head is left out, here and in the lines sent later.
        ASSERT_TRUE(slow.back()->Send("GET /index.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    // A header line from each, again and again, well within any per-read
    // time-out: only a deadline for the whole head ends them.
    std::atomic<bool> trickling{true};
    // The thread walks the vector without a lock, so nothing may be added to it or removed from it
    // until the join.
    std::thread trickle([&] {
        while (trickling) {
            for (auto& c : slow) c->Send("X-Slow: 1\r\n");
            std::this_thread::sleep_for(300ms);
        }
    });

    auto client = server.Client(5s);
    // The index, the status and both forms of the file are asked for while the slow heads are
    // still being fed.
    for (const std::string& path : {std::string("/index.json"), std::string("/status.json"), lpcm, mp3}) {
        SCOPED_TRACE(path);
        auto r = client->Get(path);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
    }
    int cutOff = 0;
    for (auto& c : slow) {
        const std::string answer = c->ReadToClose(60s);
        // ReadToClose also returns when its time is up, so closed() is what tells a connection the
        // server ended from one that was merely quiet for 60 seconds.
        cutOff += c->closed() ? 1 : 0;
        // "files" is a key of the index these heads ask for; finding it would mean that a request
        // was answered before its blank line.
        EXPECT_EQ(answer.find("\"files\""), std::string::npos) << "a head never ended was answered";
    }
    // Cleared only after the last read: were the lines to stop earlier, the remaining connections
    // would fall idle and a plain idle time-out could end them instead of the deadline for the
    // head.
    trickling = false;
    trickle.join();
    EXPECT_EQ(cutOff, kSlow);
    auto after = client->Get("/index.json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
}

TEST_F(Hostile, ConnectionsBeyondTheLimitOfOneAddressAreRefusedAtOnce) {
    // One stream, so at most 9 connections from one address.
    ServedFolder server(host, media, {"--max-streams", "1"});
    constexpr int kLimit = 9;
    // The connections of the limit, each seen to be served (so counted), then kept open.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kLimit; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.port(), "127.0.2.1"));
        // Without a Connection header the connection stays open after its answer and goes on
        // counting. Reading up to the end of the JSON takes the answer off the socket, so that the
        // later read from held[0] starts with a new one.
        ASSERT_TRUE(held.back()->Send(Get("/status.json", "")));
        ASSERT_EQ(StatusOf(held.back()->ReadUntil("}\n", 10s)), 200) << i;
    }
    RawConnection extra(server.port(), "127.0.2.1");
    // The result is not checked, as the server may have closed the connection before the request
    // is written.
    extra.Send(Get("/index.json"));
    // No status line comes, just the end of the connection; closed() below rules out that the read
    // ran out of time.
    EXPECT_EQ(extra.ReadToClose(20s), "");
    EXPECT_TRUE(extra.closed());

    RawConnection other(server.port(), "127.0.2.2");
    ASSERT_TRUE(other.Send(Get("/index.json")));
    EXPECT_EQ(StatusOf(other.ReadToClose(20s)), 200) << "another address is not held back";
    // This request carries "Connection: close", so it uses up the first held connection and the
    // read ends with its answer.
    ASSERT_TRUE(held[0]->Send(Get("/status.json")));
    EXPECT_EQ(StatusOf(held[0]->ReadToClose(20s)), 200) << "the held connections still work";
    // Closing on this side does not lower the server's count at once, so a new connection is tried
    // up to 100 times, 100 ms apart. The first 200 ends the test as passed; running out of tries
    // is the failure.
    held.clear();
    for (int tries = 0; tries < 100; ++tries) {
        RawConnection again(server.port(), "127.0.2.1");
        again.Send(Get("/index.json"));
        if (StatusOf(again.ReadToClose(20s)) == 200) return;
        std::this_thread::sleep_for(100ms);  // the server is still closing the others
    }
    ADD_FAILURE() << "the address was never served again after its connections closed";
}

TEST_F(Hostile, ABodyThatNeverComesIsNotWaitedFor) {
    ServedFolder server(host, media, {"--max-streams", "1"});
    std::vector<std::unique_ptr<RawConnection>> posts;
    for (int i = 0; i < 20; ++i) {
        posts.push_back(std::make_unique<RawConnection>(server.port(), "127.0.5." + std::to_string(1 + i)));
        ASSERT_TRUE(posts.back()->Send("POST " + (i % 2 ? mp3 : std::string("/index.json")) +
                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n"));
    }
    for (auto& p : posts) {
        const std::string answer = p->ReadUntil("\r\n\r\n", 5s);
        EXPECT_EQ(StatusOf(answer), 405) << answer;
        EXPECT_NE(HeadOf(answer).find("\r\nAllow: GET, HEAD"), std::string::npos) << answer;
    }
    auto r = server.Client(5s)->Get(lpcm);
    ASSERT_TRUE(r) << server.process().err();
    EXPECT_EQ(r->status, 200);
}

TEST_F(Hostile, HeadsBeyondTheirBoundsAreRefusedEarly) {
    ServedFolder server(host, media);
    std::string many = "GET /index.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Together with Host and Connection this makes 152 header fields, above the 100 that a request
    // may have.
    for (int i = 0; i < 150; ++i) many += "X-Field-" + std::to_string(i) + ": v\r\n";
    RawConnection fields(server.port());
    ASSERT_TRUE(fields.Send(many + "\r\n"));
    EXPECT_EQ(StatusOf(fields.ReadToClose(20s)), 431);

    // A head that never ends is refused once it outgrows what a connection
    // may hold, long before a million lines are sent.
    RawConnection endless(server.port());
    ASSERT_TRUE(endless.Send("GET /index.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "X-Line: 1\r\n";
    // Counts batches, not lines. A batch is 1000 lines of 11 bytes, so a full run would be about
    // 11 MB. Send may succeed a few more times after the server has given up, because the kernel's
    // buffers still take data; the bound therefore leaves room.
    int sent = 0;
    while (sent < 1000 && endless.Send(batch)) ++sent;
    EXPECT_LT(sent, 1000) << "a million header lines were taken in";
    auto r = server.Client(5s)->Get("/index.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// LPCM of a known length goes with its Content-Length, unframed, whether
// the client ends the connection after the answer or keeps it.
TEST_F(Hostile, LpcmOfAKnownLengthGoesWithItsLengthWhateverTheConnection) {
    ServedFolder server(host, media);
    // Gives the expected bytes and, by its size, the expected Content-Length.
    const std::string pcm = Reference(tone, "LPCM");
    // Four ways to the same answer: HTTP/1.0, which closes by itself and may leave Host out; an
    // explicit close; a list in which close stands beside Keep-Alive; and a kept connection whose
    // second request asks for the close.
    const std::string cases[] = {
        "GET " + lpcm + " HTTP/1.0\r\n\r\n",
        Get(lpcm),
        Get(lpcm, "Connection: Keep-Alive, close\r\n"),
        // Keeping the connection; the second request ends it after the first answer.
        Get(lpcm, "") + Get("/status.json"),
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.Send(request));
        const std::string answer = connection.ReadToClose(60s);
        EXPECT_TRUE(connection.closed());
        EXPECT_EQ(StatusOf(answer), 200);
        const std::string head = HeadOf(answer);
        const std::string length = "Content-Length: " + std::to_string(pcm.size());
        const size_t at = head.find(length);
        ASSERT_NE(at, std::string::npos) << head;
        // The number must end here, by the end of the head or a \r; otherwise an expected 3528
        // would also be found at the start of 35280.
        EXPECT_TRUE(at + length.size() == head.size() || head[at + length.size()] == '\r') << head;
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        // Cut to the expected size because in the last case the status answer follows the audio.
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole stream.
        EXPECT_TRUE(BodyOf(answer).substr(0, pcm.size()) == pcm);
    }
    EXPECT_TRUE(server.WaitIdle());
}

TEST_F(Hostile, OnlyRequestsNamingThisServerAreAnsweredAndOddFormsGetTheirProperAnswer) {
    ServedFolder server(host, media);
    const std::string port = std::to_string(server.port());
    // The array starts as zeros and gethostname is given one byte less than its size, so the name
    // stays terminated even when it is cut short.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string file = [&] {
        const std::vector<uint8_t> b = ReadFileBytes(tone);
        return std::string(b.begin(), b.end());
    }();
    const struct {
        std::string line;     // the request line
        std::string headers;  // the header lines after it
        int status;
    } cases[] = {
        // A page whose name was made to resolve to this machine sends its own name.
        {"GET / HTTP/1.1", "Host: rebound.example\r\n", 421},
        {"GET /index.json HTTP/1.1", "Host: rebound.example:" + port + "\r\n", 421},
        {"GET " + lpcm + " HTTP/1.1", "Host: rebound.example\r\n", 421},
        {"GET /index.json HTTP/1.1", "Host: 127.0.0.2:" + port + "\r\n", 421},
        {"GET /index.json HTTP/1.1", "Host: [::1]:" + port + "\r\n", 421},
        {"GET /index.json HTTP/1.1", "Host: 127.0.0.1:" + port + "\r\n", 200},
        {"GET /index.json HTTP/1.1", "Host: 127.0.0.1\r\n", 200},
        {"GET /index.json HTTP/1.1", "Host: localhost:" + port + "\r\n", 200},
        {"GET /index.json HTTP/1.1", "Host: LocalHost.\r\n", 200},
        {"GET /index.json HTTP/1.1", "Host: " + std::string(name) + ":" + port + "\r\n", 200},
        {"GET /index.json HTTP/1.1", "Host: \r\n", 400},
        {"GET /index.json HTTP/1.1", "Host: a/b\r\n", 400},
        {"GET /index.json HTTP/1.1", "Host: 127.0.0.1\r\nHost: rebound.example\r\n", 400},
        {"GET /index.json HTTP/1.1", "", 400},
        {"GET /index.json HTTP/1.0", "", 200},
        // The absolute form, as proxies send it; its host stands for Host.
        {"GET http://127.0.0.1:" + port + "/index.json HTTP/1.1", "Host: 127.0.0.1\r\n", 200},
        {"GET HTTP://localhost:" + port + "/index.json?x=1 HTTP/1.1", "Host: localhost\r\n", 200},
        {"GET http://rebound.example/index.json HTTP/1.1", "Host: 127.0.0.1\r\n", 421},
        {"GET " + mp3 + " HTTP/1.1", "Host: 127.0.0.1\r\nRange: items=0-9\r\n", 200},
        {"PUT " + mp3 + " HTTP/1.1", "Host: 127.0.0.1\r\nContent-Length: 0\r\n", 405},
        {"DELETE " + mp3 + " HTTP/1.1", "Host: 127.0.0.1\r\n", 405},
        {"OPTIONS " + lpcm + " HTTP/1.1", "Host: 127.0.0.1\r\n", 405},
        {"POST /index.json HTTP/1.1", "Host: 127.0.0.1\r\nContent-Length: 0\r\n", 405},
        {"POST " + mp3 + " HTTP/1.1", "Host: 127.0.0.1\r\nContent-Length: 1000000\r\n", 413},
        {"GET /index.json HTTP/1.1", "Host: 127.0.0.1\r\nContent-Length: 70000\r\n", 413},
        {"GET /index.json HTTP/1.1", "Host: 127.0.0.1\r\nContent-Length: 5\r\n", 200},
        {"DELETE /nowhere HTTP/1.1", "Host: 127.0.0.1\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " | " + c.headers);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.Send(c.line + "\r\n" + c.headers + "Connection: close\r\n\r\n"));
        const std::string answer = connection.ReadToClose(20s);
        ASSERT_EQ(StatusOf(answer), c.status) << HeadOf(answer);
        const std::string body = BodyOf(answer);
        // A refusal for a foreign name must not give away what the folder holds.
        if (c.status == 421) {
            EXPECT_EQ(body.find("tone.mp3"), std::string::npos);
        }
        if (c.status == 405) {
            // A 405 has to say which methods are allowed, whichever method was refused and whether
            // it aimed at the index or a file.
            EXPECT_NE(HeadOf(answer).find("\r\nAllow: GET, HEAD"), std::string::npos);
        }
        if (c.status == 200 && c.line.find("/index.json") != std::string::npos) {
            EXPECT_NE(body.find("\"name\":\"tone.mp3\""), std::string::npos);
        }
        // Reached by the row with "Range: items=0-9": a range in an unknown unit is ignored, so
        // the answer is the complete file with 200 instead of 206 or 416.
        if (c.status == 200 && c.line.find(mp3) != std::string::npos) {
            EXPECT_TRUE(body == file) << "the whole file";
        }
    }
}

TEST_F(Hostile, APausedReaderKeepsItsStreamAndItsSlotUntilTheStallTimeout) {
    // The stream has to be larger than what the socket buffers on both sides take in; otherwise
    // the server would finish it during the pause and free the slot.
    const fs::path longTone = host.WriteTone("long.mp3", Tone(60000), {}, media);
    const std::string longLpcm = ServedFolder::MediaPath("long.mp3", "lpcm");
    {
        ServedFolder defaults(host, media);
        EXPECT_GE(defaults.Status("stallTimeoutSeconds"), 600) << "a renderer paused by its user for ten minutes";
    }
    const std::string pcm = Reference(longTone, "LPCM");
    // Six seconds is the longest pause allowed here: the first reader rests for two and goes on,
    // the second never reads again. One stream makes a taken slot visible as a 503.
    ServedFolder server(host, media, {"--write-timeout", "6", "--max-streams", "1"});
    {
        SlowClient paused(server.port(), longLpcm);
        // Having read 1000 bytes shows that the stream has begun before the pause starts.
        ASSERT_TRUE(paused.ReadBody(1000));
        std::this_thread::sleep_for(2s);
        auto other = server.Client(10s)->Get(mp3);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 503) << "the paused stream keeps its slot";
        paused.ReadToEnd(120s);
        EXPECT_TRUE(paused.closedByServer());
        EXPECT_EQ(paused.body().size(), pcm.size());
        // The complete body, equal to the reference, shows that the pause neither lost nor
        // repeated a byte.
        EXPECT_TRUE(paused.body() == pcm) << "resumed where it paused";
    }
    // The server must be done with the stream before its counter is read; a paused stream that was
    // read to its end does not count as aborted.
    ASSERT_TRUE(server.WaitIdle());
    EXPECT_EQ(server.Status("aborted"), 0);
    {
        SlowClient gone(server.port(), longLpcm);
        ASSERT_TRUE(gone.ReadBody(1000));
        // The client object is still alive and its connection open, so it is the server's own
        // time-out that ends the stream and raises the counter to 1.
        ASSERT_TRUE(server.WaitIdle(60s)) << "a reader paused beyond the time-out is dropped";
        EXPECT_EQ(server.Status("aborted"), 1);
    }
    EXPECT_TRUE(server.process().WaitForError("client stalled", 10s)) << server.process().err();
    EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
}

TEST_F(Hostile, AResetConnectionFreesItsTranscoderAtOnceThoughPausesMayBeLong) {
    host.WriteTone("long.mp3", Tone(60000), {}, media);
    // Started with the default time-out, which the test above finds to be at least 600 seconds.
    // Being idle within 30 can therefore only come from noticing the reset.
    ServedFolder server(host, media);
    for (const char* token : {"lpcm", "mp3"}) {
        SCOPED_TRACE(token);
        RawConnection client(server.port());
        ASSERT_TRUE(client.Send(Get(ServedFolder::MediaPath("long.mp3", token), "")));
        // Waiting for the head makes sure the stream is under way; without it the count below
        // could be read too early.
        ASSERT_FALSE(client.ReadUntil("\r\n\r\n", 10s).empty());
        EXPECT_EQ(server.Status("openTranscoders"), 1);
        client.Reset();
        EXPECT_TRUE(server.WaitIdle(30s)) << "far sooner than the ten minutes a pause may last";
    }
}

TEST_F(Hostile, PipelinedRequestsAreAnsweredInOrder) {
    ServedFolder server(host, media);
    const std::string pcm = Reference(tone, "LPCM");
    RawConnection connection(server.port());
    // The three requests go out in one write before anything is read. The first two keep the
    // connection and the last one closes it, which ends the read below.
    ASSERT_TRUE(connection.Send(Get("/index.json", "") + Get(lpcm, "") + Get("/status.json")));
    const std::string answer = connection.ReadToClose(60s);
    EXPECT_TRUE(connection.closed());
    EXPECT_EQ(ResponseStatuses(answer), (std::vector<int>{200, 200, 200}));
    // Each text occurs in one kind of answer: a key of the index, the media type in the head of
    // the stream, and a key of the status. Their positions in the received bytes give the order of
    // the answers.
    const size_t files = answer.find("\"files\"");
    const size_t stream = answer.find("Content-Type: audio/L16");
    const size_t status = answer.find("\"activeStreams\"");
    ASSERT_NE(files, std::string::npos);
    ASSERT_NE(stream, std::string::npos);
    ASSERT_NE(status, std::string::npos);
    EXPECT_LT(files, stream);
    EXPECT_LT(stream, status);
    EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
}

// Stopped, the server accepts nothing: what the kernel completes meanwhile
// is what its listen backlog holds.
TEST_F(Hostile, ABurstOfConnectionsFitsTheListenBacklog) {
    ServedFolder server(host, media);
    constexpr int kBurst = 100;
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    // Wakes the server on each way out of the test, also when an ASSERT returns early; a process
    // left stopped could not react to a request to end. A second SIGCONT to a running process
    // changes nothing.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server.pid()};
    std::vector<int> sockets;
    for (int i = 0; i < kBurst; ++i) {
        // Non-blocking, so that connect returns at once and all hundred handshakes are pending
        // together rather than one after the other.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        sockets.push_back(s);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, ("127.0.4." + std::to_string(1 + i / 5)).c_str(), &from.sin_addr);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(server.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is not looked at: a non-blocking connect normally reports that it is in
        // progress, and the outcome is read from the socket below.
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int established = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Marks sockets whose outcome is known, good or bad, so that each is counted at most once. A
    // failed one is never counted, and the loop then runs until its deadline.
    std::vector<bool> done(kBurst, false);
    while (established < kBurst && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < kBurst; ++i) {
            if (done[static_cast<size_t>(i)]) continue;
            pollfd p{sockets[static_cast<size_t>(i)], POLLOUT, 0};
            if (poll(&p, 1, 0) != 1) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // A socket becomes writable, or reports an error, when its handshake succeeds and also
            // when it fails; SO_ERROR tells the two apart, with 0 for success.
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            done[static_cast<size_t>(i)] = true;
            if (error == 0) established++;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(established, kBurst);
    // The guard acts only at the end of the test, but the request below needs a running server
    // now.
    kill(server.pid(), SIGCONT);
    for (int s : sockets) close(s);
    auto r = server.Client(10s)->Get("/index.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(server.process().Stop(), 0) << server.process().err();
}

TEST_F(Hostile, ATimeSeekBeyondTheEndIsRefusedForLargeFilesToo) {
    // 10.5 MiB of 320 kbit/s frames: beyond the size whose duration is
    // known in advance.
    test::FrameSpec frame;
    frame.bitrateKbps = 320;
    // The division by the frame size drops the fraction, so the file consists of whole frames and
    // is at most 10.5 MiB. At 320 kbit/s that plays for about 275 seconds.
    const size_t count = static_cast<size_t>(10.5 * 1024 * 1024) / test::FrameBytes(frame);
    const test::Bytes big = test::MpegFileBuilder().Frames(frame, count).Build();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server starts.
    std::ofstream(media / "big.mp3", std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    const double seconds = static_cast<double>(count) * test::FrameSeconds(frame);
    ServedFolder server(host, media);
    auto client = server.Client(60s);
    for (const char* token : {"mp3", "lpcm"}) {
        // The same late time goes to the big file and to the short tone in the same form, so both
        // sizes must refuse alike. The token is made a string because comparing two char pointers
        // would compare addresses.
        for (const std::string& path : {ServedFolder::MediaPath("big.mp3", token), std::string(token) == "mp3" ? mp3 : lpcm}) {
            SCOPED_TRACE(path);
            // 60 seconds past the end: for a length of 275 seconds this asks for "npt=335-".
            auto late = client->Get(path, {{"TimeSeekRange.dlna.org", "npt=" + std::to_string(static_cast<int>(seconds) + 60) + "-"}});
            ASSERT_TRUE(late);
            EXPECT_EQ(late->status, 416);
        }
        // A time inside the file is answered with the rest of it.
        std::string body;
        auto inside = client->Get(ServedFolder::MediaPath("big.mp3", token),
                                  {{"TimeSeekRange.dlna.org", "npt=" + std::to_string(static_cast<int>(seconds) - 2) + "-"}},
                                  [&](const char* d, size_t n) {
                                      // The receiver is called once per piece of the body;
                                      // returning false would cancel the transfer.
                                      body.append(d, n);
                                      return true;
                                  });
        ASSERT_TRUE(inside);
        EXPECT_EQ(inside->status, 200);
        EXPECT_FALSE(body.empty());
    }
    EXPECT_TRUE(server.WaitIdle());
}

}  // namespace
}  // namespace kvo::e2e
