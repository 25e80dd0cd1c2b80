// Generated input files for the info-object tests and benchmarks: every kind
// of file the object has to judge, and mixed sets of many files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

namespace kvo::test {

// count frames of one header, back to back.
Bytes Stream(const FrameSpec& header, size_t count = 40);
// Frames of one header, padded as an encoder pads them to hold the bit rate, cut
// to exactly bytes (the last frame may be partial).
Bytes StreamOfSize(const FrameSpec& header, size_t bytes);
// A 128 kbit/s 44.1 kHz stereo MPEG-1 Layer III file with an ID3v2 tag in
// front and an ID3v1 tag behind, exactly totalBytes long; frames() of them.
struct TaggedFile {
    Bytes bytes;
    size_t frames = 0;
};
TaggedFile TaggedMp3(size_t totalBytes);
// 5,708 Layer III frames and one Layer I frame at 32 kHz: 205.5 s exactly.
Bytes ThreeMinutesTwentyFiveAndAHalf();

// One file of each kind the profile choice tells apart, small enough to be
// analysed many times over.
struct NamedFile {
    std::string name;
    Bytes bytes;
};
std::vector<NamedFile> KindsOfFiles();

// count files of mixed kinds and sizes (log-uniform, minBytes to maxBytes),
// the same on every run; their paths.
std::vector<std::u16string> WriteMixedFiles(const TempDir& dir, size_t count, size_t minBytes, size_t maxBytes);

}  // namespace kvo::test
