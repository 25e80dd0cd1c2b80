/*
 * Builds the input and the environment for the library's tests. A TrackSpec goes through
 * WriteTrack, which picks or encodes the MPEG bytes, wraps them when the extension asks for it,
 * writes the file and then hands it to WriteTags, which opens it again through TagLib.
 * AlbumLibrary makes specs only and writes nothing; the caller passes each one to WriteTrack.
 * LibraryServer stands apart from this: its first use registers the modules and prepares the
 * process, so it must come before anything that needs a client.
 */
#include "LibraryFiles.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <win/objbase.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/Process.h"
#include "support/ToneEncoder.h"

namespace kvo::test {

namespace fs = std::filesystem;

// The folder is initialised first because the constructor puts the registry in it. Should the
// constructor throw, the pointer's initialisation does not count as done and the next call tries
// again, in the same folder.
LibraryServer& LibraryServer::Get() {
    static const TempDir dir;
    static LibraryServer* server = new LibraryServer(dir);
    return *server;
}

LibraryServer::LibraryServer(const TempDir& dir) {
    const fs::path bin = KVO_BIN_DIR;
    const fs::path registry = dir.path() / "registry";
    // The registry is filled by a separate process, given 60 seconds, and only then does
    // KVO_REGISTRY point this process at it. The variable is set before COM is initialised and the
    // client is made, so that both find it in place.
    const e2e::ProcessResult r = e2e::RunProgram(
        {(bin / "kvoregsvr").string(), "--registry", registry.string(), (bin / "KvoMp3Transcoder.so").string(), (bin / "KvoHostObjects.so").string(),
         (bin / "KvoFileSource.ax").string(), (bin / "DlnaSrc.ax").string()},
        {}, std::chrono::seconds(60));
    if (r.exitCode != 0) throw std::runtime_error("kvoregsvr failed: " + r.out + r.err);
    setenv("KVO_REGISTRY", registry.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_client = new host::ServerClient();
}

// Encoded at 96 kbit/s, which is where the bitrate of 96000 expected by the index tests comes
// from.
const Bytes& ShortTone() {
    static const Bytes tone = [] {
        ToneSpec t;
        t.durationMs = 300;
        Mp3Encoding e;
        e.bitrateKbps = 96;
        return EncodeMp3(t, e);
    }();
    return tone;
}

namespace {

// The encoding is named because TagLib otherwise takes the bytes of a std::string as Latin-1.
TagLib::String Utf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }

// Works on TagLib's common base class, so one function serves ID3v2, ID3v1, APE and RIFF INFO.
// That interface has no album artist, disc or picture; the callers add those where the format
// takes them.
void Fill(TagLib::Tag* tag, const library::TrackTags& t) {
    tag->setTitle(Utf8(t.title));
    tag->setArtist(Utf8(t.artist));
    tag->setAlbum(Utf8(t.album));
    tag->setGenre(Utf8(t.genre));
    tag->setYear(static_cast<unsigned>(t.year));
    tag->setTrack(static_cast<unsigned>(t.track));
}

void AddId3v2Extras(TagLib::ID3v2::Tag* tag, const TrackSpec& spec) {
    auto text = [&](const char* id, const std::string& value) {
        if (value.empty()) return;
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
        frame->setText(Utf8(value));
        tag->addFrame(frame);
    };
    // The old frames go first, since addFrame adds beside what is there and tagging a file twice
    // would leave two of each. The tag owns the frames added to it, so the plain new here needs no
    // delete.
    tag->removeFrames("TPE2");
    tag->removeFrames("TPOS");
    tag->removeFrames("APIC");
    text("TPE2", spec.tags.albumArtist);
    if (spec.tags.disc) text("TPOS", std::to_string(spec.tags.disc));
    if (!spec.cover.empty()) {
        auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
        // 0x89 is the first byte of the PNG signature; any other cover is labelled JPEG.
        const bool png = spec.cover.size() > 1 && spec.cover[0] == 0x89;
        picture->setMimeType(png ? "image/png" : "image/jpeg");
        picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        picture->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(spec.cover.data()), static_cast<unsigned>(spec.cover.size())));
        tag->addFrame(picture);
    }
}

std::string Lower(std::string s) {
    // Through unsigned char, because tolower is undefined for the negative values a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

void WriteTags(const fs::path& file, const TrackSpec& spec) {
    const std::string ext = Lower(file.extension().string());
    if (ext == ".mp3") {
        // The false skips reading the audio properties, which tagging does not need.
        TagLib::MPEG::File f(file.c_str(), false);
        if (!f.isValid()) throw std::runtime_error(file.string() + ": TagLib cannot open it");
        switch (spec.kind) {
            // Returns without saving, so tags already in the file stay.
            case TagKind::None: return;
            case TagKind::Id3v2: {
                TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
                Fill(tag, spec.tags);
                AddId3v2Extras(tag, spec);
                // StripOthers removes the tag kinds not named, so the file ends up with this one
                // kind only and a reader cannot fall back on another.
                f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
                return;
            }
            case TagKind::Id3v1:
                Fill(f.ID3v1Tag(true), spec.tags);
                f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripOthers);
                return;
            case TagKind::Ape: {
                TagLib::APE::Tag* tag = f.APETag(true);
                Fill(tag, spec.tags);
                if (!spec.tags.albumArtist.empty()) tag->addValue("ALBUM ARTIST", Utf8(spec.tags.albumArtist));
                if (spec.tags.disc) tag->addValue("DISC", Utf8(std::to_string(spec.tags.disc)));
                f.save(TagLib::MPEG::File::APE, TagLib::File::StripOthers);
                return;
            }
        }
    }
    // Whatever is not .mp3 is opened as RIFF WAVE, .rmp files included.
    TagLib::RIFF::WAV::File f(file.c_str(), false);
    if (!f.isValid()) throw std::runtime_error(file.string() + ": TagLib cannot open it");
    if (spec.kind == TagKind::None) return;
    if (spec.kind == TagKind::Id3v2) {
        Fill(f.ID3v2Tag(), spec.tags);
        AddId3v2Extras(f.ID3v2Tag(), spec);
        f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers);
    } else {
        Fill(f.InfoTag(), spec.tags);
        f.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripOthers);
    }
}

fs::path WriteTrack(const fs::path& root, const TrackSpec& spec) {
    const fs::path path = root / spec.relative;
    fs::create_directories(path.parent_path());
    const std::string ext = Lower(path.extension().string());
    Bytes bytes;
    // Given audio wins over the duration. A duration of 300 shares the cached tone; any other is
    // encoded anew with the encoder's default settings.
    if (spec.audio) {
        bytes = *spec.audio;
    } else if (spec.durationMs == 300) {
        bytes = ShortTone();
    } else {
        ToneSpec t;
        t.durationMs = spec.durationMs;
        bytes = EncodeMp3(t);
    }
    if (ext == ".wav") bytes = WrapWave(bytes, {0x0055, 2, 44100});
    if (ext == ".rmp") bytes = WrapRmp3(bytes);
    {
        // The block closes the stream before WriteTags opens the same path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error(path.string() + ": cannot be written");
    }
    WriteTags(path, spec);
    return path;
}

namespace {

// Colour values wrap at 256: in a 300 x 200 picture the last pixel's third channel is 254 + 96 +
// 120 = 470, stored as 214. The fourth channel, alpha, is always opaque.
std::vector<uint8_t> Gradient(int width, int height, int channels) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>(c == 3 ? 255 : (x * 255 / width + y * 97 / height + c * 60) & 0xff);
    return pixels;
}

// stb calls this with one piece of the picture after another, so it appends to the Bytes passed as
// context.
void Append(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

}  // namespace

Bytes MakePng(int width, int height) {
    Bytes out;
    const std::vector<uint8_t> pixels = Gradient(width, height, 4);
    stbi_write_png_to_func(Append, &out, width, height, 4, pixels.data(), width * 4);
    return out;
}

Bytes MakeJpeg(int width, int height) {
    Bytes out;
    const std::vector<uint8_t> pixels = Gradient(width, height, 3);
    stbi_write_jpg_to_func(Append, &out, width, height, 3, pixels.data(), 90);
    return out;
}

// With 50 tracks an album, i = 57 is album 1, number 7, artist 0: "Artist 00/Album 001/008 Song
// 57.mp3", track 8 of disc 1. Two albums in a row share an artist. tracksPerAlbum must not be 0,
// as it divides.
std::vector<TrackSpec> AlbumLibrary(size_t count, size_t tracksPerAlbum, bool covers) {
    static const char* kGenres[] = {"Jazz", "Rock", "Folk", "Ambient"};
    std::vector<TrackSpec> specs;
    std::vector<Bytes> albumCovers;
    for (size_t i = 0; i < count; ++i) {
        const size_t album = i / tracksPerAlbum;
        const size_t number = i % tracksPerAlbum;
        const size_t artist = album / 2;
        TrackSpec s;
        char name[160];
        std::snprintf(name, sizeof name, "Artist %02zu/Album %03zu/%03zu Song %zu.mp3", artist, album, number + 1, i);
        s.relative = name;
        s.tags.title = "Song " + std::to_string(i);
        s.tags.artist = "Artist " + std::to_string(artist);
        s.tags.album = "Album " + std::to_string(album);
        s.tags.genre = kGenres[album % 4];
        s.tags.year = 1990 + static_cast<int>(album % 30);
        s.tags.track = static_cast<int>(number % 10 + 1);
        s.tags.disc = static_cast<int>(number / 10 + 1);
        if (covers) {
            // Albums come in rising order, so a new one is always the next element and
            // albumCovers[album] exists. The pictures of all albums are identical bytes.
            if (albumCovers.size() <= album) albumCovers.push_back(MakeJpeg(300, 300));
            s.cover = albumCovers[album];
        }
        specs.push_back(std::move(s));
    }
    return specs;
}

}  // namespace kvo::test
