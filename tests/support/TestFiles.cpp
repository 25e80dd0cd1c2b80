/*
 * Gives tests scratch files on disk, and counts of this process's threads and descriptors for leak
 * checks. A TempDir makes its directory in the constructor and deletes it in the destructor, so
 * the paths its methods return stop being valid with it. Text goes through the byte writer, which
 * throws when the file can't be written. The counters read /proc/self, so they need Linux.
 */
#include "support/TestFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <win/comutil.h>

namespace kvo::test {
namespace {

// Turns "Suite.Name/0" into "Suite_Name_0", so the slash of a parameterised test can't add a
// directory level. The cut to 80 characters comes before the process id and counter are appended,
// so it can't cost uniqueness.
std::string SafeName(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out.substr(0, 80);
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::string name = "kvo";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name += "-" + SafeName(std::string(info->test_suite_name()) + "." + info->name());
    name += "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    path_ = std::filesystem::temp_directory_path() / name;
    // Process ids come round again, so a directory left by a killed run may already have this
    // name; clearing it first gives an empty start.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view name, std::span<const uint8_t> bytes) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check covers open, write and flush: a failed open leaves the stream in a failed state,
    // and the flush forces out buffered bytes so that a full disk shows here.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::filesystem::path TempDir::WriteText(std::string_view name, std::string_view text) const {
    return Write(name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::filesystem::path TempDir::MakeFifo(std::string_view name) const {
    const auto file = path_ / name;
    if (::mkfifo(file.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    return file;
}

std::filesystem::path TempDir::MakeDir(std::string_view name) const {
    const auto dir = path_ / name;
    std::filesystem::create_directories(dir);
    return dir;
}

std::u16string WidePath(const std::filesystem::path& path) {
    return kvo::FromUtf8(path.string());
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Whether a listed thread is still alive. A thread that has begun to exit
// stays listed for a moment after its join returns, longer on a busy machine;
// the kernel marks it exiting (PF_EXITING in the flags, the ninth field of its
// stat line) before it wakes the joiner, so a joined thread never counts.
bool ThreadAlive(const char* tid) {
    constexpr unsigned long kExiting = 0x4;
    std::ifstream stat(std::string("/proc/self/task/") + tid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;  // gone since the listing
    // The name, in parentheses, may hold spaces and parentheses itself.
    const size_t nameEnd = line.rfind(')');
    // For "7 (a) b) S 1 ..." the last parenthesis is the one after b, which leaves "S 1 ...". A
    // line that can't be parsed counts as alive.
    if (nameEnd == std::string::npos) return true;
    std::istringstream fields(line.substr(nameEnd + 1));
    char state = '?';
    long ppid = 0, group = 0, session = 0, tty = 0, foreground = 0;
    unsigned long flags = 0;
    if (!(fields >> state >> ppid >> group >> session >> tty >> foreground >> flags)) return true;
    return state != 'Z' && state != 'X' && (flags & kExiting) == 0;
}

}  // namespace

int CountThreads() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && ThreadAlive(entry->d_name)) ++count;
        ::closedir(dir);
    }
    return count;
}

int CountOpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) throw std::system_error(errno, std::generic_category(), "opendir /proc/self/fd");
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // With descriptors 0, 1 and 2 open the listing holds four entries, since opendir's own is
    // among them, and the result is 3.
    return count - 1;
}

}  // namespace kvo::test
