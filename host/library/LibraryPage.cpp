/*
 * Answers requests for the library's page and its JSON index: Read turns the query into a View,
 * List fetches one page of rows from the index into a Listing, and Html or Json renders it. Both
 * renderers work from the same View and Listing and go back to the index only for a track's
 * profiles and, in the page, the track count. Nothing is kept between requests; the state of a
 * view travels in the addresses that Link builds and Read takes apart. A search text in the View
 * takes precedence over the container it names.
 */
#include "LibraryPage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

#include "MediaLibrary.h"
#include "Text.h"

namespace kvo::library {

namespace {

// emplace keeps the first value met when a name comes twice, so a repeated "page" does not
// override the earlier one.
std::map<std::string, std::string> Query(const host::HttpRequest& request) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : request.query) out.emplace(name, value);
    return out;
}

// Absent, malformed, overflowing, zero and negative values come out as 0, which Read treats as not
// given. The number must fill the whole text: "12" gives 12, while "12x" and "-3" give 0.
int64_t Number(const std::map<std::string, std::string>& q, const char* name) {
    auto it = q.find(name);
    if (it == q.end()) return 0;
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    return ec == std::errc() && end == it->second.data() + it->second.size() && n > 0 ? n : 0;
}

// Percent-encodes what is not a letter, a digit or one of - _ . ~, so that a search text holding &
// or = stays one value in the address. It works byte by byte: a space becomes %20, and the UTF-8
// bytes C3 A9 become %C3%A9.
std::string UrlText(std::string_view s) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char because isalnum is undefined for other negative values, and c >> 4
    // must stay within 0 to 15 to index the digits.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', kDigits[c >> 4], kDigits[c & 15]};
    }
    return out;
}

// Minutes are not split into hours: 3725000 ms gives 62:05. Part seconds are cut off, so 59999 ms
// gives 0:59. A negative length gives an empty text.
std::string Duration(int64_t ms) {
    if (ms < 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(ms / 60000), static_cast<long long>(ms / 1000 % 60));
    return text;
}

// What a browser is asked whether it can play: the stored stream's type, with
// its codec where the profile names one.
std::string PlayType(const ProfileRecord& p) {
    if (p.facts.name == "MP3") return "audio/mpeg; codecs=\"mp3\"";
    return p.facts.mediaType;
}

// What Read makes of a request, and what Html needs to link to the pages before and after. kind is
// the name as it was asked for and ref is what it resolved to; for an unknown name ref means the
// albums.
struct View {
    std::string kind;  // "albums", "album", ...
    ContainerRef ref;
    // When this is not empty, List searches the tracks and does not look at ref.
    std::string query;
    int64_t page = 0;  // from 0
};

// One page of rows. List fills the groups, or the tracks, or for a folder both folders and tracks;
// the lists it does not fill stay empty, and the renderers produce no rows for them.
struct Listing {
    std::string heading;
    std::vector<GroupRecord> groups;  // or
    // The kind of the entries in groups, not of the container they were listed from: for the
    // albums of an artist this is Album.
    ContainerKind groupKind = ContainerKind::Album;
    std::vector<FolderRecord> folders;
    std::vector<TrackRecord> tracks;
    // Rows in the whole view, not just on this page; Html works out the number of pages from it.
    int64_t total = 0;
};

// Runs the search when there is a query, otherwise lists the container that ref names. A
// CriteriaError is not caught here but passes on to LibraryPage, which answers it with status 400.
Listing List(LibraryIndex& index, const View& v) {
    Listing l;
    // The first row and the number of rows: page 2 starts at row 400 and takes up to 200.
    const Page page{v.page * kPageRows, kPageRows};
    auto groups = [&](Paged<GroupRecord> p, ContainerKind kind, std::string heading) {
        l.groups = std::move(p.items);
        l.total = p.total;
        l.groupKind = kind;
        l.heading = std::move(heading);
    };
    auto tracks = [&](Paged<TrackRecord> p, std::string heading) {
        l.tracks = std::move(p.items);
        l.total = p.total;
        l.heading = std::move(heading);
    };
    if (!v.query.empty()) {
        // Words of the box: a title, artist or album that contains each.
        std::string criteria;
        std::string word;
        // Adds the collected word to the criteria and clears it; an empty word, as between two
        // spaces, adds nothing. Two words give two bracketed terms joined by "and", so both must
        // match, though one may match the title and the other the artist.
        auto add = [&] {
            if (word.empty()) return;
            std::string quoted;
            // A backslash goes before each quote and backslash, because a bare quote would end the
            // quoted string early and change the meaning of the criteria.
            for (char c : word) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
            criteria += std::string(criteria.empty() ? "" : " and ") + "(dc:title contains \"" + quoted + "\" or upnp:artist contains \"" +
                        quoted + "\" or upnp:album contains \"" + quoted + "\")";
            word.clear();
        };
        for (char c : v.query) {
            if (c == ' ') add();
            else word += c;
        }
        // The last word has no space after it, so the loop leaves it for this call.
        add();
        // A text of spaces alone leaves no criteria; the result is then empty and the index is not
        // searched.
        tracks(criteria.empty() ? Paged<TrackRecord>{} : index.Search({}, criteria, {}, page), "Found for \"" + v.query + "\"");
        return l;
    }
    switch (v.ref.kind) {
        case ContainerKind::Artists: groups(index.Artists(page), ContainerKind::Artist, "Artists"); break;
        case ContainerKind::Genres: groups(index.Genres(page), ContainerKind::Genre, "Genres"); break;
        case ContainerKind::Artist: {
            // The group is needed only for its name here: without it the heading is "Artist" and
            // the albums are still asked for. Album and Genre below ask for tracks only when the
            // group exists.
            const std::optional<GroupRecord> g = index.Group(v.ref);
            groups(index.ArtistAlbums(v.ref.id, page), ContainerKind::Album, g ? g->name : "Artist");
            break;
        }
        case ContainerKind::AllTracks: tracks(index.Tracks(v.ref, page), "All tracks"); break;
        case ContainerKind::Album:
        case ContainerKind::Genre: {
            const std::optional<GroupRecord> g = index.Group(v.ref);
            tracks(g ? index.Tracks(v.ref, page) : Paged<TrackRecord>{}, g ? g->name : "Nothing here");
            break;
        }
        case ContainerKind::Folder: {
            const std::optional<FolderRecord> f = index.Folder(v.ref.id);
            if (!f) {
                l.heading = "Nothing here";
                break;
            }
            // Subfolders and tracks share one sequence of rows, so a page may hold some of both
            // and total counts them together.
            const Paged<FolderChild> children = index.FolderChildren(f->id, page);
            for (const FolderChild& c : children.items) {
                if (c.folder) l.folders.push_back(*c.folder);
                if (c.track) l.tracks.push_back(*c.track);
            }
            l.total = children.total;
            // The root folder has an empty relative path, so it gets a heading of its own.
            l.heading = f->relative.empty() ? "Folders" : f->relative;
            break;
        }
        // Read turns an unknown view into Albums, so that ends up here too.
        default: groups(index.Albums(page), ContainerKind::Album, "Albums"); break;
    }
    return l;
}

// What is missing or not understood falls back to a default, so a request for "/" alone becomes
// the first page of the albums.
View Read(LibraryIndex& index, const host::HttpRequest& request) {
    const auto q = Query(request);
    View v;
    auto it = q.find("view");
    v.kind = it == q.end() ? "albums" : it->second;
    const int64_t id = Number(q, "id");
    static const std::map<std::string, ContainerKind> kKinds = {
        {"albums", ContainerKind::Albums}, {"artists", ContainerKind::Artists}, {"genres", ContainerKind::Genres},
        {"all", ContainerKind::AllTracks}, {"folder", ContainerKind::Folder},   {"album", ContainerKind::Album},
        {"artist", ContainerKind::Artist}, {"genre", ContainerKind::Genre},
    };
    auto kind = kKinds.find(v.kind);
    // The id starts at 0 and stays 0 for the views that take none; Link then leaves it out of the
    // address.
    v.ref = {kind == kKinds.end() ? ContainerKind::Albums : kind->second, 0};
    // Without an id the folder view opens the root folder, which is how the Folders link of the
    // navigation gets there.
    if (v.ref.kind == ContainerKind::Folder) v.ref.id = id ? id : index.RootFolderId();
    if (v.ref.kind == ContainerKind::Album || v.ref.kind == ContainerKind::Artist || v.ref.kind == ContainerKind::Genre) v.ref.id = id;
    // The cut at 200 bytes also bounds the criteria in List, which repeat each word three times.
    if (auto s = q.find("q"); s != q.end()) v.query = s->second.substr(0, 200);
    v.page = Number(q, "page");
    return v;
}

// Leaves out a zero id, an empty query and page 0, since Read takes their absence for the same
// values: the third page of album 7 is "/?view=album&id=7&page=2". The result holds bare
// ampersands, so Html has to escape it before it goes into an attribute.
std::string Link(const std::string& view, int64_t id, const std::string& query, int64_t page) {
    std::string url = "/?view=" + view;
    if (id) url += "&id=" + std::to_string(id);
    if (!query.empty()) url += "&q=" + UrlText(query);
    if (page) url += "&page=" + std::to_string(page);
    return url;
}

// The view name for a group's link, the reverse of the table in Read. List sets groupKind to
// Artist, Genre or Album only, so the default stands for Album.
const char* KindName(ContainerKind k) {
    switch (k) {
        case ContainerKind::Artist: return "artist";
        case ContainerKind::Genre: return "genre";
        default: return "album";
    }
}

// Names, tags, headings and the search text may hold characters that mean something in HTML, so
// they go through HtmlEscape; new text fields need the same.
std::string Html(LibraryIndex& index, const std::string& title, const View& v, const Listing& l) {
    using host::HtmlEscape;
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kvohost: " + HtmlEscape(title) +
                       "</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
                       "td,th{border:1px solid #ccc;padding:.3em .6em;vertical-align:middle;text-align:left}"
                       "img.cover{width:48px;height:48px;object-fit:cover}nav a{margin-right:1em}</style></head>\n<body>\n<h1>" +
                       HtmlEscape(title) + "</h1>\n<nav>";
    // The first entry is spelled out as a pair because the type of the braced list is deduced from
    // it; the others convert to that type.
    for (const auto& [view, name] : {std::pair("albums", "Albums"), {"artists", "Artists"}, {"genres", "Genres"}, {"all", "All tracks"},
                                     {"folder", "Folders"}})
        html += std::string("<a href=\"/?view=") + view + "\">" + name + "</a>";
    // substr(1) drops the slash that Link starts with, so "/?view=all" becomes
    // "/index.json?view=all".
    html += "</nav>\n<form method=\"get\" action=\"/\"><input type=\"search\" name=\"q\" value=\"" + HtmlEscape(v.query) +
            "\" placeholder=\"title, artist or album\"> <button>Search</button></form>\n<h2>" + HtmlEscape(l.heading) + "</h2>\n<p>" +
            std::to_string(index.TrackCount()) + " track(s) in the library. The same as JSON: <a href=\"" +
            HtmlEscape("/index.json" + Link(v.kind, v.ref.id, v.query, v.page).substr(1)) + "\">index.json</a>.</p>\n";
    if (!l.groups.empty() || !l.folders.empty()) {
        html += "<ul class=\"containers\">\n";
        for (const FolderRecord& f : l.folders)
            html += "<li><a href=\"" + HtmlEscape(Link("folder", f.id, {}, 0)) + "\">" + HtmlEscape(f.name) + "/</a> (" +
                    std::to_string(f.childCount) + ")</li>\n";
        for (const GroupRecord& g : l.groups) {
            html += "<li>";
            // A coverId of 0 means that there is no cover.
            if (g.coverId) html += "<img class=\"cover\" loading=\"lazy\" alt=\"\" src=\"/cover/" + std::to_string(g.coverId) + "\"> ";
            html += "<a href=\"" + HtmlEscape(Link(KindName(l.groupKind), g.id, {}, 0)) + "\">" + HtmlEscape(g.name) + "</a>";
            if (!g.artist.empty()) html += " &middot; " + HtmlEscape(g.artist);
            html += " (" + std::to_string(g.childCount) + ")</li>\n";
        }
        html += "</ul>\n";
    }
    if (!l.tracks.empty()) {
        html += "<table id=\"tracks\"><tr><th></th><th>Title</th><th>Artist</th><th>Album</th><th>Duration</th><th>Bit rate</th><th>Play</th></tr>\n";
        for (const TrackRecord& t : l.tracks) {
            html += "<tr class=\"track\" data-id=\"" + t.fileId + "\"><td>";
            if (t.coverId) html += "<img class=\"cover\" loading=\"lazy\" alt=\"\" src=\"/cover/" + std::to_string(t.coverId) + "\">";
            html += "</td><td class=\"title\">" + HtmlEscape(t.tags.title) + "</td><td class=\"artist\">" + HtmlEscape(t.tags.artist) +
                    "</td><td class=\"album\">" + HtmlEscape(t.tags.album) + "</td><td class=\"duration\" data-ms=\"" +
                    std::to_string(t.durationMs) + "\">" + Duration(t.durationMs) + "</td><td class=\"bitrate\">" + Kbits(t.bitrate) +
                    "</td><td>";
            // The first profile that is neither converted nor LPCM gets the player, and the break
            // keeps it to one per track. A track without such a profile has an empty cell.
            for (const ProfileRecord& p : index.Profiles(t.id))
                if (!p.facts.converted && p.facts.name != "LPCM") {
                    host::Profile profile;
                    // Only the ProfileFacts part comes from the index; the rest of the Profile
                    // keeps its defaults when StreamPath builds the address.
                    static_cast<host::ProfileFacts&>(profile) = p.facts;
                    html += "<span class=\"player\" data-src=\"" + HtmlEscape(host::StreamPath(t.fileId, profile)) + "\" data-type=\"" +
                            HtmlEscape(PlayType(p)) + "\"></span>";
                    break;
                }
            html += "</td></tr>\n";
        }
        html += "</table>\n";
    }
    // Also shown for a page number past the end, where the view has rows but this page has none.
    if (l.groups.empty() && l.folders.empty() && l.tracks.empty()) html += "<p>Nothing to show.</p>\n";
    // Rounds up: 401 rows give (401 + 199) / 200 = 3 pages and 400 rows give 2. No rows give 0
    // pages, and then no page links are written.
    const int64_t pages = (l.total + kPageRows - 1) / kPageRows;
    if (pages > 1) {
        // Pages count from 0 in the address and from 1 for the reader.
        html += "<p class=\"pages\">Page " + std::to_string(v.page + 1) + " of " + std::to_string(pages) + ": ";
        if (v.page > 0) html += "<a rel=\"prev\" href=\"" + HtmlEscape(Link(v.kind, v.ref.id, v.query, v.page - 1)) + "\">previous</a> ";
        if (v.page + 1 < pages) html += "<a rel=\"next\" href=\"" + HtmlEscape(Link(v.kind, v.ref.id, v.query, v.page + 1)) + "\">next</a>";
        html += "</p>\n";
    }
    // A player only where the browser can play the stream; nothing loads before Play.
    html +=
        "<script>\n"
        "const probe = document.createElement('audio');\n"
        "for (const slot of document.querySelectorAll('span.player')) {\n"
        "  if (probe.canPlayType(slot.dataset.type) === '') { slot.textContent = 'not playable here'; slot.dataset.playable = '0'; continue; }\n"
        "  const audio = document.createElement('audio');\n"
        "  audio.controls = true; audio.preload = 'none'; audio.src = slot.dataset.src;\n"
        "  slot.dataset.playable = '1'; slot.appendChild(audio);\n"
        "}\n</script>\n</body></html>\n";
    return html;
}

// Unlike the page, this names each profile of a track, converted ones and LPCM included, and
// leaves the choice of a stream to the client. JsonString brings its own quotes, while numbers and
// fileId are written as they are.
std::string Json(LibraryIndex& index, const View& v, const Listing& l) {
    using host::JsonString;
    std::string json = "{\"view\":" + JsonString(v.kind) + ",\"heading\":" + JsonString(l.heading) + ",\"total\":" + std::to_string(l.total) +
                       ",\"page\":" + std::to_string(v.page) + ",\"pageRows\":" + std::to_string(kPageRows) + ",\"containers\":[";
    // Shared by both loops, because folders and groups go into the one "containers" array: a comma
    // goes before each entry except the first of the two lists together.
    bool first = true;
    for (const FolderRecord& f : l.folders) {
        json += std::string(first ? "" : ",") + "\n{\"kind\":\"folder\",\"id\":" + std::to_string(f.id) + ",\"name\":" + JsonString(f.name) +
                ",\"children\":" + std::to_string(f.childCount) + "}";
        first = false;
    }
    for (const GroupRecord& g : l.groups) {
        json += std::string(first ? "" : ",") + "\n{\"kind\":\"" + KindName(l.groupKind) + "\",\"id\":" + std::to_string(g.id) +
                ",\"name\":" + JsonString(g.name) + ",\"artist\":" + JsonString(g.artist) + ",\"children\":" + std::to_string(g.childCount) +
                (g.coverId ? ",\"cover\":\"/cover/" + std::to_string(g.coverId) + "\"" : std::string()) + "}";
        first = false;
    }
    json += "],\"tracks\":[";
    for (size_t i = 0; i < l.tracks.size(); ++i) {
        const TrackRecord& t = l.tracks[i];
        // kbps is cut off here while Kbits rounds: 127600 bit/s is 127 in the JSON and 128 on the
        // page. The "cover" key is left out when there is no cover.
        json += std::string(i ? "," : "") + "\n{\"id\":\"" + t.fileId + "\",\"file\":" + JsonString(t.relative) + ",\"title\":" +
                JsonString(t.tags.title) + ",\"artist\":" + JsonString(t.tags.artist) + ",\"album\":" + JsonString(t.tags.album) +
                ",\"genre\":" + JsonString(t.tags.genre) + ",\"track\":" + std::to_string(t.tags.track) + ",\"disc\":" +
                std::to_string(t.tags.disc) + ",\"year\":" + std::to_string(t.tags.year) + ",\"durationMs\":" + std::to_string(t.durationMs) +
                ",\"kbps\":" + std::to_string(t.bitrate / 1000) +
                (t.coverId ? ",\"cover\":\"/cover/" + std::to_string(t.coverId) + "\"" : std::string()) + ",\"streams\":[";
        bool any = false;
        for (const ProfileRecord& p : index.Profiles(t.id)) {
            host::Profile profile;
            static_cast<host::ProfileFacts&>(profile) = p.facts;
            json += std::string(any ? "," : "") + "{\"name\":" + JsonString(p.facts.name) + ",\"mediaType\":" + JsonString(p.facts.mediaType) +
                    ",\"url\":" + JsonString(host::StreamPath(t.fileId, profile)) + "}";
            any = true;
        }
        json += "]}";
    }
    json += "\n]}\n";
    return json;
}

}  // namespace

// Adds half a thousand before dividing, which rounds to the nearest: 127600 gives 128100 / 1000 =
// 128.
std::string Kbits(int64_t bitsPerSecond) {
    if (bitsPerSecond <= 0) return "";
    return std::to_string((bitsPerSecond + 500) / 1000) + " kbit/s";
}

// Path and query names are checked before the index is touched, so an answer of nullopt costs no
// lookup.
std::optional<host::HttpResponse> LibraryPage(LibraryIndex& index, const std::string& title, const std::string& path,
                                              const host::HttpRequest& request) {
    const bool html = path == "/" || path == "/index.html";
    if (!html && path != "/index.json") return std::nullopt;
    // Without a view the index stays the server's list of every file, for scripts.
    const bool view = std::any_of(request.query.begin(), request.query.end(), [](const auto& a) { return a.first == "view" || a.first == "q"; });
    if (!html && !view) return std::nullopt;
    const View v = Read(index, request);
    host::HttpResponse r;
    r.status = 200;
    // A CriteriaError is answered as a mistake in the request; other exceptions go on to the
    // caller.
    try {
        const Listing l = List(index, v);
        r.content = html ? Html(index, title, v, l) : Json(index, v, l);
        r.contentType = html ? "text/html; charset=utf-8" : "application/json";
    } catch (const CriteriaError& e) {
        r.status = 400;
        r.content = std::string("cannot search for that: ") + e.what() + "\n";
        r.contentType = "text/plain; charset=utf-8";
    }
    return r;
}

}  // namespace kvo::library
