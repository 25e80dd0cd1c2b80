// Child processes for the end-to-end tests: a command run to its end (or
// killed at its time limit), and a server run in the background whose output
// is collected while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kvo::e2e {

struct ProcessResult {
    int exitCode = -1;  // 128 + signal when killed by one
    std::string out;
    std::string err;
    bool timedOut = false;
};

using Environment = std::map<std::string, std::string>;

// The environment of a client that keeps caches and settings in its home (a
// GLib or GStreamer program, a browser): a home of its own in dir, created,
// so that nothing of it lands in the real home.
Environment ClientHome(const std::filesystem::path& dir);

// Runs argv[0] (a path) with this process's environment plus env; stdin is
// the given text. Killed when it outlives timeout.
ProcessResult RunProgram(const std::vector<std::string>& argv, const Environment& env = {},
                  std::chrono::seconds timeout = std::chrono::seconds(120), const std::string& input = {});

// A program found on PATH, or empty.
std::string FindProgram(const std::string& name);

class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const Environment& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The groups of the first match of pattern in standard output, waiting
    // at most timeout.
    std::optional<std::vector<std::string>> WaitForOutput(const std::regex& pattern, std::chrono::seconds timeout);
    // Waits (bounded) for stderr to hold text.
    bool WaitForError(const std::string& text, std::chrono::seconds timeout);
    std::string out() const;
    std::string err() const;
    // SIGTERM, then SIGKILL after timeout; the exit code (128 + signal when
    // killed), once everything the process wrote has been collected (waiting
    // at most timeout more). Idempotent.
    int Stop(std::chrono::seconds timeout = std::chrono::seconds(20));
    bool Exited();

private:
    void Collect(int outFd, int errFd);
    // Until the reader has seen both pipes end, at most timeout.
    void WaitDrained(std::chrono::seconds timeout);

    pid_t m_pid = -1;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_out, m_err;
    bool m_drained = false;  // both pipes ended
    std::optional<int> m_exit;
};

// Threads and open descriptors of a running process.
struct ProcessCounts {
    int threads = -1;
    int fds = -1;
};
ProcessCounts CountsOf(pid_t pid);
// The counts once they have held still for half a second (connections that
// a client has just closed take a moment to be closed by the server), at
// most timeout.
ProcessCounts SettledCountsOf(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(20));

}  // namespace kvo::e2e
