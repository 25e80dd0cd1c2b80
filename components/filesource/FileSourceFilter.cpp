/*
 * Source filter that exposes just the MPEG audio bytes of a file as a byte stream on one output
 * pin. Select asks FindStream for the range, which starts from the RIFF data chunk or from the end
 * of a leading ID3v2 tag. It then cuts trailing tags off the end and moves the start to the first
 * frame found. Positions are absolute file offsets, with the end exclusive, until Select turns
 * them into offset and length.
 */
#include "FileSourceFilter.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <filters/Filters.h>
#include <strmbase/asyncpin.h>
#include <strmbase/mpegheader.h>

namespace kvo::filesource {
namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more doesn't shift into the sign
// bit of an int.
uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// The data chunk of a RIFF "RMP3" or "WAVE" file (a WAVE must carry MPEG audio).
HRESULT FindRiffData(strm::CFileReader& file, StreamRange& range) {
    uint8_t head[12];
    uint32_t got = 0;
    HRESULT hr = file.ReadAt(0, head, sizeof head, &got);
    if (FAILED(hr)) return hr;
    const bool wave = std::memcmp(head + 8, "WAVE", 4) == 0;
    if (got < 12 || (!wave && std::memcmp(head + 8, "RMP3", 4) != 0)) return VFW_E_INVALID_FILE_FORMAT;
    const int64_t size = file.Size();
    int64_t pos = 12;
    // RMP3 needs no format chunk, but a WAVE must show an MPEG "fmt " before its data chunk is
    // accepted.
    bool formatOk = !wave;
    while (pos + 8 <= size) {
        uint8_t chunk[8];
        hr = file.ReadAt(pos, chunk, sizeof chunk, &got);
        if (FAILED(hr)) return hr;
        if (got < 8) break;
        const uint32_t length = Le32(chunk + 4);
        const int64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && wave) {
            // Zeroed so that a format chunk cut short by the end of the file reads as tag 0 and is
            // refused.
            uint8_t fmt[26] = {};
            hr = file.ReadAt(body, fmt, sizeof fmt, &got);
            if (FAILED(hr)) return hr;
            uint16_t tag = static_cast<uint16_t>(fmt[0] | fmt[1] << 8);
            // An extensible format names its real format in the sub-format identifier.
            if (tag == WAVE_FORMAT_EXTENSIBLE && got >= 26) tag = static_cast<uint16_t>(fmt[24] | fmt[25] << 8);
            // This filter hands out MPEG audio only; PCM has nothing to split or decode.
            if (tag != WAVE_FORMAT_MPEG && tag != WAVE_FORMAT_MPEGLAYER3) return VFW_E_UNSUPPORTED_STREAM;
            formatOk = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!formatOk) return VFW_E_INVALID_FILE_FORMAT;
            range.begin = body;
            // A writer that could not know the length leaves 0 or all ones: the data run to the end.
            range.end = (length == 0 || length == 0xFFFFFFFFu) ? size : std::min<int64_t>(size, body + length);
            return S_OK;
        }
        // Chunk bodies are padded to even length: a 5-byte body at 20 puts the next header at 26,
        // not 25.
        pos = body + length + (length & 1);
    }
    return VFW_E_INVALID_FILE_FORMAT;
}

HRESULT FindStream(strm::CFileReader& file, StreamRange& range) {
    const int64_t size = file.Size();
    uint8_t head[12] = {};
    uint32_t got = 0;
    HRESULT hr = file.ReadAt(0, head, sizeof head, &got);
    if (FAILED(hr)) return hr;
    if (got < 4) return VFW_E_INVALID_FILE_FORMAT;
    range = StreamRange{0, size};
    if (std::memcmp(head, "RIFF", 4) == 0) {
        hr = FindRiffData(file, range);
        if (FAILED(hr)) return hr;
    } else {
        range.begin = strm::Id3v2Size(head, got);
    }
    // The tags after the audio, as the file analysis recognises them.
    auto read = [](void* f, int64_t pos, uint8_t* buffer, uint32_t len) -> HRESULT {
        // A short read becomes S_FALSE, which keeps it apart from a real read failure. The lambda
        // captures nothing, so the file comes in through the void pointer.
        uint32_t n = 0;
        const HRESULT result = static_cast<strm::CFileReader*>(f)->ReadAt(pos, buffer, len, &n);
        return FAILED(result) ? result : n == len ? S_OK : S_FALSE;
    };
    int64_t tagsStart = size;
    hr = strm::TrailingTagsStart(size, range.begin, read, &file, tagsStart);
    if (FAILED(hr)) return hr;
    // The smaller end wins, since a RIFF data chunk may stop well before the trailing tags.
    range.end = std::min(range.end, tagsStart);
    if (range.begin >= range.end) return VFW_E_INVALID_FILE_FORMAT;
    // The first frame, found as the analysis finds it in the first 64 KiB.
    std::vector<uint8_t> probe(static_cast<size_t>(std::min<int64_t>(64 * 1024, range.end - range.begin)));
    hr = file.ReadAt(range.begin, probe.data(), static_cast<uint32_t>(probe.size()), &got);
    if (FAILED(hr)) return hr;
    const ptrdiff_t first = strm::FindFirstFrame(probe.data(), got);
    if (first < 0) return VFW_E_INVALID_FILE_FORMAT;
    // The index is relative to the probe, which began at range.begin: a start of 1000 and a frame
    // at index 10 give 1010.
    range.begin += first;
    return S_OK;
}

class CFileSourceFilter final : public strm::CFileSourceBase {
public:
    CFileSourceFilter() : CFileSourceBase(CLSID_KvoFileSourceFilter) {}

    int GetPinCount() override { return 1; }
    strm::CBasePin* GetPin(int index) override { return index == 0 ? &output_ : nullptr; }

protected:
    HRESULT Select(const AM_MEDIA_TYPE*, strm::ByteRange& range, strm::CMediaType& type) override {
        StreamRange stream;
        HRESULT hr = FindStream(reader_, stream);
        if (FAILED(hr)) return hr;
        range.offset = stream.begin;
        range.length = stream.end - stream.begin;
        type.majortype = MEDIATYPE_Stream;
        type.subtype = MEDIASUBTYPE_MPEG1Audio;
        return S_OK;
    }
};

}  // namespace

HRESULT CreateFileSourceFilter(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CFileSourceFilter>(riid, ppv);
}

}  // namespace kvo::filesource
