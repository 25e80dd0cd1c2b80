// The exact length of a PCM stream, known before its first byte from the
// file's frames as the scan counted them: what the decoder delivers, less the
// encoder's tag frame and (with a LAME tag) the encoder's delay and padding,
// then as many output samples as the converted rate puts within the music.
#pragma once

#include <win/types.h>

#include "media/Mp3FileInfo.h"
#include "media/Mp3InfoTag.h"

// Samples per channel at the file's own rate. durationUnits counts every
// frame the scan met, the tag frame included; unitsPerSecond is the scan's
// unit (a multiple of every MPEG rate).
// frameCount: the frames scanned, the tag frame included. The encoder's
// padding is cut only where the stream holds no more frames than the tag
// says the encoder wrote (spliced or appended audio keeps everything).
LONGLONG PcmMusicSamples(ULONGLONG durationUnits, ULONGLONG unitsPerSecond, DWORD firstFrameSamples, DWORD sampleRate,
                         const Mp3InfoTag& tag, ULONGLONG frameCount);

// The same for a file whose frames were scanned: its own rate.
LONGLONG PcmMusicSamples(const CMp3FileInfo& info);

// Output samples per channel: the grid points k / outRate that lie before
// the music's end, the grid starting on its first sample.
LONGLONG PcmOutputSamples(LONGLONG musicSamples, DWORD inRate, DWORD outRate);
