// Walks the frames of an MPEG audio stream read through IAsyncReader exactly
// as the system's file analysis scans a file: at each position a valid
// header is a frame and the walk jumps its length, anything else moves one
// byte on; the walk stops past the end position or where fewer than four
// bytes remain.
#pragma once

#include <vector>
#include <strmbase/mpegheader.h>
#include <win/dshow.h>

namespace kvo::graph {

// Time on the splitter's time line, in units of 1/14,112,000 s: the least
// common multiple of every MPEG sample rate, so each frame lasts a whole
// number of units and sums of frames are exact.
constexpr int64_t kFineUnitsPerSecond = 14112000;

inline int64_t FrameFineUnits(const strm::MpegHeader& h) {
    return int64_t{h.samples} * (kFineUnitsPerSecond / h.sampleRate);
}
inline REFERENCE_TIME TimeOfFine(int64_t fine) {
    return static_cast<REFERENCE_TIME>(static_cast<__int128>(fine) * UNITS / kFineUnitsPerSecond);
}
inline REFERENCE_TIME TimeOfFineRoundedUp(int64_t fine) {
    const __int128 n = static_cast<__int128>(fine) * UNITS;
    return static_cast<REFERENCE_TIME>((n + kFineUnitsPerSecond - 1) / kFineUnitsPerSecond);
}

class CFrameWalker {
public:
    // total: bytes in the stream; end: the last position a frame may start at.
    CFrameWalker(IAsyncReader* reader, int64_t total, int64_t end);

    void SeekTo(int64_t pos) { pos_ = pos; }
    // The next frame at or after the current position, which then moves past
    // it. S_FALSE at the end of the stream; a read failure is returned.
    HRESULT Next(strm::MpegHeader& header, int64_t& framePos);
    // The bytes of the frame at pos, zero-filled where the stream ends first.
    HRESULT CopyFrame(int64_t pos, uint32_t len, uint8_t* dst);
    // Whether a frame could start at pos: S_OK with a valid header there,
    // S_FALSE at or past the end of the stream, E_FAIL for anything else.
    HRESULT HeaderAt(int64_t pos);

private:
    HRESULT Fill(int64_t pos, uint32_t need);

    IAsyncReader* reader_;
    const int64_t total_;
    const int64_t end_;
    int64_t pos_ = 0;
    std::vector<uint8_t> window_;
    int64_t windowPos_ = 0;
    int64_t windowLen_ = 0;  // valid bytes in the window
};

}  // namespace kvo::graph
