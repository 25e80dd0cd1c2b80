/*
 * Connects the library's index to the streaming server through two callbacks: one tells the server
 * what is already known of a file, the other answers requests for covers and for the library's
 * page. The callbacks run after ServeLibrary has returned and hold references to the index, and
 * the first also to the server client, so both must live as long as the streaming server may call
 * them.
 */
#include "LibraryServing.h"

#include "LibraryPage.h"

#include <charconv>
#include <chrono>
#include <filesystem>

namespace kvo::library {

namespace {

// nullopt means that the path is not about covers, and the route goes on to LibraryPage. Under the
// prefix, a malformed number such as "/cover/12x" gives 404 just as an unknown id does.
std::optional<host::HttpResponse> CoverAnswer(LibraryIndex& index, const std::string& path) {
    constexpr std::string_view kPrefix = "/cover/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::string_view digits = std::string_view(path).substr(kPrefix.size());
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    host::HttpResponse r;
    std::optional<Thumbnail> cover;
    if (ec == std::errc() && end == digits.data() + digits.size() && id > 0) cover = index.Cover(id);
    if (!cover) {
        r.status = 404;
        r.content = "no such cover\n";
        r.contentType = "text/plain; charset=utf-8";
        return r;
    }
    r.status = 200;
    r.content.assign(cover->bytes.begin(), cover->bytes.end());
    r.contentType = cover->mimeType;
    r.Set("contentFeatures.dlna.org", "DLNA.ORG_PN=" + cover->dlnaProfile);
    r.Set("Cache-Control", "max-age=3600");
    return r;
}

}  // namespace

void ServeLibrary(host::StreamingServer& streaming, MusicLibrary& library, const host::ServerClient& server) {
    LibraryIndex& index = library.index();
    streaming.library().SetKnown([&index, &server](const host::CatalogEntry& e) -> std::optional<std::vector<host::ProfileView>> {
        const std::optional<TrackRecord> t = index.TrackByFileId(e.id);
        // The catalog counts time on the file clock, the index since 1970.
        const auto written = std::chrono::file_clock::to_sys(std::filesystem::file_time_type(std::filesystem::file_time_type::duration(e.modified)));
        // In nanoseconds, the unit of the stamps that Walk takes.
        const int64_t modified = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
        // The stored profiles count only while path, size and modification time all match the
        // record.
        if (!t || t->relative != e.relative || t->stamp != FileStamp{e.size, modified}) return std::nullopt;
        std::vector<host::ProfileView> out;
        for (ProfileRecord& p : index.Profiles(t->id)) out.push_back({server.MakeProfile(p.facts), std::move(p.info), std::move(p.infoError)});
        return out;
    });
    // The root path "/" has no file name, so the whole path becomes the title.
    const std::string title = library.root().filename().empty() ? library.root().string() : library.root().filename().string();
    streaming.SetRoute([&index, title](const std::string& path, const host::HttpRequest& request) {
        if (std::optional<host::HttpResponse> cover = CoverAnswer(index, path)) return cover;
        return LibraryPage(index, title, path, request);
    });
}

}  // namespace kvo::library
