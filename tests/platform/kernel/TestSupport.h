// Helpers of the kernel and registry tests: temporary directories, UTF-16
// literals from UTF-8, whole-file reads, and child processes that run one
// role of the test executable itself.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <win/comutil.h>

extern char** environ;

namespace kvotest {

inline std::u16string W(std::string_view utf8) { return kvo::FromUtf8(utf8); }
inline std::string N(std::u16string_view utf16) { return kvo::ToUtf8(utf16); }

class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvo-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // Make everything removable again, then remove it.
        nftw(path_.c_str(), [](const char* p, const struct stat* st, int type, FTW*) {
            if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | S_IRWXU);
            return 0;
        }, 16, FTW_PHYS);
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline bool ReadAll(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

inline bool WriteAll(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            old_ = old;
            had_ = true;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// A role a child process of the test executable runs instead of the tests.
// The child is started with KVO_TEST_ROLE set to the role's name; the role
// runs while the executable initialises and its result is the exit status.
constexpr const char* kRoleVariable = "KVO_TEST_ROLE";

struct Role {
    Role(const char* name, int (*run)()) {
        const char* asked = getenv(kRoleVariable);
        if (asked && strcmp(asked, name) == 0) _exit(run());
    }
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline pid_t SpawnRole(const char* role, const Env& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = entry.rfind(std::string(kRoleVariable) + "=", 0) == 0;
        for (const auto& [k, v] : extra) replaced = replaced || entry.rfind(k + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.push_back(std::string(kRoleVariable) + "=" + role);
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// The child's exit status; a child still running after the safety limit is
// killed and reported as -1, so that a fault shows as a failure, not a hang.
inline int WaitExit(pid_t pid, int limitSeconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return -2;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits until the file exists (a child's signal that it reached a point).
inline bool WaitForFile(const std::string& path, int limitSeconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!Exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A name no other test process uses at the same time.
inline std::u16string UniqueName(std::string_view stem) {
    static int counter = 0;
    return W(std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
}

}  // namespace kvotest
