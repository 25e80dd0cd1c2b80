// What a person browsing music sees of a file: its tags and its front cover,
// read with TagLib from the tag kinds each accepted file kind carries (MP3:
// ID3v2, APEv2, ID3v1 in that order of precedence; the RIFF kinds: an
// embedded ID3v2 tag before RIFF INFO).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvo::library {

struct TrackTags {
    std::string title;
    std::string artist;
    std::string albumArtist;
    std::string album;
    std::string genre;
    int track = 0;  // 0: none
    int disc = 0;
    int year = 0;
};

struct Picture {
    std::vector<uint8_t> bytes;
    std::string mimeType;  // as the tag declares it; may be empty or wrong
};

struct FileTags {
    TrackTags tags;
    std::optional<Picture> frontCover;
};

// The tags of a file; what cannot be read is left empty (a file without tags,
// or with damaged ones, is still a file the server may serve). A file
// without a title gets its name without the extension. Given fd (path opened
// read-only by the caller, who closes it), the tags are read from it.
FileTags ReadFileTags(const std::filesystem::path& path, int fd = -1);

}  // namespace kvo::library
