// LPCM from the server (network byte order, no header) into a file a person
// can play: AIFF holds big-endian PCM as it stands; WAV holds little-endian
// PCM, so samples are swapped back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Client.h"

namespace kvo::host {

enum class PcmContainer { Raw, Aiff, Wav };

std::optional<PcmContainer> ParsePcmContainer(const std::string& name);
// From an output file name: .aif/.aiff, .wav, anything else raw.
PcmContainer PcmContainerForFile(const std::string& path);

// The header for dataBytes bytes of samples. A length not known when the
// header is written (nullopt) is given as the largest the format holds, which
// players read as "until the end of the file". Lengths beyond 32 bits are
// capped the same way.
std::vector<uint8_t> AiffHeader(const PcmFormat& format, std::optional<uint64_t> dataBytes);
std::vector<uint8_t> WavHeader(const PcmFormat& format, std::optional<uint64_t> dataBytes);

// Writes a stream into out; when out can be repositioned, Finish writes the
// header again with the real length.
class PcmFileWriter {
public:
    PcmFileWriter(std::FILE* out, PcmContainer container, const PcmFormat& format);
    // False when writing failed (errno tells why).
    bool Write(const uint8_t* data, size_t n);
    bool Finish();
    uint64_t dataBytes() const { return m_dataBytes; }
    // Whether the header carries the real length (after Finish).
    bool lengthExact() const { return m_exact; }

private:
    bool Put(const uint8_t* data, size_t n);

    std::FILE* m_out;
    PcmContainer m_container;
    PcmFormat m_format;
    bool m_seekable = false;
    bool m_exact = false;
    uint64_t m_dataBytes = 0;
    // WAV: the start of a sample split between two writes.
    std::vector<uint8_t> m_partial;
    std::vector<uint8_t> m_scratch;
};

}  // namespace kvo::host
