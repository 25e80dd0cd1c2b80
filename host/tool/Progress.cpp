/*
 * Draws a one-line progress display from a running byte count. Update, called after each chunk,
 * passes the count and the time since construction to the static Render and rewrites the terminal
 * line with the text; Done wipes it. With a null terminal both do nothing, yet ElapsedSeconds
 * keeps working, so the caller can still report a total time.
 */
#include "Progress.h"

#include <algorithm>

#include "Text.h"

namespace kvo::host {

ProgressLine::ProgressLine(std::FILE* terminal, std::optional<uint64_t> expectedBytes, double bytesPerSecond)
    : m_terminal(terminal), m_expected(expectedBytes), m_bytesPerSecond(bytesPerSecond), m_start(std::chrono::steady_clock::now()) {}

double ProgressLine::ElapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

std::string ProgressLine::Render(uint64_t bytes, double seconds, std::optional<uint64_t> expectedBytes, double bytesPerSecond) {
    std::string line;
    if (expectedBytes && *expectedBytes > 0) {
        // The cap keeps filled within width when more bytes arrive than expected; otherwise width
        // - filled would turn negative and become a huge size_t.
        const double share = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(*expectedBytes));
        const int width = 24;
        const int filled = static_cast<int>(share * width);
        line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') + "] " +
               Fixed(share * 100, 0) + "%  ";
    }
    line += ByteCount(bytes);
    if (seconds > 0) {
        line += "  " + ByteCount(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
        // Seconds of audio received over seconds passed: 1764000 bytes at 176400 per second are 10
        // s, which in 2 s gives 5.0x.
        if (bytesPerSecond > 0) line += "  " + Fixed(static_cast<double>(bytes) / bytesPerSecond / seconds, 1) + "x realtime";
    }
    return line;
}

void ProgressLine::Update(uint64_t bytes) {
    if (!m_terminal) return;
    const auto now = std::chrono::steady_clock::now();
    // At most ten redraws a second; m_shown lets the first one through at once.
    if (m_shown && now - m_last < std::chrono::milliseconds(100)) return;
    m_last = now;
    m_shown = true;
    std::fprintf(m_terminal, "\r%s\033[K", Render(bytes, ElapsedSeconds(), m_expected, m_bytesPerSecond).c_str());
    std::fflush(m_terminal);
}

void ProgressLine::Done() {
    if (!m_terminal || !m_shown) return;
    std::fprintf(m_terminal, "\r\033[K");
    std::fflush(m_terminal);
}

}  // namespace kvo::host
