// The frame walk behind time seeks in files whose bit rate varies: counts
// decoded samples frame by frame from a frame start up to a target.
#pragma once

#include <win/types.h>

class CMp3Handler {
public:
    virtual ~CMp3Handler() = default;

    // Walks the frames of file from startOffset (where a frame begins) until
    // targetSamples samples per channel are reached, reading sequentially
    // through one buffer of bufferBlocks × 128 bytes. On success returns true,
    // sets offset to the start (stopAtFrameStart) or the end of the frame that
    // reached the target and samplesAtOffset to the samples before offset,
    // and leaves the file pointer at offset. Returns false, outputs untouched,
    // when a read fails, the buffer is too small for a frame, or the file ends
    // first. Offsets are 64-bit, so files over 4 GiB walk right; the target is
    // 64-bit so that long times at high rates do not wrap. Raises nothing.
    bool FindSampleOffset(HANDLE file, LONGLONG targetSamples, LONGLONG startOffset, DWORD bufferBlocks,
                          bool stopAtFrameStart, LONGLONG& samplesAtOffset, LONGLONG& offset) const noexcept;
};
