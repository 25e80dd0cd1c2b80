// Generated music libraries for the library's tests and benchmarks: tones
// encoded at run time, tagged with TagLib the way taggers write them, cover
// pictures drawn in code, and the server's modules registered into a
// registry of the process's own so that the library asks the real classes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Client.h"
#include "Tags.h"
#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

namespace kvo::test {

// The server's modules registered (kvoregsvr) into a registry in a temp
// folder, KVO_REGISTRY pointing at it, COM set up, one client: for the life
// of the process. The client is never released (the modules' statics go
// before the program's); the folder goes at exit.
class LibraryServer {
public:
    static LibraryServer& Get();
    const host::ServerClient& client() const { return *m_client; }

private:
    explicit LibraryServer(const TempDir& dir);
    host::ServerClient* m_client = nullptr;
};

enum class TagKind { None, Id3v2, Id3v1, Ape };

struct TrackSpec {
    std::string relative;  // inside the library, '/'-separated; .mp3, .wav or .rmp
    library::TrackTags tags;
    TagKind kind = TagKind::Id3v2;  // .mp3; the RIFF kinds get RIFF INFO
    Bytes cover;                    // an ID3v2 front cover when not empty
    int durationMs = 300;
    const Bytes* audio = nullptr;  // when set, these MPEG bytes in place of a tone
};

// A short stereo MP3 tone, encoded once per process.
const Bytes& ShortTone();
// Writes the audio and its tags below root; returns the file's path.
std::filesystem::path WriteTrack(const std::filesystem::path& root, const TrackSpec& spec);
// Tags an existing file in place, replacing any tags of that kind.
void WriteTags(const std::filesystem::path& file, const TrackSpec& spec);

// A picture of width x height (a gradient, so that it compresses as photos do).
Bytes MakePng(int width, int height);
Bytes MakeJpeg(int width, int height);

// count tracks in albums of tracksPerAlbum below root: "Artist N/Album M/NN Title.mp3",
// with full ID3v2 tags, genres cycling through four, discs of ten tracks,
// a cover per album when covers is set.
std::vector<TrackSpec> AlbumLibrary(size_t count, size_t tracksPerAlbum, bool covers);

}  // namespace kvo::test
