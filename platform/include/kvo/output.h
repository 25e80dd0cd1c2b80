// Where a finished output file goes. Writing a temporary file beside the
// target and renaming it over the target keeps an existing file whole until
// the new one is complete: right for a regular file or a new path only. A
// symbolic link is followed, so that its target is replaced and the link
// stays; a device, FIFO or socket is not ours to replace and is written where
// it is.
#pragma once

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvo {

struct OutputTarget {
    std::string path;     // the file to write: for a symbolic link, the file it names
    bool replace = true;  // false: open path and write it in place
};

// Follows symbolic links, as the kernel does (at most 40), to the file they
// name, which need not exist yet.
inline OutputTarget ResolveOutputTarget(const std::string& path) {
    std::string at = path;
    for (int links = 0; links <= 40; ++links) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) return {at, true};
        if (!S_ISLNK(st.st_mode)) return {at, S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)};
        char target[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) return {at, false};
        const std::string named(target, static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        at = named[0] == '/' || slash == std::string::npos ? named : at.substr(0, slash + 1) + named;
    }
    // A loop of links: writing it in place fails with the kernel's ELOOP.
    return {path, false};
}

// A descriptor to write a file in place: a socket is connected to, anything
// else opened for writing (a FIFO waits for its reader). -1 with errno set.
inline int OpenInPlace(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path longer than a socket address holds is reached through a
        // descriptor of the socket file itself.
        int named = -1;
        std::string target = path;
        if (path.size() >= sizeof address.sun_path) {
            named = open(path.c_str(), O_PATH | O_CLOEXEC);
            if (named < 0) return -1;
            target = "/proc/self/fd/" + std::to_string(named);
        }
        std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const int err = errno;
        if (named >= 0) close(named);
        if (!connected) {
            if (fd >= 0) close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    return open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
}

// The permission bits a replacement takes over from the file it replaces.
inline bool KeepModeOf(const std::string& replaced, int fd) {
    struct stat st;
    return stat(replaced.c_str(), &st) != 0 || fchmod(fd, st.st_mode & 07777) == 0;
}

}  // namespace kvo
