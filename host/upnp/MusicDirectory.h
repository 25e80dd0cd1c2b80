// ContentDirectory over the music library's index, with the views a music
// server offers: Folders (the served tree), Artists -> Albums -> Tracks,
// Albums -> Tracks, Genres -> Tracks and All tracks, and Search. Container
// ids are the index's own container names ("album/3"), a track's id is "i"
// and the streaming server's id of its file: opaque, and stable across
// restarts of an index.
#pragma once

#include <string>
#include <unordered_map>

#include "ContentDirectory.h"
#include "LibraryIndex.h"

namespace kvo::host::upnp {

// What GetSortCapabilities and GetSearchCapabilities answer.
inline constexpr const char* kMusicSortCaps = "dc:title,upnp:artist,upnp:album,upnp:originalTrackNumber,dc:date";
inline constexpr const char* kMusicSearchCaps = "upnp:class,dc:title,upnp:artist,upnp:album,upnp:genre,dc:date";

// "/cover/<id>": where the streaming server serves a cover of the index.
std::string CoverPath(int64_t coverId);

// "album/3,7,all,12": the ContainerUpdateIDs event of a change.
std::string ContainerUpdateIds(const library::ChangeSet& changes);

class MusicDirectory : public Directory {
public:
    MusicDirectory(library::LibraryIndex& index, std::string rootTitle);

    Arguments Invoke(const SoapCall& call, const std::string& baseUrl) override;
    // Browse and Search write their DIDL-Lite straight into the envelope.
    std::string AnswerText(const SoapCall& call, const std::string& baseUrl) override;
    uint32_t SystemUpdateId() override;
    bool AnnouncesChanges() const override { return true; }

    // The object id a container of the index goes by.
    static std::string ObjectId(const library::ContainerRef& container);

    // The items of the tracks that calls have written, each without its ids
    // and the base URL, so that a page of tracks met before is copied, its
    // profiles unread: for one filter and target at a time, up to a bound,
    // and all dropped when the index has changed. Only the device's thread
    // uses it.
    class ItemCache {
    public:
        static constexpr size_t kMaxBytes = size_t{4} << 20;
        // For a call: keeps what it holds only for the same key and update id.
        void Use(uint32_t updateId, const std::string& key);
        // Whether it holds anything for that key and update id.
        bool Holds(uint32_t updateId, const std::string& key) const;
        const std::string* Find(int64_t track) const;
        void Put(int64_t track, std::string body);
        size_t Bytes() const { return m_bytes; }

    private:
        bool m_used = false;
        uint32_t m_updateId = 0;
        std::string m_key;
        std::unordered_map<int64_t, std::string> m_parts;
        size_t m_bytes = 0;
    };

private:
    struct Answer;
    static Arguments Counts(const Answer& a);
    // Browse or Search as the call asks, its Result written into target.
    Answer Respond(const SoapCall& call, const std::string& baseUrl, DidlTarget target);
    Answer Browse(const std::string& objectId, bool metadata, const DidlFilter& filter, library::Page page, const std::string& sort,
                  const std::string& baseUrl, DidlTarget target);
    Answer Search(const std::string& containerId, const std::string& criteria, const DidlFilter& filter, library::Page page,
                  const std::string& sort, const std::string& baseUrl, DidlTarget target);

    library::LibraryIndex& m_index;
    std::string m_rootTitle;
    ItemCache m_items;
};

}  // namespace kvo::host::upnp
