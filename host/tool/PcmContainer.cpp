/*
 * Writes big-endian PCM to a file as it is, or wrapped as AIFF or WAV. The constructor puts out a
 * header with the largest sizes that fit, Write appends samples and counts them, and Finish pads
 * the data and, where the file can seek, goes back to put the true sizes in. That works because
 * each header builder returns the same length whatever the data size: 54 bytes for AIFF, 44 for
 * WAV.
 */
#include "PcmContainer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kvo::host {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

void Be16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void Be32(std::vector<uint8_t>& v, uint32_t x) {
    Be16(v, x >> 16);
    Be16(v, x & 0xFFFF);
}
void Le16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Le32(std::vector<uint8_t>& v, uint32_t x) {
    Le16(v, x & 0xFFFF);
    Le16(v, x >> 16);
}
void Tag(std::vector<uint8_t>& v, const char* t) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(t[i]));
}

// The 80-bit IEEE extended number AIFF gives its sample rate in.
void Extended80(std::vector<uint8_t>& v, uint32_t rate) {
    // Zero has no set bit, so the search below would never end; it is written as ten zero bytes.
    if (rate == 0) {
        v.resize(v.size() + 10, 0);
        return;
    }
    int exponent = 31;
    while (!(rate & (1u << exponent))) --exponent;
    // Shifts the highest set bit to bit 63, since this format stores the leading 1 explicitly.
    // 44,100 has its top bit at 15, so the exponent field is 16,383 + 15 = 16,398 and the mantissa
    // starts with AC 44.
    const uint64_t mantissa = static_cast<uint64_t>(rate) << (63 - exponent);
    Be16(v, static_cast<uint32_t>(16383 + exponent));
    Be32(v, static_cast<uint32_t>(mantissa >> 32));
    Be32(v, static_cast<uint32_t>(mantissa & 0xFFFFFFFFu));
}

// Sticks at the largest 32-bit value where a plain cast would wrap to a small, wrong size.
uint32_t Cap(uint64_t x) { return static_cast<uint32_t>(std::min(x, kMax32)); }

}  // namespace

std::optional<PcmContainer> ParsePcmContainer(const std::string& name) {
    if (name == "raw") return PcmContainer::Raw;
    if (name == "aiff" || name == "aif") return PcmContainer::Aiff;
    if (name == "wav") return PcmContainer::Wav;
    return std::nullopt;
}

PcmContainer PcmContainerForFile(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "music.v2/track" has no extension and is
    // written raw.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return PcmContainer::Raw;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "aif" || ext == "aiff") return PcmContainer::Aiff;
    if (ext == "wav") return PcmContainer::Wav;
    return PcmContainer::Raw;
}

// For 101 data bytes the FORM size is 4 + 26 + 16 + 102 = 148, with the pad byte, while SSND says
// 8 + 101 = 109, without it. Without a data size it assumes the largest even one whose FORM size
// still fits 32 bits.
std::vector<uint8_t> AiffHeader(const PcmFormat& format, std::optional<uint64_t> dataBytes) {
    // At least 1, because the frame count below divides by it.
    const uint64_t frameBytes = static_cast<uint64_t>(std::max(1, format.FrameBytes()));
    // FORM holds "AIFF", COMM (8 + 18) and SSND (8 + 8 + data, padded to even).
    const uint64_t data = dataBytes ? *dataBytes : kMax32 - 4 - 26 - 16 - 1;
    const uint64_t padded = data + (data & 1);
    std::vector<uint8_t> v;
    Tag(v, "FORM");
    Be32(v, Cap(4 + 26 + 16 + padded));
    Tag(v, "AIFF");
    Tag(v, "COMM");
    Be32(v, 18);
    Be16(v, static_cast<uint32_t>(format.channels));
    Be32(v, Cap(data / frameBytes));
    Be16(v, static_cast<uint32_t>(format.bitsPerSample));
    Extended80(v, static_cast<uint32_t>(format.sampleRate));
    Tag(v, "SSND");
    Be32(v, Cap(8 + data));
    Be32(v, 0);  // offset
    Be32(v, 0);  // block size
    return v;
}

// All numbers are little-endian here. 100 data bytes give a RIFF size of 4 + 24 + 8 + 100 = 136,
// and 16-bit stereo at 44,100 Hz gives 176,400 bytes a second.
std::vector<uint8_t> WavHeader(const PcmFormat& format, std::optional<uint64_t> dataBytes) {
    const uint32_t frameBytes = static_cast<uint32_t>(format.FrameBytes());
    const uint64_t data = dataBytes ? *dataBytes : kMax32 - 36 - 1;
    const uint64_t padded = data + (data & 1);
    std::vector<uint8_t> v;
    Tag(v, "RIFF");
    Le32(v, Cap(4 + 24 + 8 + padded));
    Tag(v, "WAVE");
    Tag(v, "fmt ");
    Le32(v, 16);
    Le16(v, 1);  // integer PCM
    Le16(v, static_cast<uint32_t>(format.channels));
    Le32(v, static_cast<uint32_t>(format.sampleRate));
    Le32(v, static_cast<uint32_t>(format.sampleRate) * frameBytes);
    Le16(v, frameBytes);
    Le16(v, static_cast<uint32_t>(format.bitsPerSample));
    Tag(v, "data");
    Le32(v, Cap(data));
    return v;
}

PcmFileWriter::PcmFileWriter(std::FILE* out, PcmContainer container, const PcmFormat& format)
    : m_out(out), m_container(container), m_format(format) {
    if (m_container == PcmContainer::Raw) return;
    // A pipe fails this test, and its header then keeps the provisional sizes. Finish rewrites
    // from offset 0, so a file that can seek must be at its start here.
    m_seekable = std::ftell(m_out) >= 0 && std::fseek(m_out, 0, SEEK_CUR) == 0;
    const std::vector<uint8_t> header =
        m_container == PcmContainer::Aiff ? AiffHeader(m_format, std::nullopt) : WavHeader(m_format, std::nullopt);
    Put(header.data(), header.size());
}

bool PcmFileWriter::Put(const uint8_t* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, m_out) == n; }

// AIFF and raw take the bytes unchanged; WAV needs each sample reversed, so 01 02 03 becomes 03 02
// 01. A chunk may end inside a sample: of 5 bytes in 16 bits, 4 are written and the last waits in
// m_partial for the next call.
bool PcmFileWriter::Write(const uint8_t* data, size_t n) {
    m_dataBytes += n;
    if (m_container != PcmContainer::Wav) return Put(data, n);
    const size_t sampleBytes = static_cast<size_t>(std::max(1, m_format.bitsPerSample / 8));
    const size_t carried = m_partial.size();
    m_scratch.resize(carried + n);
    if (carried) std::memcpy(m_scratch.data(), m_partial.data(), carried);
    if (n) std::memcpy(m_scratch.data() + carried, data, n);
    const size_t whole = m_scratch.size() / sampleBytes * sampleBytes;
    for (size_t i = 0; i < whole; i += sampleBytes) std::reverse(m_scratch.begin() + i, m_scratch.begin() + i + sampleBytes);
    m_partial.assign(m_scratch.begin() + whole, m_scratch.end());
    return Put(m_scratch.data(), whole);
}

bool PcmFileWriter::Finish() {
    bool ok = true;
    // Bytes of an unfinished sample go out in the order they came. Write has already counted them.
    if (!m_partial.empty()) ok = Put(m_partial.data(), m_partial.size());
    m_partial.clear();
    if (m_container == PcmContainer::Raw) {
        m_exact = true;
        return ok && std::fflush(m_out) == 0;
    }
    // Chunks are padded to an even length.
    if (m_dataBytes & 1) {
        const uint8_t zero = 0;
        // The pad byte is not added to m_dataBytes, so the data chunk's size stays the true one.
        ok = ok && Put(&zero, 1);
    }
    // The margin of 64 covers the header's share of the outer size and the pad byte, so no size is
    // capped. Beyond it the provisional header stays and m_exact is not set.
    if (ok && m_seekable && m_dataBytes <= kMax32 - 64) {
        const std::vector<uint8_t> header =
            m_container == PcmContainer::Aiff ? AiffHeader(m_format, m_dataBytes) : WavHeader(m_format, m_dataBytes);
        // Overwrites the first header in place, then returns to the end so that the file position
        // is past the data again.
        ok = std::fseek(m_out, 0, SEEK_SET) == 0 && Put(header.data(), header.size()) && std::fseek(m_out, 0, SEEK_END) == 0;
        m_exact = ok;
    }
    return ok && std::fflush(m_out) == 0;
}

}  // namespace kvo::host
