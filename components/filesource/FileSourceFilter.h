// The system's file source filter: loads an MPEG audio file, an MPEG audio
// WAVE file or a RIFF "RMP3" file and offers, on its "Output" pin, only the
// MPEG audio elementary stream inside: from the first frame to the end of the
// audio, without ID3v2 tag, RIFF chunk headers or trailing 128-byte tag.
#pragma once

#include <win/dshow.h>

namespace kvo::filesource {

// Where the elementary stream lies in a file: [begin, end).
struct StreamRange {
    int64_t begin = 0;
    int64_t end = 0;
};

HRESULT CreateFileSourceFilter(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace kvo::filesource
