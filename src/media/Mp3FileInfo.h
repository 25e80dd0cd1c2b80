// The analysis of one MPEG audio file: container and tags, the first frame,
// and (on demand) duration, average bit rate and the varying-rate flag from
// a scan of every frame.
#pragma once

#include <string>
#include <string_view>

#include "media/Mp3FrameHeader.h"
#include "media/Mp3InfoTag.h"

class CMp3FileInfo {
public:
    // Files this size or larger get no duration and no average bit rate.
    static constexpr ULONGLONG kScanLimit = 0xA00000;

    // Raises E_FAIL, E_INVALIDARG (PCM WAVE) or E_UNEXPECTED (trailing-tag
    // probe); on failure the object is left unopened.
    void Open(std::u16string_view path);

    // All accessors raise E_FAIL until Open has succeeded.
    bool IsRiffMp3() const;
    bool IsWave() const;
    bool HasFixedId3Tag() const;
    bool HasLameTag() const;
    bool HasId3v1Tag() const;
    bool HasId3v2Tag() const;
    // Meaningful once GetDurationMs or GetAverageBitrate has scanned the file.
    bool IsVbr() const;
    DWORD GetDataOffset() const;
    DWORD GetFirstFrameOffset() const;
    ULONGLONG GetFileSize() const;
    const CMp3FrameHeader& GetFirstFrame() const;
    // Milliseconds; −1 when the file is not scanned (10 MiB or more, cannot be
    // reopened, or holds no frame at all).
    LONG GetDurationMs();
    // bit/s; 0 when not available. Scans again on every call while it is 0.
    DWORD GetAverageBitrate();
    // Frames the scan counted.
    DWORD GetFrameCount() const;
    // The encoder's tag in the first frame, when it holds one.
    const Mp3InfoTag& GetInfoTag() const;
    // The scanned frames' total duration in units of 1/14,112,000 s: a whole
    // number for every MPEG sample rate, so that it is exact.
    ULONGLONG GetDurationUnits() const;
    // Scans now whatever the file's size (a file of 10 MiB or more is
    // otherwise never scanned); false when no frame was found.
    bool ScanWholeFile();

    static constexpr ULONGLONG kDurationUnitsPerSecond = 14112000;

private:
    void CheckOpened() const;
    LONG Scan();
    LONG Walk();

    std::u16string m_strPath;
    bool m_bRiffMp3 = false;
    bool m_bWave = false;
    bool m_bOpened = false;
    bool m_bFixedId3 = false;
    bool m_bLame = false;
    bool m_bId3v1 = false;
    bool m_bId3v2 = false;
    bool m_bVbr = false;
    DWORD m_dwDataOffset = 0;
    DWORD m_dwFirstFrameOffset = 0;
    ULONGLONG m_ullFileSize = 0;
    LONG m_lDurationMs = 0;
    DWORD m_dwFrameCount = 0;
    ULONGLONG m_ullDurationUnits = 0;
    Mp3InfoTag m_infoTag;
    DWORD m_dwAverageBitrate = 0;
    CMp3FrameHeader m_firstFrame;
};
