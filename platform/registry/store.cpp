// The registry file.
//
// Text form, UTF-8, one record a line, fields separated by tabs:
//   KVO-REGISTRY <tab> 1 <tab> next key id
//   K <tab> depth <tab> id <tab> name        a key; depth 1 under the root
//   V <tab> name <tab> data                  a value of the last key (the root before any K)
//   END <tab> records <tab> CRC-32 of every byte before this line
// Names and data are UTF-8 with '%', tab, line breaks and other control
// characters written as %XX. Keys follow their parent in depth-first order.
// The trailer makes a cut-off or altered file show as damaged instead of
// reading as a smaller registry that a write would then make permanent.
#include "registry/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <kvo/output.h>
#include <win/comutil.h>

#include "kernel/internal.h"

namespace kvo::registry {

namespace {

constexpr std::string_view kMagic = "KVO-REGISTRY";
constexpr std::string_view kVersion = "1";
constexpr off_t kMaxFileSize = 64 << 20;
constexpr char kHex[] = "0123456789ABCDEF";

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = MakeCrcTable();

uint32_t Crc32(std::string_view s) {
    uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char b : s) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

void Escape(std::u16string_view s, std::string& out) {
    for (const char b : kvo::ToUtf8(s)) {
        const unsigned char c = static_cast<unsigned char>(b);
        if (c < 0x20 || c == 0x7F || c == '%') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(b);
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view s, std::u16string& out) {
    std::string bytes;
    bytes.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c != '%') {
            bytes.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!kvo::kernel::IsWellFormedUtf8(bytes)) return false;
    out = kvo::FromUtf8(bytes);
    return true;
}

bool ParseNumber(std::string_view s, uint64_t& v) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> f;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            f.push_back(line.substr(start));
            return f;
        }
        f.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

void SerializeKey(const Key& key, size_t depth, std::string& out, uint64_t& records) {
    for (const Value& v : key.values) {
        out += "V\t";
        Escape(v.name, out);
        out += '\t';
        Escape(std::u16string_view(v.data).substr(0, v.data.size() - 1), out);
        out += '\n';
        ++records;
    }
    for (const Key& child : key.children) {
        out += "K\t" + std::to_string(depth + 1) + '\t' + std::to_string(child.id) + '\t';
        Escape(child.name, out);
        out += '\n';
        ++records;
        SerializeKey(child, depth + 1, out, records);
    }
}

// --- the file

struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime = {};
    timespec ctime = {};
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Stamp StampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

const Stamp kMissing{};

// The last tree read, for the whole process.
struct Cache {
    std::mutex lock;
    std::string path;
    Stamp stamp;
    bool valid = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<const Tree> tree;
};

Cache& GetCache() {
    static Cache* cache = new Cache;  // used by handles closed during static destruction
    return *cache;
}

// Each thread's copy of what it last read, checked by the same stamp: every
// activation reads the registry, and threads that shared one lock (and one
// reference count) for it waited on each other. The tree is held through a
// count of the thread's own, so that handing it out touches nothing shared.
struct LocalCache {
    std::string path;
    Stamp stamp;
    bool valid = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<const Tree> tree;
    ~LocalCache();
};

thread_local bool t_localGone = false;  // trivially destroyed: readable while t_local is being destroyed
thread_local LocalCache t_local;

LocalCache::~LocalCache() { t_localGone = true; }

// A thread that cannot keep its copy reads through the process's cache.
void KeepLocal(const std::string& path, const Stamp& stamp, DWORD error, const std::shared_ptr<const Tree>& tree) noexcept {
    if (t_localGone) return;
    LocalCache& l = t_local;
    l.valid = false;
    try {
        l.path = path;
        l.stamp = stamp;
        l.error = error;
        if (tree) {
            const auto owner = std::make_shared<std::shared_ptr<const Tree>>(tree);
            l.tree = std::shared_ptr<const Tree>(owner, owner->get());
        } else {
            l.tree.reset();
        }
        l.valid = true;
    } catch (...) {
        l.tree.reset();
    }
}

DWORD ReadError(int err) {
    if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
    return KvoWin32ErrorFromErrno(err);
}

// Reads and parses the file, or the error that stops it; stamp describes what was read.
DWORD Load(const std::string& path, Stamp& stamp, std::shared_ptr<const Tree>& tree) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            stamp = kMissing;
            tree = std::make_shared<const Tree>();
            return ERROR_SUCCESS;
        }
        return ReadError(errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return ReadError(err);
    }
    stamp = StampOf(st);
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    if (st.st_size > kMaxFileSize) {
        close(fd);
        return ERROR_REGISTRY_CORRUPT;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            return ReadError(err);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(done);
    auto parsed = std::make_shared<Tree>();
    if (!Parse(text, *parsed)) return ERROR_REGISTRY_CORRUPT;
    tree = std::move(parsed);
    return ERROR_SUCCESS;
}

// Cached by path and stamp: activation reads the registry at every creation.
// The stat at every read is what makes a write by another process visible
// at once.
DWORD ReadAt(const std::string& path, std::shared_ptr<const Tree>& tree) {
    Cache& c = GetCache();
    struct stat st;
    Stamp now = kMissing;
    if (stat(path.c_str(), &st) == 0) {
        now = StampOf(st);
    } else if (errno != ENOENT) {
        return ReadError(errno);
    }
    if (!t_localGone) {
        const LocalCache& l = t_local;
        if (l.valid && l.stamp == now && l.path == path) {
            tree = l.tree;
            return l.error;
        }
    }
    {
        std::lock_guard guard(c.lock);
        if (c.valid && c.path == path && c.stamp == now) {
            tree = c.tree;
            const DWORD err = c.error;
            KeepLocal(path, now, err, tree);
            return err;
        }
    }
    Stamp read;
    std::shared_ptr<const Tree> loaded;
    const DWORD err = Load(path, read, loaded);
    if (err != ERROR_SUCCESS && err != ERROR_REGISTRY_CORRUPT) return err;
    {
        std::lock_guard guard(c.lock);
        c.path = path;
        c.stamp = read;
        c.valid = true;
        c.error = err;
        c.tree = loaded;
    }
    KeepLocal(path, read, err, loaded);
    tree = std::move(loaded);
    return err;
}

DWORD WriteError(int err) {
    if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
    return KvoWin32ErrorFromErrno(err);
}

DWORD MakeParentDirectories(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return ERROR_SUCCESS;
    const std::string dir = path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    if (const DWORD err = MakeParentDirectories(dir)) return err;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return WriteError(errno);
    return ERROR_SUCCESS;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files are made only under the writers' lock, so any found while
// holding it was left by a writer that died before its rename.
void RemoveStaleTemporaries(const std::string& dir, const std::string& prefix) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

DWORD WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WriteError(errno);
        if (n == 0) return ERROR_DISK_FULL;
        done += static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

class WriterLock {
public:
    ~WriterLock() {
        if (fd_ >= 0) close(fd_);
    }
    DWORD Take(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0 && (errno == EACCES || errno == EROFS)) {
            // A lock file that exists serves for reading too; one that cannot be made refuses the write.
            const int denied = errno;
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd_ < 0) return WriteError(denied);
        }
        if (fd_ < 0) return WriteError(errno);
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return WriteError(errno);
        }
        return ERROR_SUCCESS;
    }

private:
    int fd_ = -1;
};

}  // namespace

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

Key* FindChild(Key& key, std::u16string_view name) {
    for (Key& c : key.children)
        if (SameName(c.name, name)) return &c;
    return nullptr;
}

const Key* FindChild(const Key& key, std::u16string_view name) { return FindChild(const_cast<Key&>(key), name); }

Value* FindValue(Key& key, std::u16string_view name) {
    for (Value& v : key.values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

const Value* FindValue(const Key& key, std::u16string_view name) { return FindValue(const_cast<Key&>(key), name); }

std::string Serialize(const Tree& tree) {
    std::string out;
    out += kMagic;
    out += '\t';
    out += kVersion;
    out += '\t' + std::to_string(tree.nextId) + '\n';
    uint64_t records = 0;
    SerializeKey(tree.root, 0, out, records);
    const uint32_t crc = Crc32(out);
    std::string trailer = "END\t" + std::to_string(records) + '\t';
    for (int shift = 28; shift >= 0; shift -= 4) trailer.push_back(kHex[(crc >> shift) & 15]);
    out += trailer + '\n';
    return out;
}

bool Parse(std::string_view text, Tree& tree) {
    tree = Tree();
    if (text.empty() || text.back() != '\n') return false;
    const size_t lastLine = text.rfind('\n', text.size() - 2);
    if (lastLine == std::string_view::npos) return false;
    const std::string_view body = text.substr(0, lastLine + 1);
    const auto trailer = Fields(text.substr(lastLine + 1, text.size() - lastLine - 2));
    uint64_t expectedRecords;
    if (trailer.size() != 3 || trailer[0] != "END" || !ParseNumber(trailer[1], expectedRecords) || trailer[2].size() != 8)
        return false;
    std::string crcText;
    const uint32_t crc = Crc32(body);
    for (int shift = 28; shift >= 0; shift -= 4) crcText.push_back(kHex[(crc >> shift) & 15]);
    if (crcText != trailer[2]) return false;

    // The chain of keys from the root to the last key read.
    std::vector<Key*> chain{&tree.root};
    uint64_t records = 0;
    uint64_t maxId = 0;
    size_t pos = 0;
    bool header = true;
    while (pos < body.size()) {
        const size_t end = body.find('\n', pos);
        const auto f = Fields(body.substr(pos, end - pos));
        pos = end + 1;
        if (header) {
            if (f.size() != 3 || f[0] != kMagic || f[1] != kVersion || !ParseNumber(f[2], tree.nextId)) return false;
            header = false;
            continue;
        }
        ++records;
        if (f[0] == "K") {
            uint64_t depth, id;
            Key key;
            if (f.size() != 4 || !ParseNumber(f[1], depth) || !ParseNumber(f[2], id) || !Unescape(f[3], key.name)) return false;
            // A NUL cannot be passed in a name, so no write made one: a name
            // holding it could be listed but never opened.
            if (depth == 0 || depth > chain.size() || depth > kMaxDepth || id == 0 || key.name.empty() ||
                key.name.size() > kMaxKeyNameLength || key.name.find(u'\\') != std::u16string::npos ||
                key.name.find(u'\0') != std::u16string::npos)
                return false;
            chain.resize(depth);
            Key& parent = *chain.back();
            if (FindChild(parent, key.name)) return false;
            key.id = id;
            maxId = std::max(maxId, id);
            parent.children.push_back(std::move(key));
            // Children are only appended to the last key of the chain, so these pointers stay valid.
            chain.push_back(&parent.children.back());
        } else if (f[0] == "V") {
            Value v;
            if (f.size() != 3 || !Unescape(f[1], v.name) || !Unescape(f[2], v.data)) return false;
            if (v.name.size() > kMaxValueNameLength || v.name.find(u'\0') != std::u16string::npos ||
                FindValue(*chain.back(), v.name))
                return false;
            v.data.push_back(u'\0');
            chain.back()->values.push_back(std::move(v));
        } else {
            return false;
        }
    }
    return !header && records == expectedRecords && tree.nextId > maxId;
}

std::string RegistryPath() {
    if (const char* p = getenv("KVO_REGISTRY"); p && *p) return p;
    std::string user;
    if (const char* d = getenv("XDG_DATA_HOME"); d && d[0] == '/') {
        user = std::string(d) + "/kvo/registry";
    } else if (const char* h = getenv("HOME"); h && h[0] == '/') {
        user = std::string(h) + "/.local/share/kvo/registry";
    }
    // As the per-user classes hide the machine's on Windows, though here by
    // whole file: one registry is in use at a time, never a merge of two.
    struct stat st;
    if (!user.empty() && stat(user.c_str(), &st) == 0) return user;
    if (stat(KVO_SYSTEM_REGISTRY, &st) == 0) return KVO_SYSTEM_REGISTRY;
    return user;
}

DWORD Read(std::shared_ptr<const Tree>& tree) {
    try {
        const std::string path = RegistryPath();
        if (path.empty()) return ERROR_PATH_NOT_FOUND;
        return ReadAt(path, tree);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD Modify(const std::function<DWORD(Tree&)>& change) {
    try {
        const std::string path = RegistryPath();
        if (path.empty()) return ERROR_PATH_NOT_FOUND;
        // A registry behind a symbolic link is rewritten where the link points,
        // and the link stays; a device or FIFO is never replaced by a file.
        const kvo::OutputTarget target = kvo::ResolveOutputTarget(path);
        if (!target.replace) return ERROR_ACCESS_DENIED;
        const std::string& file = target.path;
        if (const DWORD err = MakeParentDirectories(file)) return err;
        WriterLock writers;
        if (const DWORD err = writers.Take(file + ".lock")) return err;

        // A read-only registry is refused before anything is written beside it.
        struct stat st;
        mode_t mode = 0644;
        if (stat(path.c_str(), &st) == 0) {
            if (!(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
            mode = st.st_mode & 0777;
        }
        std::shared_ptr<const Tree> current;
        if (const DWORD err = ReadAt(path, current)) return err;
        Tree next = *current;
        const DWORD verdict = change(next);
        if (verdict == kUnchanged) return ERROR_SUCCESS;
        if (verdict != ERROR_SUCCESS) return verdict;
        const std::string text = Serialize(next);

        const std::string dir = DirectoryOf(file);
        const std::string prefix = BaseName(file) + ".tmp.";
        RemoveStaleTemporaries(dir, prefix);
        const std::string temp = dir + "/" + prefix + std::to_string(getpid());
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) return WriteError(errno);
        DWORD err = WriteAll(fd, text);
        if (err == ERROR_SUCCESS && fsync(fd) != 0) err = WriteError(errno);
        if (close(fd) != 0 && err == ERROR_SUCCESS) err = WriteError(errno);
        if (err != ERROR_SUCCESS) {
            unlink(temp.c_str());
            return err;
        }
        // Lets tests stop a writer exactly between its temporary file and the rename.
        if (const char* crash = getenv("KVO_REGISTRY_TEST_CRASH_BEFORE_RENAME"); crash && strcmp(crash, "1") == 0) _exit(86);
        if (rename(temp.c_str(), file.c_str()) != 0) {
            err = WriteError(errno);
            unlink(temp.c_str());
            return err;
        }
        // The rename is durable only once the directory is.
        if (const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
        // Our own write need not be read back.
        if (stat(path.c_str(), &st) == 0) {
            Cache& c = GetCache();
            std::lock_guard guard(c.lock);
            c.path = path;
            c.stamp = StampOf(st);
            c.valid = true;
            c.error = ERROR_SUCCESS;
            c.tree = std::make_shared<const Tree>(std::move(next));
        }
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace kvo::registry
