/*
 * Answers ContentDirectory calls from the music index, writing containers and tracks as DIDL-Lite.
 * Invoke and AnswerText both send a Browse or Search through Respond, which reads the arguments
 * and calls the method of that name; this lists a page of the index and hands it to a Writer made
 * for the call. Invoke returns the result as a separate argument, while AnswerText has it written
 * straight into the SOAP text. Track bodies outlive the call in m_items, tied to the index's
 * update id, the filter and the kind of target, so a page met before needs just its tracks' keys.
 */
#include "MusicDirectory.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "Didl.h"
#include "Services.h"
#include "Soap.h"

namespace kvo::host::upnp {

namespace lib = kvo::library;

namespace {

using lib::ContainerKind;
using lib::ContainerRef;

struct TopContainer {
    ContainerKind kind;
    const char* title;
};
// The order here is the order of the root's children, and the size is their count. A kind added
// here needs its own case in childCount, since the default there looks for a group.
constexpr TopContainer kTop[] = {
    {ContainerKind::Folder, "Folders"}, {ContainerKind::Artists, "Artists"},     {ContainerKind::Albums, "Albums"},
    {ContainerKind::Genres, "Genres"},  {ContainerKind::AllTracks, "All tracks"},
};

// The "i" is what Browse looks for and strips to get back to the file id, so the two must change
// together.
std::string ItemId(const lib::TrackRecord& t) { return "i" + t.fileId; }

// A year of 2004 gives "2004"; zero or less gives an empty text, which leaves the date out of the
// item.
std::string Date(int year) { return year > 0 ? std::to_string(year) : std::string(); }

// Turns the index's complaint into the error code of the argument at fault: the sort order has its
// own, anything else gets 708. The index's text goes along as the description.
ActionError FromCriteria(const lib::CriteriaError& e) {
    return ActionError(e.kind() == lib::CriteriaError::Kind::Sort ? kUnsupportedSortCriteria : 708, e.what());
}

}  // namespace

// Pairs of object id and update id in one flat comma-separated list: the root at 7 alone gives
// "0,7", and a further container adds ",", its id, "," and its number. No changes give an empty
// text.
std::string ContainerUpdateIds(const lib::ChangeSet& changes) {
    std::string out;
    for (const lib::ContainerUpdate& c : changes.containers)
        out += (out.empty() ? "" : ",") + MusicDirectory::ObjectId(c.container) + "," + std::to_string(c.updateId);
    return out;
}

std::string CoverPath(int64_t coverId) { return "/cover/" + std::to_string(coverId); }

// What Browse and Search hand back. With a target already begun, result holds that text too, not
// the DIDL-Lite document alone.
struct MusicDirectory::Answer {
    std::string result;
    uint32_t returned = 0;
    uint32_t total = 0;
    uint32_t updateId = 0;
};

// Ties the cache to one index state and one key; a change of either drops every body, since a body
// holds tags and properties that depend on both. m_used makes the first call set them even if they
// equal the initial values.
void MusicDirectory::ItemCache::Use(uint32_t updateId, const std::string& key) {
    if (m_used && updateId == m_updateId && key == m_key) return;
    m_used = true;
    m_updateId = updateId;
    m_key = key;
    m_parts.clear();
    m_bytes = 0;
}

// Unlike Use this changes nothing, so it can be asked before a page is listed. An empty cache
// counts as not holding, as a listing by keys would then be wasted.
bool MusicDirectory::ItemCache::Holds(uint32_t updateId, const std::string& key) const {
    return m_used && updateId == m_updateId && key == m_key && !m_parts.empty();
}

// The pointer leads into the cache itself: it must not be used after a Put or a Use, which may
// clear or replace the text.
const std::string* MusicDirectory::ItemCache::Find(int64_t track) const {
    const auto it = m_parts.find(track);
    return it == m_parts.end() ? nullptr : &it->second;
}

void MusicDirectory::ItemCache::Put(int64_t track, std::string body) {
    // Full, it starts again: the tracks browsed last are the likely next.
    if (m_bytes + body.size() > kMaxBytes) {
        m_parts.clear();
        m_bytes = 0;
    }
    // A body larger than the whole limit would not fit even in an empty cache.
    if (body.size() > kMaxBytes) return;
    // Written by appending, the text holds up to twice its room.
    body.shrink_to_fit();
    // Counted before the insert, while body still has its text; the move below may leave it empty.
    m_bytes += body.size();
    auto [it, added] = m_parts.try_emplace(track, std::move(body));
    // try_emplace leaves body unmoved when the track is already there, so it can still be assigned
    // here. The old text's size comes off first: replacing 500 bytes by 600 in a total of 2000
    // goes to 2600, then 2100.
    if (!added) {
        m_bytes -= it->second.size();
        it->second = std::move(body);
    }
}

MusicDirectory::MusicDirectory(lib::LibraryIndex& index, std::string rootTitle) : m_index(index), m_rootTitle(std::move(rootTitle)) {}

uint32_t MusicDirectory::SystemUpdateId() { return m_index.SystemUpdateId(); }

// The root's id is "0" rather than its name in the index; Browse and Search map "0" back before
// they try ParseContainerName.
std::string MusicDirectory::ObjectId(const ContainerRef& c) { return c.kind == ContainerKind::Root ? "0" : lib::ContainerName(c); }

namespace {

// Writes the objects of one call. It joins the index, the cache of bodies and the DidlWriter, and
// remembers covers and profile forms so that a page of many tracks asks for each of them once.
class Writer {
public:
    // The filter and the base URL are kept by reference and must outlive the writer. The cache key
    // starts with "1" for text inside an argument, which is escaped once more, and "0" for a
    // document of its own: filter "*" gives "1*" or "0*". The base URL is not part of it, because
    // bodies keep their urls as paths.
    Writer(lib::LibraryIndex& index, MusicDirectory::ItemCache& cache, const DidlFilter& filter, const std::string& baseUrl, DidlTarget target)
        : m_index(index), m_cache(cache), m_filter(filter), m_base(baseUrl), m_cacheKey((target.inArgument ? "1" : "0") + filter.Key()),
          m_didl(filter, std::move(target)) {}

    void Track(const lib::TrackRecord& t, const std::string& parentId) {
        // Profiles feed nothing but the res elements, so the query is spared when the filter
        // leaves those out.
        const bool res = m_filter.Wants("res");
        m_didl.AddItem(ItemId(t), parentId, Body(t, res ? m_index.Profiles(t.id) : std::vector<lib::ProfileRecord>{}), m_base);
    }

    // Tracks with the bodies of those met before as the cache keeps them,
    // and the profiles of the others read at once.
    void Tracks(const std::vector<lib::TrackRecord>& tracks, const std::function<std::string(const lib::TrackRecord&)>& parentOf) {
        // An empty page leaves the cache as it is.
        if (tracks.empty()) return;
        UseCache();
        // One pointer per track in page order, into the cache or into made. With tracks 5, 6, 7
        // and only 6 cached, missing is {5, 7} and missingAt is {0, 2}.
        std::vector<const std::string*> kept(tracks.size(), nullptr);
        std::vector<int64_t> missing;
        std::vector<size_t> missingAt;
        for (size_t i = 0; i < tracks.size(); ++i)
            if (!(kept[i] = m_cache.Find(tracks[i].id))) {
                missing.push_back(tracks[i].id);
                missingAt.push_back(i);
            }
        // Given its full size at once: kept points at its elements, and growing it would move
        // them.
        std::vector<std::string> made(missing.size());
        if (!missing.empty()) {
            std::vector<std::vector<lib::ProfileRecord>> profiles =
                m_filter.Wants("res") ? m_index.Profiles(missing) : std::vector<std::vector<lib::ProfileRecord>>(missing.size());
            // profiles[m] belongs to missing[m], so the index has to answer with one list per id
            // in the order asked.
            for (size_t m = 0; m < missing.size(); ++m) {
                made[m] = Body(tracks[missingAt[m]], profiles[m]);
                kept[missingAt[m]] = &made[m];
            }
        }
        size_t bytes = 0;
        // The 96 bytes stand for what a body lacks, such as the item's own id and parent. Ten
        // bodies of 904 bytes make 10000, and with the eighth below 11250 are reserved.
        for (const std::string* body : kept) bytes += body->size() + 96;
        m_didl.Reserve(bytes + bytes / 8);
        for (size_t i = 0; i < tracks.size(); ++i) m_didl.AddItem(ItemId(tracks[i]), parentOf(tracks[i]), *kept[i], m_base);
        // Done after all items are written: a Put that finds the cache full clears it, and the
        // pointers in kept would then dangle.
        for (size_t m = 0; m < missing.size(); ++m) m_cache.Put(missing[m], std::move(made[m]));
    }

    // Whether the cache may hold a page's items: if not, its tracks are
    // best read whole at once.
    bool MayKeep() const { return m_cache.Holds(m_index.SystemUpdateId(), m_cacheKey); }

    // Whether the items of all these tracks are kept: then a page of them
    // needs only their keys.
    bool Kept(const std::vector<lib::TrackRecord>& tracks) {
        // Must come before the look-up, so that bodies of an earlier index state are dropped and
        // not found. An empty page counts as kept.
        UseCache();
        return std::all_of(tracks.begin(), tracks.end(), [&](const lib::TrackRecord& t) { return m_cache.Find(t.id) != nullptr; });
    }

    // All of a track's item but its ids, its urls below the base.
    std::string Body(const lib::TrackRecord& t, const std::vector<lib::ProfileRecord>& profiles) {
        // The res list is made anew for each track in the same strings.
        m_resources.resize(profiles.size());
        // Urls are written as paths alone, "/media/", the file id, "/" and the profile's token;
        // AddItem puts the base before them, so one body serves callers with different base URLs.
        for (size_t i = 0; i < profiles.size(); ++i) {
            const Form& form = FormOf(profiles[i].facts);
            DidlResource& r = m_resources[i];
            r.url.assign("/media/").append(t.fileId).append("/").append(form.token);
            r.protocolInfo = form.protocolInfo;
            ResAttributes(profiles[i].info, r.attributes);
        }
        // Built from the tags of the whole record: a record listed by keys alone must not get
        // here, which Kept ensures by sending such pages on only when each body is cached.
        DidlDetails d;
        d.artist = t.tags.artist;
        d.album = t.tags.album;
        d.genre = t.tags.genre;
        d.trackNumber = t.tags.track;
        d.date = Date(t.tags.year);
        Cover(d, t.coverId, "");
        return m_didl.ItemBody(t.tags.title, m_resources, d);
    }

    // The kind of ref chooses the class; the artist and cover are given for albums alone.
    // Containers are not cached, so the cover's address has the base in it from the start, unlike
    // in Body.
    void Group(const ContainerRef& ref, const lib::GroupRecord& g, const std::string& parentId) {
        DidlDetails d;
        if (ref.kind == ContainerKind::Artist) d.upnpClass = "object.container.person.musicArtist";
        if (ref.kind == ContainerKind::Album) {
            d.upnpClass = "object.container.album.musicAlbum";
            d.artist = g.artist;
            Cover(d, g.coverId, m_base);
        }
        if (ref.kind == ContainerKind::Genre) d.upnpClass = "object.container.genre.musicGenre";
        m_didl.AddContainer(MusicDirectory::ObjectId(ref), parentId, g.name, static_cast<size_t>(g.childCount), d, true);
    }

    // The title comes from the caller and the class stays empty, which makes it a storage folder.
    void Folder(const lib::FolderRecord& f, const std::string& parentId, const std::string& title) {
        m_didl.AddContainer(MusicDirectory::ObjectId({ContainerKind::Folder, f.id}), parentId, title, static_cast<size_t>(f.childCount), {},
                            true);
    }

    void Container(const std::string& id, const std::string& parentId, const std::string& title, int64_t children) {
        m_didl.AddContainer(id, parentId, title, static_cast<size_t>(children), {}, true);
    }

    std::string Finish() { return m_didl.Finish(); }

private:
    // Once a call, after its tracks were listed: a change of the index
    // since then empties the cache, and the tracks are read again whole.
    void UseCache() {
        if (m_cacheInUse) return;
        // Set once so that the cache is not emptied between Kept and Tracks: a page listed by keys
        // relies on the bodies found by the first still being there for the second.
        m_cacheInUse = true;
        m_cache.Use(m_index.SystemUpdateId(), m_cacheKey);
    }

    // What every res of one profile shares: asked once per profile and call.
    struct Form {
        ProfileFacts facts;
        std::string protocolInfo;
        std::string token;  // the stream path's last part
    };

    // A linear search over the forms met in this call, by the five facts compared below. The
    // reference stays valid while more are added, because a deque does not move its elements when
    // it grows at the end.
    const Form& FormOf(const ProfileFacts& f) {
        for (const Form& form : m_forms)
            if (form.facts.name == f.name && form.facts.mediaType == f.mediaType && form.facts.converted == f.converted &&
                form.facts.timeSeekable == f.timeSeekable && form.facts.byteSeekable == f.byteSeekable)
                return form;
        // StreamPath takes a Profile, so the shared facts are copied into its base part. The file
        // id is left empty, as only the text after the last '/' is wanted and Body adds the real
        // id.
        Profile profile;
        static_cast<ProfileFacts&>(profile) = f;
        const std::string path = StreamPath("", profile);
        return m_forms.emplace_back(Form{f, ProtocolInfo(f), path.substr(path.rfind('/') + 1)});
    }

    // Without a cover id nothing is set and the item has no art. The base is empty for bodies that
    // will be cached and the full one for containers.
    void Cover(DidlDetails& d, int64_t coverId, const std::string& base) {
        if (coverId <= 0) return;
        d.albumArtUri = base + CoverPath(coverId);
        // The profile is the cover's own; asked once per cover and call.
        auto it = m_profiles.find(coverId);
        if (it == m_profiles.end()) {
            // A cover the index does not find is remembered with an empty profile, so it is not
            // asked for again in this call; the address is still written.
            const std::optional<lib::Thumbnail> t = m_index.Cover(coverId);
            it = m_profiles.emplace(coverId, t ? t->dlnaProfile : std::string()).first;
        }
        d.albumArtProfile = it->second;
    }

    lib::LibraryIndex& m_index;
    MusicDirectory::ItemCache& m_cache;
    const DidlFilter& m_filter;
    const std::string& m_base;
    const std::string m_cacheKey;
    bool m_cacheInUse = false;
    DidlWriter m_didl;
    std::map<int64_t, std::string> m_profiles;
    std::deque<Form> m_forms;
    std::vector<DidlResource> m_resources;
};

using Fields = lib::LibraryIndex::TrackFields;

// Returns the page's own list without a copy, so the page must outlive the result.
const std::vector<lib::TrackRecord>& TracksIn(const lib::Paged<lib::TrackRecord>& list) { return list.items; }

// Picks the tracks out of a mixed page in their order; subfolders are skipped, as they have no
// cached body.
std::vector<lib::TrackRecord> TracksIn(const lib::Paged<lib::FolderChild>& list) {
    std::vector<lib::TrackRecord> tracks;
    for (const lib::FolderChild& c : list.items)
        if (c.track) tracks.push_back(*c.track);
    return tracks;
}

// A page listed with its tracks' keys alone when the writer keeps all their
// items, else read again whole.
template <class Paged>
Paged Listed(Writer& out, const std::function<Paged(Fields)>& list) {
    // With nothing usable in the cache, a listing by keys would be followed by a second one
    // anyway.
    if (!out.MayKeep()) return list(Fields::All);
    // The same page is listed up to twice, so the callback must depend on nothing but the fields
    // asked for.
    Paged keys = list(Fields::Keys);
    if (out.Kept(TracksIn(keys))) return keys;
    return list(Fields::All);
}

// The parent of a container of the index, as its metadata names it.
std::string ParentOf(lib::LibraryIndex& index, const ContainerRef& c) {
    // The words returned below are object ids and have to match those ObjectId gives the
    // containers of these kinds. An album names "albums" even though it can also be listed below
    // an artist.
    switch (c.kind) {
        case ContainerKind::Root: return "-1";
        case ContainerKind::Folder: {
            const std::optional<lib::FolderRecord> f = index.Folder(c.id);
            // A folder without a parent folder, or one not found, hangs directly below the root.
            return f && f->parentId > 0 ? MusicDirectory::ObjectId({ContainerKind::Folder, f->parentId}) : "0";
        }
        case ContainerKind::Artist: return "artists";
        case ContainerKind::Album: return "albums";
        case ContainerKind::Genre: return "genres";
        default: return "0";
    }
}

// Brings an index count into the range of the answer's fields: -1 gives 0, and anything above
// 4294967295 gives 4294967295.
uint32_t Count(int64_t n) { return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX)); }

}  // namespace

MusicDirectory::Answer MusicDirectory::Browse(const std::string& objectId, bool metadata, const DidlFilter& filter, lib::Page page,
                                              const std::string& sort, const std::string& baseUrl, DidlTarget target) {
    Writer out(m_index, m_items, filter, baseUrl, std::move(target));
    Answer a;
    const std::optional<ContainerRef> parsed = objectId == "0" ? std::optional(ContainerRef{}) : lib::ParseContainerName(objectId);
    // A track is "i" and its file's id.
    if (!parsed) {
        std::optional<lib::TrackRecord> t;
        // The length check keeps a bare "i" from becoming a query for an empty file id.
        if (objectId.size() > 1 && objectId[0] == 'i') t = m_index.TrackByFileId(std::string_view(objectId).substr(1));
        // The id is the caller's text: it is cut to 64 characters and passed through XmlText
        // before it goes into the message.
        if (!t) throw ActionError(kNoSuchObject, "no object " + XmlText(objectId.substr(0, 64)));
        if (!metadata) throw ActionError(kInvalidArgs, "an item has no children");
        // The parent is the track's folder, whichever listing the caller found it in.
        out.Track(*t, ObjectId({ContainerKind::Folder, t->folderId}));
        a.returned = a.total = 1;
        a.updateId = m_index.SystemUpdateId();
        a.result = out.Finish();
        return a;
    }
    ContainerRef ref = *parsed;
    std::optional<int64_t> rootFolderId;
    // Asked of the index on first use and then remembered for the rest of the call.
    auto rootFolder = [&] { return rootFolderId ? *rootFolderId : *(rootFolderId = m_index.RootFolderId()); };
    // A container's title; throws for one the index does not hold.
    auto title = [&](const ContainerRef& c) -> std::string {
        if (c.kind == ContainerKind::Root) return m_rootTitle;
        if (c.kind == ContainerKind::Folder) {
            // The top folder shows the title it has in the root's list, not its own name in the
            // index.
            if (c.id == rootFolder()) return "Folders";
            const std::optional<lib::FolderRecord> f = m_index.Folder(c.id);
            if (!f) throw ActionError(kNoSuchObject, "no object " + objectId);
            return f->name;
        }
        for (const TopContainer& t : kTop)
            if (t.kind == c.kind) return t.title;
        const std::optional<lib::GroupRecord> g = m_index.Group(c);
        if (!g) throw ActionError(kNoSuchObject, "no object " + objectId);
        return g->name;
    };
    // Serves containers whose record is not at hand. For whole lists a page of a single entry is
    // fetched, just to read its total.
    auto childCount = [&](const ContainerRef& c) -> int64_t {
        switch (c.kind) {
            case ContainerKind::Root: return std::size(kTop);
            case ContainerKind::Folder: {
                const std::optional<lib::FolderRecord> f = m_index.Folder(c.id);
                return f ? f->childCount : 0;
            }
            case ContainerKind::Artists: return m_index.Artists({0, 1}).total;
            case ContainerKind::Albums: return m_index.Albums({0, 1}).total;
            case ContainerKind::Genres: return m_index.Genres({0, 1}).total;
            case ContainerKind::AllTracks: return m_index.TrackCount();
            case ContainerKind::Artist: return m_index.ArtistAlbums(c.id, {0, 1}).total;
            default: {
                const std::optional<lib::GroupRecord> g = m_index.Group(c);
                return g ? g->childCount : 0;
            }
        }
    };
    // Read before the children: should the index change in between, the answer carries the older
    // id.
    a.updateId = ref.kind == ContainerKind::Root ? m_index.SystemUpdateId() : m_index.ContainerUpdateId(ref);
    if (metadata) {
        if (page.offset != 0) throw ActionError(kInvalidArgs, "StartingIndex must be 0 with BrowseMetadata");
        // Run even where the name is not used below, because it throws for a container the index
        // does not hold.
        const std::string name = title(ref);
        if (ref.kind == ContainerKind::Folder || ref.kind == ContainerKind::Artist || ref.kind == ContainerKind::Album ||
            ref.kind == ContainerKind::Genre) {
            // Artists, albums and genres are written from their record with class and cover; a
            // folder has no group record and takes the plain form.
            if (const std::optional<lib::GroupRecord> g = ref.kind == ContainerKind::Folder ? std::nullopt : m_index.Group(ref))
                out.Group(ref, *g, ParentOf(m_index, ref));
            else
                out.Container(objectId, ParentOf(m_index, ref), name, childCount(ref));
        } else {
            out.Container(objectId, ParentOf(m_index, ref), name, childCount(ref));
        }
        a.returned = a.total = 1;
        a.result = out.Finish();
        return a;
    }
    // The parent written is the container being browsed, so albums listed below an artist carry
    // that artist's id here.
    auto groups = [&](const lib::Paged<lib::GroupRecord>& list, ContainerKind kind) {
        for (const lib::GroupRecord& g : list.items) out.Group({kind, g.id}, g, objectId);
        a.returned = Count(static_cast<int64_t>(list.items.size()));
        a.total = Count(list.total);
    };
    auto tracks = [&](const lib::Paged<lib::TrackRecord>& list) {
        out.Tracks(list.items, [&](const lib::TrackRecord&) { return objectId; });
        a.returned = Count(static_cast<int64_t>(list.items.size()));
        a.total = Count(list.total);
    };
    try {
        switch (ref.kind) {
            case ContainerKind::Root: {
                // A start past the end is cut to the list's size, so the loop does not run and the
                // total is still reported. Start 3 with count 10 writes "Genres" and "All tracks"
                // and returns 2.
                const size_t first = static_cast<size_t>(std::min<int64_t>(page.offset, std::size(kTop)));
                for (size_t i = first; i < std::size(kTop) && (page.count == 0 || a.returned < page.count); ++i, ++a.returned) {
                    // Only the folder container needs a real id; the other kinds exist once and
                    // take 0.
                    const ContainerRef c{kTop[i].kind, kTop[i].kind == ContainerKind::Folder ? rootFolder() : 0};
                    out.Container(ObjectId(c), "0", kTop[i].title, childCount(c));
                }
                a.total = std::size(kTop);
                break;
            }
            case ContainerKind::Folder: {
                const lib::Paged<lib::FolderChild> list = Listed<lib::Paged<lib::FolderChild>>(
                    out, [&](Fields fields) { return m_index.FolderChildren(ref.id, page, sort, fields); });
                // Folders are written first and the tracks after them in one go, so that their
                // bodies are looked up and read together. The number returned counts both.
                for (const lib::FolderChild& c : list.items)
                    if (c.folder) out.Folder(*c.folder, objectId, c.folder->name);
                out.Tracks(TracksIn(list), [&](const lib::TrackRecord&) { return objectId; });
                a.returned = Count(static_cast<int64_t>(list.items.size()));
                a.total = Count(list.total);
                break;
            }
            case ContainerKind::Artists: groups(m_index.Artists(page), ContainerKind::Artist); break;
            case ContainerKind::Albums: groups(m_index.Albums(page), ContainerKind::Album); break;
            case ContainerKind::Genres: groups(m_index.Genres(page), ContainerKind::Genre); break;
            case ContainerKind::Artist: groups(m_index.ArtistAlbums(ref.id, page), ContainerKind::Album); break;
            default:
                tracks(Listed<lib::Paged<lib::TrackRecord>>(out, [&](Fields fields) { return m_index.Tracks(ref, page, sort, fields); }));
                break;
        }
    } catch (const lib::CriteriaError& e) {
        throw FromCriteria(e);
    }
    // Only a container with no children may be one the index lacks.
    if (a.total == 0) title(ref);
    a.result = out.Finish();
    return a;
}

MusicDirectory::Answer MusicDirectory::Search(const std::string& containerId, const std::string& criteria, const DidlFilter& filter,
                                              lib::Page page, const std::string& sort, const std::string& baseUrl, DidlTarget target) {
    const std::optional<ContainerRef> within = containerId == "0" ? std::optional(ContainerRef{}) : lib::ParseContainerName(containerId);
    if (!within) throw ActionError(kNoSuchObject, "no container " + XmlText(containerId.substr(0, 64)));
    Writer out(m_index, m_items, filter, baseUrl, std::move(target));
    Answer a;
    try {
        const lib::Paged<lib::TrackRecord> list =
            Listed<lib::Paged<lib::TrackRecord>>(out, [&](Fields fields) { return m_index.Search(*within, criteria, sort, page, fields); });
        // Hits can come from many folders, so each names its own folder as parent instead of the
        // container searched.
        out.Tracks(list.items, [](const lib::TrackRecord& t) { return ObjectId({ContainerKind::Folder, t.folderId}); });
        a.returned = Count(static_cast<int64_t>(list.items.size()));
        a.total = Count(list.total);
    } catch (const lib::CriteriaError& e) {
        throw FromCriteria(e);
    }
    // The id of the whole index, not of the container searched.
    a.updateId = m_index.SystemUpdateId();
    a.result = out.Finish();
    return a;
}

MusicDirectory::Answer MusicDirectory::Respond(const SoapCall& call, const std::string& baseUrl, DidlTarget target) {
    const bool browse = std::string_view(call.action->name) == "Browse";
    const DidlFilter filter(ArgumentValue(call.arguments, "Filter"));
    const uint32_t requested = ReadUi4(call.arguments, "RequestedCount");
    // A requested count of 0 means the maximum, and larger requests are cut to it, so one answer
    // stays bounded.
    const lib::Page page{ReadUi4(call.arguments, "StartingIndex"), requested == 0 ? kMaxMusicBrowseCount : std::min(requested, kMaxMusicBrowseCount)};
    const std::string& sort = ArgumentValue(call.arguments, "SortCriteria");
    if (browse) {
        const std::string& flag = ArgumentValue(call.arguments, "BrowseFlag");
        const bool metadata = flag == "BrowseMetadata";
        // Any other flag, an empty one included, is refused here, before the index is asked.
        if (!metadata && flag != "BrowseDirectChildren") throw ActionError(kInvalidArgs, "BrowseFlag must be BrowseMetadata or BrowseDirectChildren");
        return Browse(ArgumentValue(call.arguments, "ObjectID"), metadata, filter, page, sort, baseUrl, std::move(target));
    }
    return Search(ArgumentValue(call.arguments, "ContainerID"), ArgumentValue(call.arguments, "SearchCriteria"), filter, page, sort, baseUrl,
                  std::move(target));
}

namespace {

bool BrowseOrSearch(const SoapCall& call) {
    const std::string_view action = call.action->name;
    return action == "Browse" || action == "Search";
}

}  // namespace

// The out-arguments after the Result.
Arguments MusicDirectory::Counts(const Answer& a) {
    // Reads only the numbers, so it may be called after the result was moved out of the answer.
    return {{"NumberReturned", std::to_string(a.returned)}, {"TotalMatches", std::to_string(a.total)}, {"UpdateID", std::to_string(a.updateId)}};
}

Arguments MusicDirectory::Invoke(const SoapCall& call, const std::string& baseUrl) {
    const std::string_view action = call.action->name;
    if (action == "GetSearchCapabilities") return {{"SearchCaps", kMusicSearchCaps}};
    if (action == "GetSortCapabilities") return {{"SortCaps", kMusicSortCaps}};
    if (action == "GetSystemUpdateID") return {{"Id", std::to_string(SystemUpdateId())}};
    if (!BrowseOrSearch(call)) throw ActionError(kInvalidAction, "no action " + std::string(action));
    // The empty target makes the result a document of its own, to be escaped when the arguments
    // are written.
    Answer a = Respond(call, baseUrl, {});
    Arguments out = {{"Result", std::move(a.result)}};
    for (auto& argument : Counts(a)) out.push_back(std::move(argument));
    return out;
}

std::string MusicDirectory::AnswerText(const SoapCall& call, const std::string& baseUrl) {
    // Actions with short answers go through the base class; only Browse and Search gain from being
    // written in place.
    if (!BrowseOrSearch(call)) return Directory::AnswerText(call, baseUrl);
    const char* type = ContentDirectoryTable().type;
    // The answer's opening and the Result tag go in as the text already begun, and true has the
    // document escaped as it is written. What comes back is the whole answer up to the end of the
    // document, with no second pass or copy for the escaping.
    Answer a = Respond(call, baseUrl, {SoapResponseStart(type, *call.action) + "<Result>", true});
    std::string text = std::move(a.result);
    text += "</Result>";
    // These follow Result in the order Counts gives, the same as in Invoke.
    for (const auto& [name, value] : Counts(a)) AppendXmlElement(text, name, value, XmlEscape::Argument);
    AppendSoapResponseEnd(text, *call.action);
    return text;
}

}  // namespace kvo::host::upnp
