#include "media/Mp3FileInfo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>
#include <win/winerror.h>

#include "media/FileHandle.h"

namespace {

constexpr size_t kProbeBytes = 0x10000;
constexpr size_t kLameProbeBytes = 4096;
// The scan reads this much per call; a frame header never straddles a
// refill because the tail of each block moves to the front of the next.
constexpr size_t kScanBlockBytes = 0x40000;

[[noreturn]] void Fail(HRESULT hr) { throw HRESULT(hr); }

BYTE LowerAscii(BYTE c) { return c >= 'A' && c <= 'Z' ? static_cast<BYTE>(c + ('a' - 'A')) : c; }

// A WAVE file is served only when its format is not PCM; the probe follows
// the analysis of the format tag as the host's files have always been judged.
// Reads up to kProbeBytes from `offset` into a probe that reads as zero past
// what the file gave (only that part is cleared); the bytes read, else E_FAIL.
size_t ReadProbe(const CFileHandle& file, ULONGLONG offset, BYTE* probe) {
    size_t n = 0;
    if (!file.Seek(static_cast<LONGLONG>(offset)) || !file.Read(probe, kProbeBytes, n)) Fail(E_FAIL);
    std::memset(probe + n, 0, kProbeBytes - n);
    return n;
}

// Whether one of the tags that may follow the audio begins at p (n bytes there).
bool TagBeginsAt(const BYTE* p, size_t n) {
    auto starts = [&](std::string_view id) { return n >= id.size() && std::memcmp(p, id.data(), id.size()) == 0; };
    return starts("TAG") || starts("ID3") || starts("APETAGEX") || starts("LYRICSBEGIN");
}

// The first frame in a probe of n bytes: a valid header at i whose frame
// ends inside the probe (i + length < n - 4). Junk before the audio can hold
// a header by chance, so a candidate counts when it is confirmed, as a
// decoder confirms its sync: the next frame of the same stream, or a tag,
// begins where its length says. Only a probe with no confirmed candidate
// falls back to the first unconfirmed one. -1 when there is no candidate.
ptrdiff_t FindFirstFrame(const BYTE* probe, size_t n, CMp3FrameHeader& first) {
    ptrdiff_t fallback = -1;
    CMp3FrameHeader fallbackHeader;
    for (size_t i = 0; n >= 4 && i < n - 4; ++i) {
        CMp3FrameHeader h;
        if (h.Parse(&probe[i], n - i) != S_OK) continue;
        const size_t next = i + h.GetFrameLength();
        if (next >= n - 4) continue;
        CMp3FrameHeader following;
        if ((following.Parse(&probe[next], n - next) == S_OK && h.IsSameStream(following)) ||
            TagBeginsAt(&probe[next], n - next)) {
            first = h;
            return static_cast<ptrdiff_t>(i);
        }
        if (fallback < 0) {
            fallback = static_cast<ptrdiff_t>(i);
            fallbackHeader = h;
        }
    }
    if (fallback >= 0) first = fallbackHeader;
    return fallback;
}

uint32_t Le32(const BYTE* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Where the tags that follow the audio begin: an ID3v1 tag (when the file
// has one), and before it any APEv2 and Lyrics3 tags, in whichever order a
// tagger wrote them. Frame headers that a tag's text or pictures hold by
// chance are no audio.
ULONGLONG TrailingTagsStart(const CFileHandle& file, ULONGLONG size, bool id3v1, ULONGLONG firstFrame) {
    ULONGLONG end = id3v1 ? size - 128 : size;
    auto read = [&](ULONGLONG at, BYTE* buffer, size_t length) {
        size_t got = 0;
        return file.Seek(static_cast<LONGLONG>(at)) && file.Read(buffer, length, got) && got == length;
    };
    for (;;) {
        BYTE footer[32];
        if (end >= firstFrame + 32 && read(end - 32, footer, 32) && std::memcmp(footer, "APETAGEX", 8) == 0) {
            // The size counts the items and the footer; a header, when flagged, comes before them.
            const ULONGLONG length = ULONGLONG{Le32(footer + 12)} + ((Le32(footer + 20) & 0x80000000u) ? 32 : 0);
            if (length >= 32 && length <= end - firstFrame) {
                end -= length;
                continue;
            }
        }
        BYTE lyrics[15];
        if (end >= firstFrame + 15 && read(end - 15, lyrics, 15)) {
            if (std::memcmp(lyrics + 6, "LYRICS200", 9) == 0) {
                ULONGLONG length = 0;
                bool digits = true;
                for (int i = 0; i < 6; ++i) {
                    digits = digits && lyrics[i] >= '0' && lyrics[i] <= '9';
                    length = length * 10 + (lyrics[i] - '0');
                }
                BYTE begin[11];
                if (digits && length + 15 <= end - firstFrame && read(end - 15 - length, begin, 11) &&
                    std::memcmp(begin, "LYRICSBEGIN", 11) == 0) {
                    end -= length + 15;
                    continue;
                }
            } else if (std::memcmp(lyrics + 6, "LYRICSEND", 9) == 0) {
                // The first version gives no size: its text is at most 5,100 bytes.
                constexpr size_t kMaxLyrics = 5100 + 11 + 9;
                const size_t span = static_cast<size_t>(std::min<ULONGLONG>(kMaxLyrics, end - firstFrame));
                std::vector<BYTE> text(span);
                if (read(end - span, text.data(), span)) {
                    const std::string_view view(reinterpret_cast<const char*>(text.data()), span);
                    const size_t at = view.rfind("LYRICSBEGIN");
                    if (at != std::string_view::npos) {
                        end -= span - at;
                        continue;
                    }
                }
            }
        }
        return end;
    }
}

void CheckWaveFormat(const CFileHandle& file, BYTE* probe) {
    const size_t n = ReadProbe(file, 0, probe);
    if (n < 44) Fail(E_FAIL);
    size_t i = n - 4;
    for (size_t j = 0; j + 5 <= n; ++j) {
        if (std::memcmp(&probe[j], "fmt ", 4) == 0) {
            i = j;
            break;
        }
    }
    if (kProbeBytes - i < 48) Fail(E_FAIL);
    const unsigned tag = probe[i + 8] | probe[i + 9] << 8;
    if ((tag & 0xFF) == 1) Fail(E_INVALIDARG);
    if (tag == 0xFFFE && probe[i + 32] == 1) Fail(E_INVALIDARG);
}

}  // namespace

void CMp3FileInfo::Open(std::u16string_view path) {
    *this = CMp3FileInfo();
    CMp3FileInfo r;
    r.m_strPath.assign(path);

    CFileHandle file = CFileHandle::OpenForReading(r.m_strPath);
    if (!file.IsOpen() || !file.Size(r.m_ullFileSize)) Fail(E_FAIL);

    BYTE head[12];
    size_t got = 0;
    if (!file.Read(head, sizeof head, got) || got < sizeof head) Fail(E_FAIL);

    const std::unique_ptr<BYTE[]> probe(new BYTE[kProbeBytes]);
    if (std::memcmp(head, "ID3", 3) == 0) {
        r.m_bId3v2 = true;
        r.m_bFixedId3 = std::memcmp(head + 3, "\x03\x00\x00\x00\x03\x7F\x75", 7) == 0;
        r.m_dwDataOffset = ((head[6] * 128u + head[7]) * 128u + head[8]) * 128u + head[9] + 10u;
    } else if (std::memcmp(head, "RIFF", 4) == 0) {
        if (std::memcmp(head + 8, "RMP3", 4) == 0) {
            r.m_bRiffMp3 = true;
        } else if (std::memcmp(head + 8, "WAVE", 4) == 0) {
            CheckWaveFormat(file, probe.get());
            r.m_bWave = true;
        } else {
            Fail(E_FAIL);
        }
    }

    // A file shorter than a trailing tag cannot hold one: the probe is skipped
    // rather than seeking before the start of the file.
    if (r.m_ullFileSize >= 128) {
        BYTE tag[3];
        if (!file.Seek(-128, FILE_END) || !file.Read(tag, sizeof tag, got) || got < sizeof tag) Fail(E_UNEXPECTED);
        r.m_bId3v1 = LowerAscii(tag[0]) == 't' && LowerAscii(tag[1]) == 'a' && LowerAscii(tag[2]) == 'g';
    }

    const size_t n = ReadProbe(file, r.m_dwDataOffset, probe.get());
    if (n < 4) Fail(E_FAIL);
    const ptrdiff_t first = FindFirstFrame(probe.get(), n, r.m_firstFrame);
    if (first < 0) Fail(E_FAIL);
    r.m_dwFirstFrameOffset = r.m_dwDataOffset + static_cast<DWORD>(first);

    // Only the presence of the encoder's text counts; nothing is taken from it.
    if (file.Seek(r.m_dwFirstFrameOffset) && file.Read(probe.get(), kLameProbeBytes, got)) {
        r.m_infoTag = ParseMp3InfoTag(probe.get(), got, r.m_firstFrame);
        for (size_t i = 0; got == kLameProbeBytes && i <= kLameProbeBytes - 5; ++i) {
            if (std::memcmp(&probe[i], "LAME", 4) == 0) {
                r.m_bLame = true;
                break;
            }
        }
    }

    r.m_bOpened = true;
    *this = std::move(r);
}

void CMp3FileInfo::CheckOpened() const {
    if (!m_bOpened) Fail(E_FAIL);
}

bool CMp3FileInfo::IsRiffMp3() const {
    CheckOpened();
    return m_bRiffMp3;
}

bool CMp3FileInfo::IsWave() const {
    CheckOpened();
    return m_bWave;
}

bool CMp3FileInfo::HasFixedId3Tag() const {
    CheckOpened();
    return m_bFixedId3;
}

bool CMp3FileInfo::HasLameTag() const {
    CheckOpened();
    return m_bLame;
}

bool CMp3FileInfo::HasId3v1Tag() const {
    CheckOpened();
    return m_bId3v1;
}

bool CMp3FileInfo::HasId3v2Tag() const {
    CheckOpened();
    return m_bId3v2;
}

bool CMp3FileInfo::IsVbr() const {
    CheckOpened();
    return m_bVbr;
}

DWORD CMp3FileInfo::GetDataOffset() const {
    CheckOpened();
    return m_dwDataOffset;
}

DWORD CMp3FileInfo::GetFirstFrameOffset() const {
    CheckOpened();
    return m_dwFirstFrameOffset;
}

ULONGLONG CMp3FileInfo::GetFileSize() const {
    CheckOpened();
    return m_ullFileSize;
}

const CMp3FrameHeader& CMp3FileInfo::GetFirstFrame() const {
    CheckOpened();
    return m_firstFrame;
}

DWORD CMp3FileInfo::GetFrameCount() const {
    CheckOpened();
    return m_dwFrameCount;
}

const Mp3InfoTag& CMp3FileInfo::GetInfoTag() const {
    CheckOpened();
    return m_infoTag;
}

ULONGLONG CMp3FileInfo::GetDurationUnits() const {
    CheckOpened();
    return m_ullDurationUnits;
}

bool CMp3FileInfo::ScanWholeFile() {
    CheckOpened();
    if (m_dwFrameCount == 0) m_lDurationMs = Walk();
    return m_dwFrameCount != 0;
}

LONG CMp3FileInfo::GetDurationMs() {
    CheckOpened();
    if (m_lDurationMs == 0) m_lDurationMs = Scan();
    return m_lDurationMs;
}

DWORD CMp3FileInfo::GetAverageBitrate() {
    CheckOpened();
    if (m_dwAverageBitrate == 0) m_lDurationMs = Scan();
    return m_dwAverageBitrate;
}

// Walks frame by frame from the first frame: a valid header advances by its
// frame length, anything else by one byte. The file is read in large
// sequential blocks; the result equals a seek and 4-byte read per position.
LONG CMp3FileInfo::Scan() {
    if (m_ullFileSize >= kScanLimit) return -1;
    return Walk();
}

LONG CMp3FileInfo::Walk() {
    CFileHandle file = CFileHandle::OpenForReading(m_strPath);
    if (!file.IsOpen()) return -1;

    const ULONGLONG end = TrailingTagsStart(file, m_ullFileSize, m_bId3v1, m_dwFirstFrameOffset);
    // A small file needs no more than its own size (four bytes at least: a header).
    const size_t blockBytes = static_cast<size_t>(std::min<ULONGLONG>(kScanBlockBytes, std::max<ULONGLONG>(m_ullFileSize, 4)));
    std::unique_ptr<BYTE[]> block(new BYTE[blockBytes]);
    ULONGLONG blockStart = 0;
    size_t blockLength = 0;
    ULONGLONG filePointer = ~ULONGLONG{0};  // unknown: the tag probe moved it

    // Makes the 4 bytes at position available, as far as the file has them.
    auto available = [&](ULONGLONG position) {
        if (position - blockStart + 4 <= blockLength) return true;
        size_t keep = 0;
        if (position < blockStart + blockLength) {
            keep = static_cast<size_t>(blockStart + blockLength - position);
            std::memmove(block.get(), block.get() + (position - blockStart), keep);
        }
        const ULONGLONG readAt = position + keep;
        if (readAt != filePointer) {
            if (!file.Seek(static_cast<LONGLONG>(readAt))) return false;
            filePointer = readAt;
        }
        size_t got = 0;
        if (!file.Read(block.get() + keep, blockBytes - keep, got)) return false;
        filePointer += got;
        blockStart = position;
        blockLength = keep + got;
        return blockLength >= 4;
    };

    double totalSeconds = 0.0;
    ULONGLONG units = 0;
    DWORD count = 0;
    ULONGLONG sum = 0;
    DWORD previous = 0;
    bool vbr = false;
    for (ULONGLONG position = m_dwFirstFrameOffset; position < end;) {
        if (!available(position)) break;
        CMp3FrameHeader h;
        if (h.Parse(block.get() + (position - blockStart), 4) != S_OK) {
            ++position;
            continue;
        }
        const DWORD bitrate = h.GetBitrate();
        totalSeconds += h.GetFrameDuration();
        units += ULONGLONG{h.GetSamplesPerFrame()} * (kDurationUnitsPerSecond / h.GetSampleRate());
        position += h.GetFrameLength();
        ++count;
        if (previous != 0 && bitrate != previous) vbr = true;
        sum += bitrate;
        previous = bitrate;
    }

    m_dwFrameCount = count;
    m_ullDurationUnits = units;
    m_bVbr = vbr;
    // No frame at all (the file changed since Open, or its only header lies
    // in the trailing tag's bytes): no duration and no average, never a
    // division by zero.
    if (count == 0) {
        m_dwAverageBitrate = 0;
        return -1;
    }
    m_dwAverageBitrate = static_cast<DWORD>(sum / count);
    const double ms = totalSeconds * 1000.0;
    return ms >= static_cast<double>(std::numeric_limits<LONG>::max()) ? std::numeric_limits<LONG>::max()
                                                                        : static_cast<LONG>(ms);
}
