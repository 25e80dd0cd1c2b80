#include "Tags.h"

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kvo::library {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "3/12" and "3" give 3; anything else 0.
int LeadingNumber(const std::string& text) {
    const long n = std::strtol(text.c_str(), nullptr, 10);
    return n > 0 && n < 100000 ? static_cast<int>(n) : 0;
}

// Fills what is still empty from the tag's properties: the first tag in
// precedence order that has a field gives it. Tag::properties() is not
// virtual, so each kind is asked through its own type.
template <class TagType>
void Merge(TrackTags& into, const TagType* tag) {
    if (!tag || tag->isEmpty()) return;
    const TagLib::PropertyMap properties = tag->properties();
    auto text = [&](const char* key) -> std::string {
        auto it = properties.find(key);
        if (it == properties.end() || it->second.isEmpty()) return {};
        return it->second.front().stripWhiteSpace().to8Bit(true);
    };
    auto fill = [](std::string& field, std::string value) {
        if (field.empty()) field = std::move(value);
    };
    auto fillNumber = [](int& field, int value) {
        if (field == 0) field = value;
    };
    fill(into.title, text("TITLE"));
    fill(into.artist, text("ARTIST"));
    fill(into.albumArtist, text("ALBUMARTIST"));
    fill(into.album, text("ALBUM"));
    fill(into.genre, text("GENRE"));
    fillNumber(into.track, LeadingNumber(text("TRACKNUMBER")));
    fillNumber(into.disc, LeadingNumber(text("DISCNUMBER")));
    // "2001", "2001-05-17".
    const int year = LeadingNumber(text("DATE"));
    fillNumber(into.year, year >= 1000 && year <= 9999 ? year : 0);
}

std::optional<Picture> FrontCover(TagLib::ID3v2::Tag* tag) {
    if (!tag) return std::nullopt;
    const TagLib::ID3v2::FrameList& frames = tag->frameListMap()["APIC"];
    const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;
    for (TagLib::ID3v2::Frame* frame : frames) {
        auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (!picture || picture->picture().isEmpty()) continue;
        if (picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) {
            chosen = picture;
            break;
        }
        // Without a front cover, the first picture stands for the album.
        if (!chosen) chosen = picture;
    }
    if (!chosen) return std::nullopt;
    Picture p;
    const TagLib::ByteVector data = chosen->picture();
    p.bytes.assign(data.data(), data.data() + data.size());
    p.mimeType = Lower(chosen->mimeType().to8Bit(true));
    return p;
}

}  // namespace

namespace {

// A file as TagLib reads it, read only: a file TagLib opens for writing
// tells the folder's watcher it was written when it is closed. Read with
// pread at a position of its own: TagLib's own stream goes through stdio,
// whose every open and close takes one lock of the whole process, which
// the library's workers queued on.
class ReadOnlyFile : public TagLib::IOStream {
public:
    // Opens path itself unless given it open as fd, which stays the caller's.
    ReadOnlyFile(const std::filesystem::path& path, int fd) : m_path(path.string()), m_fd(fd), m_owned(fd < 0) {
        if (m_owned) m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_length = static_cast<long>(st.st_size);
    }
    ~ReadOnlyFile() override {
        if (m_owned && m_fd >= 0) close(m_fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    TagLib::FileName name() const override { return m_path.c_str(); }
    bool isOpen() const override { return m_fd >= 0; }
    bool readOnly() const override { return true; }

    TagLib::ByteVector readBlock(unsigned long length) override {
        if (m_fd < 0 || m_position >= m_length) return {};
        TagLib::ByteVector block(static_cast<unsigned int>(std::min<unsigned long>(length, static_cast<unsigned long>(m_length - m_position))));
        size_t got = 0;
        while (got < block.size()) {
            const ssize_t n = pread(m_fd, block.data() + got, block.size() - got, m_position + static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        block.resize(static_cast<unsigned int>(got));
        m_position += static_cast<long>(got);
        return block;
    }

    void seek(long offset, Position p = Beginning) override {
        const long from = p == Beginning ? 0 : p == Current ? m_position : m_length;
        m_position = std::max(0L, from + offset);
    }
    void clear() override {}
    long tell() const override { return m_position; }
    long length() override { return m_length; }

    // Never written.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}

private:
    std::string m_path;
    int m_fd = -1;
    bool m_owned = true;
    long m_length = 0;
    long m_position = 0;
};

}  // namespace

FileTags ReadFileTags(const std::filesystem::path& path, int fd) {
    FileTags out;
    const std::string ext = Lower(path.extension().string());
    // Audio properties come from the server's classes; TagLib reads tags only.
    ReadOnlyFile stream(path, fd);
    if (!stream.isOpen()) {
        out.tags.title = path.stem().string();
        return out;
    }
    if (ext == ".mp3") {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (file.isValid()) {
            Merge(out.tags, file.ID3v2Tag());
            Merge(out.tags, file.APETag());
            Merge(out.tags, file.ID3v1Tag());
            out.frontCover = FrontCover(file.ID3v2Tag());
        }
    } else if (ext == ".wav" || ext == ".rmp") {
        // TagLib's WAVE reader walks any RIFF file's chunks, RIFF MP3 included.
        TagLib::RIFF::WAV::File file(&stream, false);
        if (file.isValid()) {
            if (file.hasID3v2Tag()) Merge(out.tags, file.ID3v2Tag());
            if (file.hasInfoTag()) Merge(out.tags, file.InfoTag());
            if (file.hasID3v2Tag()) out.frontCover = FrontCover(file.ID3v2Tag());
        }
    }
    if (out.tags.title.empty()) out.tags.title = path.stem().string();
    return out;
}

}  // namespace kvo::library
