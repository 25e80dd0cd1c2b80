// What the fuzz targets share: a scratch directory of the process, file
// writing, checks that stop the run with a message, and a reader that takes
// parameters from the front of an input.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#include <win/comutil.h>

// The sanitizers' report channel, where there is one: it stays open when the
// engine closes standard error for a chatty target (-close_fd_mask=2).
extern "C" __attribute__((weak)) void __sanitizer_report_error_summary(const char* summary);

namespace kvo::fuzz {

// One line of a finding's message, where it will be seen.
inline void Report(const std::string& line) {
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace kvo::fuzz

// A broken invariant is a finding: the message names it, abort makes the
// fuzzer keep the input.
#define FUZZ_CHECK(cond)                                                                                  \
    do {                                                                                                  \
        if (!(cond)) {                                                                                    \
            kvo::fuzz::Report(std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": check failed: " #cond); \
            std::abort();                                                                                 \
        }                                                                                                 \
    } while (0)

namespace kvo::fuzz {

// A fresh directory for this process under $TMPDIR (else /tmp), removed at
// exit by its owner's destructor (a handler of its own would find the path
// already destroyed, since the static holding it is destroyed first).
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvo-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline const std::filesystem::path& Scratch() {
    static const ScratchDir dir;
    return dir.path();
}

inline std::filesystem::path ScratchFile(std::string_view name) { return Scratch() / name; }

// Replaces the file with exactly these bytes.
inline void WriteBytes(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(close(fd) == 0);
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

inline std::u16string Wide(const std::filesystem::path& path) { return kvo::FromUtf8(path.string()); }

// Takes fixed-size parameters off the front of the input; once it runs dry
// every value is zero, so that short inputs still mean something.
class ParamReader {
public:
    ParamReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    template <class T>
    T Take() {
        T value{};
        const size_t n = sizeof(T) < m_size ? sizeof(T) : m_size;
        std::memcpy(&value, m_data, n);
        m_data += n;
        m_size -= n;
        return value;
    }
    bool TakeBool() { return (Take<uint8_t>() & 1) != 0; }

    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// Text from bytes: UTF-16 little-endian as stored (an odd last byte
// dropped), or each byte widened to one character, which lets mutations of
// ASCII seeds stay ASCII.
inline std::u16string Utf16Le(const uint8_t* data, size_t size) {
    std::u16string s(size / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return s;
}

inline std::u16string Widened(const uint8_t* data, size_t size) {
    std::u16string s(size, u'\0');
    for (size_t i = 0; i < size; ++i) s[i] = data[i];
    return s;
}

}  // namespace kvo::fuzz
