// Files for tests: a unique temp directory per test (removed with it), file
// writing and reading, platform paths, and the count of open descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::test {

// A fresh directory under the system's temp folder, named after the running
// test and unique per process and instance; removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes (replacing) the file name inside the directory; returns its path.
    std::filesystem::path Write(std::string_view name, std::span<const uint8_t> bytes) const;
    std::filesystem::path WriteText(std::string_view name, std::string_view text) const;
    // A named pipe (no writer attached): opening it for reading would block.
    std::filesystem::path MakeFifo(std::string_view name) const;
    // Creates a sub-directory; returns its path.
    std::filesystem::path MakeDir(std::string_view name) const;

private:
    std::filesystem::path path_;
};

// The UTF-16 form the platform's W functions take.
std::u16string WidePath(const std::filesystem::path& path);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
// Descriptors open in this process (entries of /proc/self/fd, the one used
// to list them excluded): compare before and after for leak checks.
int CountOpenFds();
// Live threads of this process (entries of /proc/self/task, those that have
// begun to exit left out, so a joined thread never counts). The first call
// starts and joins one thread, so that a sanitizer's own runtime thread, which
// starts with the first thread a process creates, is already there in every
// baseline.
int CountThreads();

}  // namespace kvo::test
