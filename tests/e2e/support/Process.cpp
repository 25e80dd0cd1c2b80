/*
 * Starts child programs with posix_spawn and gathers what they write, either in one blocking call
 * or through a thread while the child keeps running. Both ways go through Spawn, which wires the
 * pipes and merges the environment, and Decode, which turns a wait status into one number. In the
 * background case the reader thread appends to the output strings under m_lock and signals
 * m_changed, on which the waiting methods sleep. Stopping reaps the child first and then waits for
 * the reader, so that late output is still seen. The counting functions at the end read /proc
 * instead and work on a process id alone.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace kvo::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the map from this process's environment first and lays env over it, so a key in both
// takes the value from env. The split is at the first '=', so "A=b=c" becomes key A with value
// "b=c"; an entry without '=' is dropped.
std::vector<std::string> MergedEnvironment(const Environment& env) {
    Environment all;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Owns both ends until Take hands one out. Whatever is still held is closed on destruction, also
// when Spawn throws.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps these descriptors out of spawned programs; a stray copy of a write
        // end would hold back the end-of-file the readers wait for. The dup2 copies on 0, 1 and 2
        // do not carry the flag and survive the exec.
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Passes ownership to the caller: the slot becomes -1, which the destructor skips.
    int Take(int i) {
        const int f = fd[i];
        fd[i] = -1;
        return f;
    }
};

// argv[0] is used as a path, without a PATH search, and argv must not be empty. The descriptors
// in, out and err stay open in the parent, whose callers close them.
pid_t Spawn(const std::vector<std::string>& argv, const Environment& env, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The envp pointers lead into these strings, so merged has to live until posix_spawn has
    // returned.
    const std::vector<std::string> merged = MergedEnvironment(env);
    std::vector<char*> envp;
    for (const std::string& e : merged) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The child starts its own process group, so a kill reaches what it spawns.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) elsewhere
    // addresses the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc and not errno goes into the message.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// A normal exit gives its own code, a signal 128 plus its number: SIGTERM (15) gives 143, SIGKILL
// (9) gives 137. Any other status gives -1.
int Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Environment ClientHome(const std::filesystem::path& dir) {
    // Only dir itself is created, and one that exists already is accepted; the subfolders named
    // below are just paths.
    std::filesystem::create_directories(dir);
    return {{"HOME", dir.string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"GST_REGISTRY", (dir / "gst-registry.bin").string()},
            {"GSETTINGS_BACKEND", "memory"}};
}

// Feeds stdin and drains both outputs in one poll loop, because a child blocked on a full output
// pipe would stop reading its input. The loop ends once both outputs have ended, and the exit
// status is collected after that.
ProcessResult RunProgram(const std::vector<std::string>& argv, const Environment& env, std::chrono::seconds timeout,
                  const std::string& input) {
    Pipe in, out, err;
    const pid_t pid = Spawn(argv, env, in.fd[0], out.fd[1], err.fd[1]);
    // The parent drops its copies of the child's ends; with a write end still open here, read
    // would not report the end of the output.
    close(in.Take(0));
    close(out.Take(1));
    close(err.Take(1));
    int inFd = in.Take(1);
    int outFd = out.Take(0);
    int errFd = err.Take(0);
    // Non-blocking, so that input larger than the free space in the pipe is written in parts,
    // written marking the position, instead of stalling the loop.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) {
        // With no input the pipe is closed at once and the child reads end-of-file.
        close(inFd);
        inFd = -1;
    }
    ProcessResult r;
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (outFd >= 0 || errFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            r.timedOut = true;
            // The negative pid reaches the whole group. Output gathered up to here stays in the
            // result.
            kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // Sleeps for the time left but at most a second: with 400 ms left it waits 400, with 5000
        // left 1000.
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (fds[i].fd == outFd ? r.out : r.err).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                int& fd = fds[i].fd == outFd ? outFd : errFd;
                close(fd);
                fd = -1;
            }
        }
    }
    // Takes care of descriptors left open when the loop was left early; the Pipe objects gave them
    // up through Take.
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = Decode(status);
    return r;
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing colon count as a last, empty entry. An empty entry stands for the
    // current folder, so "a::b" tries a/name, ./name and b/name in that order.
    while (start <= dirs.size()) {
        const size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const Environment& env) {
    Pipe out, err;
    // The child's stdin is /dev/null, so a read there gives end-of-file instead of waiting on the
    // terminal.
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_pid = Spawn(argv, env, devnull, out.fd[1], err.fd[1]);
    close(devnull);
    close(out.Take(1));
    close(err.Take(1));
    // Started last, when the members it uses are built and m_pid is set. The thread takes over
    // both read ends and closes them.
    m_reader = std::thread(&BackgroundProcess::Collect, this, out.Take(0), err.Take(0));
}

BackgroundProcess::~BackgroundProcess() {
    Stop();
    // The reader uses members of this object, so it has to end before they are destroyed;
    // destroying a joinable std::thread would also terminate the program.
    if (m_reader.joinable()) m_reader.join();
}

// Runs on the reader thread. Reading happens without the lock, which is held just for the append
// and the notification, so waiting callers are not shut out while the pipes are silent.
void BackgroundProcess::Collect(int outFd, int errFd) {
    char buffer[16384];
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(n), 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard lock(m_lock);
                (fds[i].fd == outFd ? m_out : m_err).append(buffer, static_cast<size_t>(got));
                m_changed.notify_all();
            } else if (got == 0 || errno != EINTR) {
                int& fd = fds[i].fd == outFd ? outFd : errFd;
                close(fd);
                fd = -1;
            }
        }
    }
    std::lock_guard lock(m_lock);
    m_drained = true;
    m_changed.notify_all();
}

void BackgroundProcess::WaitDrained(std::chrono::seconds timeout) {
    std::unique_lock lock(m_lock);
    m_changed.wait_until(lock, Clock::now() + timeout, [&] { return m_drained; });
}

std::optional<std::vector<std::string>> BackgroundProcess::WaitForOutput(const std::regex& pattern, std::chrono::seconds timeout) {
    std::unique_lock lock(m_lock);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::smatch m;
        // Each wake-up searches all output so far, so a match split over two reads is still found.
        // The groups are copied out because m refers into m_out, which may grow once the lock is
        // released; element 0 is the whole match.
        if (std::regex_search(m_out, m, pattern)) {
            std::vector<std::string> groups;
            for (const auto& g : m) groups.push_back(g.str());
            return groups;
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

bool BackgroundProcess::WaitForError(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(m_lock);
    // The result is the condition's last value, so text that arrives right at the deadline still
    // counts.
    return m_changed.wait_until(lock, Clock::now() + timeout, [&] { return m_err.find(text) != std::string::npos; });
}

std::string BackgroundProcess::out() const {
    // Returns a copy made under the lock, since the reader may be appending at the same time.
    std::lock_guard lock(m_lock);
    return m_out;
}

std::string BackgroundProcess::err() const {
    std::lock_guard lock(m_lock);
    return m_err;
}

bool BackgroundProcess::Exited() {
    // A child can be reaped only once, so its code is kept in m_exit and later calls answer from
    // there. WNOHANG makes the first check return at once while the child still runs.
    if (m_exit) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_exit = Decode(status);
    return m_exit.has_value();
}

int BackgroundProcess::Stop(std::chrono::seconds timeout) {
    if (m_pid < 0) return -1;
    if (!Exited()) {
        // The polite signal goes to the process alone, which can then shut down its own children;
        // the SIGKILL below goes to the group.
        kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + timeout;
        while (!Exited() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!Exited()) {
        kill(-m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_exit = Decode(status);
    }
    // What the process wrote last may still be in the pipes; on a busy
    // machine the reader takes it a moment after the exit.
    WaitDrained(timeout);
    // Set on either path by now: by Exited, or by the wait after SIGKILL.
    return *m_exit;
}

ProcessCounts CountsOf(pid_t pid) {
    namespace fs = std::filesystem;
    ProcessCounts c;
    std::error_code ec;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    c.threads = 0;
    // The error_code overloads make a process that has gone count as 0 instead of throwing.
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++c.threads;
    c.fds = 0;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++c.fds;
    return c;
}

}  // namespace kvo::e2e

namespace kvo::e2e {

ProcessCounts SettledCountsOf(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    ProcessCounts last = CountsOf(pid);
    int still = 0;
    while (still < 10 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const ProcessCounts now = CountsOf(pid);
        // Ten equal readings in a row, 50 ms apart, make the half second; a change in either
        // number starts the count again. At the deadline the latest reading is returned, settled
        // or not.
        still = now.threads == last.threads && now.fds == last.fds ? still + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace kvo::e2e
