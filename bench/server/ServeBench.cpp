// "kvohost serve" under many LPCM clients at once: 32 clients each stream the
// same 300 s, 128 kbit/s, 44.1 kHz stereo file as LPCM over loopback, all
// started together; the figure is the aggregate realtime factor (32 × the
// file's duration over the wall time until the last stream ended), beside 32
// ffmpeg processes decoding the same file to the same PCM at once. Beside
// 200 slow clients (each sending a request head a line at a time, from 20
// addresses of its own), the time well-behaved requests take to be answered.
// Each
// round runs both, one after the other; the medians of the rounds are
// printed. KVO_BENCH_BIN_DIR names another build's programs and modules to
// measure in place of this one's; KVO_BENCH_COMPARE_BIN_DIR one to measure
// beside it in every round (another version of the server, the same
// clients), with the median of the rounds' own ratios.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

// Each benchmark encodes one MP3 in a Fixture, starts a Server on its folder and drives it over
// loopback sockets. The Server constructor registers the modules, launches kvohost and returns
// once it has read the port and stream path from the output, so clients can connect at once.
// Spawned programs get this process's environment, which is how they learn the registry's place.
// Figures collect in the global vectors, and main prints their medians after the benchmarks have
// run, leaving out those with no data.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kvo::test;

// Also given to the server as --max-streams, so its stream limit matches the load.
constexpr int kClients = 32;
// Sets both the length of the encoded tone and the audio time in the realtime factors, so the two
// agree.
constexpr int kDurationMs = 300000;

// Falls back to 5 when the variable is unset, zero, negative or not a number, since atoi gives 0
// for text such as "abc".
int Rounds() {
    const char* rounds = getenv("KVO_BENCH_ROUNDS");
    return rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 5;
}

// An empty variable counts as unset.
fs::path BinDir() {
    if (const char* dir = getenv("KVO_BENCH_BIN_DIR"); dir && *dir) return dir;
    return KVO_BIN_DIR;
}

// The steady clock does not jump when the system time is set, but only differences between two
// calls mean anything.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Takes a copy, so sorting leaves the caller's rounds in order. For 3, 1, 2, 10 the middle values
// are 2 and 3 and the result is 2.5; an empty list gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// argv run with its standard streams on the given files (or /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call; the cast is needed
    // because argv takes non-const pointers.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // Returns an error number on failure, not -1. A name without a slash, such as ffmpeg, is
    // searched for in PATH.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and gives its exit code, or 128 plus the signal number if a signal
// killed it: SIGTERM, 15, gives 143.
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives an empty string when the file cannot be opened, so the Server constructor can poll output
// that is not there yet.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One kvohost serve of a folder, with its modules registered in a registry
// of its own.
class Server {
public:
    Server(const fs::path& dir, const fs::path& media, const fs::path& bin) {
        const fs::path registry = dir / "registry";
        // The variable belongs to the whole process, so each Server sets it just before starting
        // its own children. They copy the environment when started, and a later Server's change
        // does not reach them.
        setenv("KVO_REGISTRY", registry.c_str(), 1);
        std::vector<std::string> reg = {(bin / "kvoregsvr").string(), "--registry", registry.string()};
        for (const char* m : {"KvoMp3Transcoder.so", "KvoHostObjects.so", "KvoFileSource.ax", "DlnaSrc.ax"})
            reg.push_back((bin / m).string());
        // Registration has to finish before kvohost starts, so that the host finds its modules.
        if (Wait(Spawn(reg)) != 0) throw std::runtime_error("kvoregsvr failed");
        const fs::path out = dir / "serve.out";
        // Port 0 leaves the choice of a free port to the system, so two servers can run side by
        // side; the real port is read from the output below.
        m_pid = Spawn({(bin / "kvohost").string(), "serve", media.string(), "--port", "0", "--max-streams",
                       std::to_string(kClients), "--quiet"},
                      out.string(), (dir / "serve.err").string());
        const std::regex url(R"(http://127\.0\.0\.1:(\d+)/)");
        // Up to 600 looks, 50 ms apart, give the server about 30 seconds to print its address. The
        // loop ends as soon as m_port is no longer 0.
        for (int i = 0; i < 600 && m_port == 0; ++i) {
            std::smatch m;
            const std::string text = ReadAll(out);
            if (std::regex_search(text, m, url)) m_port = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_port == 0) throw std::runtime_error("kvohost serve did not start: " + ReadAll(dir / "serve.err"));
        // The capture is the path alone, which Fetch puts into its request line.
        const std::regex lpcm(R"((/media/[0-9a-f]{16}/lpcm))");
        std::smatch m;
        const std::string text = ReadAll(out);
        if (!std::regex_search(text, m, lpcm)) throw std::runtime_error("no LPCM stream listed");
        m_path = m[1];
    }
    // Waiting after the signal reaps the child, so the process is gone when the destructor
    // returns.
    ~Server() {
        kill(m_pid, SIGTERM);
        Wait(m_pid);
    }
    int port() const { return m_port; }
    const std::string& path() const { return m_path; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_path;
};

// The body bytes of one GET of path, chunked framing taken off; 0 on failure.
uint64_t Fetch(int port, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0) close(s);
        return 0;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error; without it SIGPIPE would
    // end the whole benchmark.
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(256 * 1024);
    std::string head;
    bool inHead = true, chunked = false, done = false;
    uint64_t body = 0, chunkLeft = 0;
    std::string sizeLine;
    // Size collects the hex length line, Data counts body bytes, and DataEnd skips the line break
    // after a chunk. The state, sizeLine and chunkLeft live outside the receive loop, so a chunk
    // may be split between reads at any byte.
    enum { Size, Data, DataEnd } state = Size;
    while (!done) {
        const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        size_t i = 0;
        if (inHead) {
            head.append(buffer.data(), static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
            inHead = false;
            const size_t already = head.size() - end - 4;
            // Finds where the body starts in the current buffer. If a 180-byte head arrives in
            // reads of 100 and 120 bytes, head holds 220, already is 40, and i becomes 80.
            i = static_cast<size_t>(n) - already;
        }
        if (!chunked) {
            body += static_cast<uint64_t>(n) - i;
            continue;
        }
        while (i < static_cast<size_t>(n) && !done) {
            if (state == Size) {
                const char c = buffer[i++];
                if (c != '\n') {
                    sizeLine += c;
                    continue;
                }
                // strtoull stops at the carriage return, so "1000" followed by it gives 4096.
                chunkLeft = std::strtoull(sizeLine.c_str(), nullptr, 16);
                sizeLine.clear();
                // A chunk of length 0 marks the end of the body, so the loop ends without waiting
                // for the server to close the connection.
                if (chunkLeft == 0) done = true;
                state = Data;
            } else if (state == Data) {
                // Takes no more than this read holds: with 4096 bytes left in the chunk and 1000
                // in the buffer, it counts 1000 and leaves 3096 for the next read.
                const uint64_t take = std::min<uint64_t>(chunkLeft, static_cast<size_t>(n) - i);
                body += take;
                chunkLeft -= take;
                i += take;
                if (chunkLeft == 0) state = DataEnd;
            } else {
                if (buffer[i++] == '\n') state = Size;
            }
        }
    }
    close(s);
    // The comparison with || binds tighter than the conditional, so either protocol version with
    // status 200 returns the count, and another status gives 0.
    return head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0 ? body : 0;
}

// The members are initialized in the order declared, and each path is built from the one before,
// so the order matters. The served folder is a subdirectory, which keeps the registry and the
// server's output files out of the library.
struct Fixture {
    TempDir dir;
    fs::path media = dir.path() / "media";
    fs::path file = media / "program.mp3";
    Fixture() {
        fs::create_directories(media);
        ToneSpec tone;
        tone.durationMs = kDurationMs;
        tone.frequencyHz = 200;
        tone.sweepToHz = 8000;
        tone.amplitude = 0.4;
        tone.noise = 0.05;
        Mp3Encoding cbr;
        // 128 kbit/s is 16,000 bytes a second, so 300 seconds come to about 4.8 MB.
        cbr.bitrateKbps = 128;
        const Bytes mp3 = EncodeMp3(tone, cbr);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a server scans it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(mp3.data()), static_cast<std::streamsize>(mp3.size()));
    }
};

// One entry is added per finished round. g_compared and g_ratio stay empty unless a second build
// is being compared.
std::vector<double> g_server, g_compared, g_ratio, g_ffmpeg;

// The 32 clients at once against server: the aggregate realtime factor, 0
// when a stream failed.
double ThirtyTwoClients(const Server& server, uint64_t& bytesEach) {
    // Atomic because all the client threads add to these counters at once.
    std::atomic<int> failed{0};
    std::atomic<uint64_t> bytes{0};
    std::vector<std::thread> clients;
    const double start = Now();
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            const uint64_t n = Fetch(server.port(), server.path());
            if (n == 0) failed++;
            bytes += n;
        });
    // All threads must be joined before the clock is read: the wall time runs until the slowest
    // stream ends, and the counters are final only then.
    for (std::thread& t : clients) t.join();
    const double wall = Now() - start;
    // This is the average of the 32 streams, the sum divided by the number of clients.
    bytesEach = bytes / kClients;
    // 32 clients of 300 seconds make 9,600 seconds of audio; done in 12 seconds of wall time, that
    // is a factor of 800. A single failed stream makes the result 0.
    return failed ? 0 : kClients * (kDurationMs / 1000.0) / wall;
}

void BM_ThirtyTwoLpcmClients(benchmark::State& state) {
    Fixture f;
    Server server(f.dir.path(), f.media, BinDir());
    std::unique_ptr<Server> compared;
    TempDir otherDir;
    if (const char* other = getenv("KVO_BENCH_COMPARE_BIN_DIR"); other && *other)
        compared = std::make_unique<Server>(otherDir.path(), f.media, other);
    const double audioSeconds = kDurationMs / 1000.0;
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            uint64_t bytes = 0, comparedBytes = 0;
            // Each goes first every other round, so that neither always
            // meets the machine as the other left it.
            double factor = 0, comparedFactor = 0;
            // In odd rounds the compared server runs before this one, in even rounds after it.
            if (compared && round % 2) comparedFactor = ThirtyTwoClients(*compared, comparedBytes);
            factor = ThirtyTwoClients(server, bytes);
            if (compared && round % 2 == 0) comparedFactor = ThirtyTwoClients(*compared, comparedBytes);
            // Differing byte counts mean the two servers did not do the same work, so their ratio
            // would say nothing.
            if (factor == 0 || (compared && (comparedFactor == 0 || comparedBytes != bytes))) {
                state.SkipWithError("a stream failed");
                return;
            }
            g_server.push_back(factor);
            if (compared) {
                g_compared.push_back(comparedFactor);
                // Both factors come from the same round, so a slow spell of the machine weighs on
                // both sides of the ratio.
                g_ratio.push_back(factor / comparedFactor);
            }
            std::atomic<int> failed{0};

            std::vector<pid_t> tools;
            const double start = Now();
            // All the processes are started before the first is waited for, so they decode at the
            // same time.
            for (int c = 0; c < kClients; ++c)
                tools.push_back(Spawn({"ffmpeg", "-nostdin", "-i", f.file.string(), "-f", "s16be", "-ar", "44100", "-ac", "2", "-y",
                                       "/dev/null"}));
            // The order of waiting does not matter, because the time is taken only after the last
            // one has ended.
            for (pid_t p : tools)
                if (Wait(p) != 0) failed++;
            if (failed) {
                state.SkipWithError("ffmpeg failed");
                return;
            }
            g_ffmpeg.push_back(kClients * audioSeconds / (Now() - start));
            std::fprintf(stderr, "round %d: server %.0fx realtime (%llu bytes each), compared %.0fx, ffmpeg %.0fx\n", round + 1,
                         g_server.back(), static_cast<unsigned long long>(bytes), compared ? comparedFactor : 0.0, g_ffmpeg.back());
        }
    }
    state.counters["server_x_realtime"] = Median(g_server);
    state.counters["ffmpeg_x_realtime"] = Median(g_ffmpeg);
    if (compared) state.counters["over_compared"] = Median(g_ratio);
}
// The rounds are looped inside the function, so one iteration is enough. Real time is reported
// because the decoding is done in other processes.
BENCHMARK(BM_ThirtyTwoLpcmClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int Connect(int port, const std::string& source) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

// Seconds until the whole answer to one GET of path on a new connection,
// given up on after timeout (-1).
double AnsweredIn(int port, const std::string& path, double timeout) {
    const double start = Now();
    const int s = Connect(port, "127.0.0.1");
    if (s < 0) return -1;
    // Connection: close makes the end of the connection mark the end of the answer, so no length
    // has to be parsed.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    bool closed = false;
    while (!closed && Now() - start < timeout) {
        pollfd p{s, POLLIN, 0};
        // A wait of at most 50 ms brings the loop back to check the deadline, even when the server
        // sends nothing.
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        closed = n <= 0;
        if (n > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    // An answer counts only if the connection ended in time and the status was 200; another status
    // also gives -1.
    return closed && answer.rfind("HTTP/1.1 200", 0) == 0 ? Now() - start : -1;
}

// Times are in seconds and are turned into milliseconds only when reported.
std::vector<double> g_latency, g_comparedLatency;
int g_unanswered = 0, g_comparedUnanswered = 0;

// 200 slow clients held open against server while 40 requests are made one
// after the other; their times into latencies, the unanswered counted.
void BesideSlowClients(const Server& server, std::vector<double>& latencies, int& unanswered) {
    constexpr int kSlow = 200;
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int s = Connect(server.port(), "127.0.1." + std::to_string(1 + i / 10));
        if (s < 0) continue;
        // The blank line that would end the head is left out, so the request stays incomplete.
        const std::string head = "GET /index.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        send(s, head.data(), head.size(), MSG_NOSIGNAL);
        slow.push_back(s);
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            // Adds one more 11-byte header line to each open head. MSG_DONTWAIT keeps a connection
            // with a full send buffer from holding up the others.
            for (int s : slow) send(s, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    for (int i = 0; i < 40; ++i) {
        // Even requests ask for the index and odd ones for the status, 20 of each, with 3 seconds
        // allowed for each answer.
        const double t = AnsweredIn(server.port(), i % 2 ? "/status.json" : "/index.json", 3.0);
        if (t < 0)
            unanswered++;
        else
            latencies.push_back(t);
    }
    // The thread has to be stopped and joined before the sockets are closed, or it could send on
    // descriptors already closed or used again.
    trickling = false;
    trickle.join();
    for (int s : slow) close(s);
}

void BM_RequestsBesideTwoHundredSlowClients(benchmark::State& state) {
    Fixture f;
    Server server(f.dir.path(), f.media, BinDir());
    std::unique_ptr<Server> compared;
    TempDir otherDir;
    if (const char* other = getenv("KVO_BENCH_COMPARE_BIN_DIR"); other && *other)
        compared = std::make_unique<Server>(otherDir.path(), f.media, other);
    for (auto _ : state) {
        BesideSlowClients(server, g_latency, g_unanswered);
        // The compared server takes its turn after the first one's slow clients have been closed,
        // so the two loads do not overlap.
        if (compared) BesideSlowClients(*compared, g_comparedLatency, g_comparedUnanswered);
    }
    state.counters["median_ms"] = Median(g_latency) * 1000;
    state.counters["unanswered"] = g_unanswered;
}
// A single iteration, because each one adds 40 more requests to the global results, and the report
// counts the unanswered out of 40.
BENCHMARK(BM_RequestsBesideTwoHundredSlowClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double load[3] = {};
    // The first entry is the one-minute average. The array starts zeroed, so 0.0 is printed if the
    // call fails.
    getloadavg(load, 3);
    // Empty when a filter left this benchmark out or its first round failed, and then no line is
    // printed.
    if (!g_server.empty())
        std::printf("32 LPCM clients of one kvohost serve, aggregate: %.0fx realtime (median of %zu rounds); 32 ffmpeg processes: %.0fx\n",
                    Median(g_server), g_server.size(), Median(g_ffmpeg));
    // Checking the unanswered count as well keeps the line when not one request was answered; the
    // maximum is then printed as 0.0, since an empty list has no largest element.
    if (!g_latency.empty() || g_unanswered)
        std::printf("beside 200 slow clients: requests answered in %.1f ms (median), %.1f ms at most; %d of 40 unanswered after 3 s\n",
                    Median(g_latency) * 1000, g_latency.empty() ? 0.0 : *std::max_element(g_latency.begin(), g_latency.end()) * 1000,
                    g_unanswered);
    if (!g_comparedLatency.empty() || g_comparedUnanswered)
        std::printf("the compared server beside them: %.1f ms (median); %d of 40 unanswered after 3 s\n", Median(g_comparedLatency) * 1000,
                    g_comparedUnanswered);
    // The median of the ratios can differ from the ratio of the medians, because each ratio pairs
    // two runs of one round.
    if (!g_ratio.empty())
        std::printf("compared server: %.0fx realtime; this one over it: %.3f (median of the rounds' ratios)\n", Median(g_compared),
                    Median(g_ratio));
    std::printf("load average at the end %.1f\n", load[0]);
    return 0;
}
