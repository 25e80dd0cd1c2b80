// The progress line of "kvohost stream" on a terminal: share done, bytes,
// transfer rate and how much faster than real time the audio arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kvo::host {

class ProgressLine {
public:
    // expectedBytes and expectedMs: what the whole stream should hold, when
    // known; bytesPerSecond: the audio's own rate (0 when not known).
    ProgressLine(std::FILE* terminal, std::optional<uint64_t> expectedBytes, double bytesPerSecond);
    void Update(uint64_t bytes);
    // Clears the line.
    void Done();
    double ElapsedSeconds() const;

    // The line for bytes after seconds: "[#####.....]  50%  1.2 MiB  3.4 MiB/s  42.0x realtime"
    static std::string Render(uint64_t bytes, double seconds, std::optional<uint64_t> expectedBytes, double bytesPerSecond);

private:
    std::FILE* m_terminal;
    std::optional<uint64_t> m_expected;
    double m_bytesPerSecond;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last{};
    bool m_shown = false;
};

}  // namespace kvo::host
