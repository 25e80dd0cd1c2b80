// ContentDirectory:1: the served folder tree as containers, each file an
// item with one res per profile. Object ids are opaque and stable: "0" is
// the folder itself; a subfolder's and a file's ids come from their paths
// inside it, so they stay the same across restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Didl.h"
#include "Library.h"
#include "Services.h"
#include "Soap.h"

namespace kvo::host::upnp {

// One snapshot of the folder.
class ContentTree {
public:
    struct Object {
        std::string id;
        std::string parentId;  // "-1" for the root
        std::string title;
        bool container = false;
        std::vector<size_t> children;  // folders first, then files, each by name
        const ServedFile* file = nullptr;
    };

    ContentTree(std::vector<ServedFile> files, std::string rootTitle);
    // Objects point into the tree's own list of files.
    ContentTree(const ContentTree&) = delete;
    ContentTree& operator=(const ContentTree&) = delete;

    const Object* Find(std::string_view id) const;
    const Object& at(size_t index) const { return m_objects[index]; }
    // What a control point could see changed: the ids, titles and resources.
    const std::string& fingerprint() const { return m_fingerprint; }

private:
    size_t Folder(const std::string& relative);

    std::vector<ServedFile> m_files;
    std::vector<Object> m_objects;
    std::map<std::string, size_t, std::less<>> m_byId;
    std::map<std::string, size_t, std::less<>> m_folders;
    std::string m_fingerprint;
};

struct BrowseRequest {
    std::string objectId;
    std::string browseFlag;
    std::string filter;
    uint32_t startingIndex = 0;
    uint32_t requestedCount = 0;
    std::string sortCriteria;
};

struct BrowseResult {
    std::string result;  // DIDL-Lite
    uint32_t numberReturned = 0;
    uint32_t totalMatches = 0;
};

// At most this many objects in one answer, whatever was requested.
constexpr uint32_t kMaxBrowseCount = 1000;
// The music views answer up to this many: a control point may ask for a
// whole library of a few thousand tracks in one call.
constexpr uint32_t kMaxMusicBrowseCount = 5000;

// baseUrl: "http://host:port" of the streaming server as the asking control
// point reaches it. Throws ActionError (402, 701, 709).
BrowseResult Browse(const ContentTree& tree, const BrowseRequest& request, const std::string& baseUrl);

// The DIDL-Lite res of each of a file's streams, attributes from its media info.
std::vector<DidlResource> Resources(const ServedFile& file, const std::string& baseUrl);
// A res's attributes from a stream's media info, in place of what out held.
void ResAttributes(const std::vector<MediaProperty>& info, std::vector<std::pair<std::string, std::string>>& out);

// What the device's ContentDirectory service answers with.
class Directory {
public:
    virtual ~Directory() = default;
    // The action's out-arguments in the table's order; throws ActionError.
    virtual Arguments Invoke(const SoapCall& call, const std::string& baseUrl) = 0;
    // The SOAP answer to the call as the device sends it: Invoke's
    // out-arguments in their envelope, unless a directory writes it itself.
    virtual std::string AnswerText(const SoapCall& call, const std::string& baseUrl);
    virtual uint32_t SystemUpdateId() = 0;
    // Whether its changes are told to the device (Announce) as they happen;
    // otherwise the device events what a call has found changed.
    virtual bool AnnouncesChanges() const { return false; }
};

class ContentDirectory : public Directory {
public:
    // rootTitle: the title of object "0". A control point pages through a
    // folder in several calls: within refresh they see one snapshot, and a
    // flood of calls costs one folder scan per refresh.
    ContentDirectory(FileLister lister, std::string rootTitle, std::chrono::milliseconds refresh = std::chrono::seconds(1));

    Arguments Invoke(const SoapCall& call, const std::string& baseUrl) override;
    uint32_t SystemUpdateId() override;

private:
    std::shared_ptr<const ContentTree> Current();

    FileLister m_lister;
    std::string m_rootTitle;
    std::chrono::milliseconds m_refresh;
    std::mutex m_lock;  // guards the fields below
    std::shared_ptr<const ContentTree> m_tree;
    std::chrono::steady_clock::time_point m_builtAt{};
    uint32_t m_updateId = 1;
};

}  // namespace kvo::host::upnp
