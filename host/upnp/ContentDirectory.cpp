/*
 * Turns a flat list of served files into a tree of folders and items, and answers the
 * ContentDirectory actions from it. Invoke reads a call's arguments, takes a snapshot from Current
 * and hands it to Browse, which writes one object or a page of its children as DIDL-Lite. Current
 * scans again once the refresh time has passed, and raises the update id when the new tree's
 * fingerprint differs from the old one's. A tree does not change once built, so a call can go on
 * reading a snapshot that another thread has already replaced.
 */
#include "ContentDirectory.h"

#include <algorithm>

#include "Didl.h"
#include "FileCatalog.h"
#include "Soap.h"

namespace kvo::host::upnp {

namespace {

// Only the last extension goes: "a/b/song.tar.gz" gives "song.tar". A name whose only dot comes
// first, such as ".hidden", stays whole, since cutting there would leave no title.
std::string FileTitle(const std::string& relative) {
    std::string name = relative.substr(relative.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// The res attributes in the order DIDL-Lite lists them, and the media
// properties of the server that fill each.
constexpr const char* kResAttributes[] = {"duration", "size", "bitrate", "sampleFrequency", "nrAudioChannels", "bitsPerSample"};
// Each number is an index into kResAttributes, so the two tables must change together. Two
// property names lead to index 5; whichever comes first in the media info wins.
constexpr std::pair<std::string_view, size_t> kFilledBy[] = {
    {"duration", 0}, {"size", 1}, {"bitrate", 2}, {"sampleFrequency", 3}, {"nrAudioChannels", 4}, {"bitPerSample", 5}, {"bitsPerSample", 5},
};

}  // namespace

// Gathers pointers into info by attribute index, then writes those found in table order. The
// strings out already holds are assigned over, so a caller that passes the same vector again
// reuses their storage.
void ResAttributes(const std::vector<MediaProperty>& info, std::vector<std::pair<std::string, std::string>>& out) {
    // The first property that fills each attribute, whatever order the server gave.
    const std::string* value[std::size(kResAttributes)] = {};
    for (const MediaProperty& p : info)
        for (const auto& [property, attribute] : kFilledBy)
            if (p.name == property) {
                if (!value[attribute]) value[attribute] = &p.value;
                break;
            }
    size_t used = 0;
    for (size_t a = 0; a < std::size(kResAttributes); ++a)
        if (value[a]) {
            if (used == out.size()) out.emplace_back();
            out[used].first = kResAttributes[a];
            out[used++].second = *value[a];
        }
    // Drops what is left of a longer earlier list: if out held 6 pairs and 4 were filled, the last
    // 2 go.
    out.resize(used);
}

// The resources keep the order of file.resources; each url is baseUrl followed directly by the
// stream's path.
std::vector<DidlResource> Resources(const ServedFile& file, const std::string& baseUrl) {
    std::vector<DidlResource> out;
    for (const ServedResource& r : file.resources) {
        DidlResource res;
        res.url = baseUrl + r.path;
        res.protocolInfo = ProtocolInfo(r.profile);
        ResAttributes(r.info, res.attributes);
        out.push_back(std::move(res));
    }
    return out;
}

namespace {

// Descending swaps the operands instead of negating the result: equal titles must compare false
// both ways, or the sort would have no valid order to work with.
bool TitleBefore(const ContentTree::Object& a, const ContentTree::Object& b, bool descending) {
    return descending ? b.title < a.title : a.title < b.title;
}

}  // namespace

// Builds the whole snapshot in one pass over the files, then sorts. The root has to be in place at
// index 0, under the empty path, before the first file, because Folder's recursion ends there.
ContentTree::ContentTree(std::vector<ServedFile> files, std::string rootTitle) : m_files(std::move(files)) {
    Object root;
    root.id = "0";
    root.parentId = "-1";
    root.title = std::move(rootTitle);
    root.container = true;
    m_objects.push_back(root);
    m_byId.emplace("0", 0);
    m_folders.emplace("", 0);
    for (const ServedFile& f : m_files) {
        // A file without streams gives no item, and since this comes before Folder, a folder
        // holding only such files does not appear either.
        if (f.resources.empty()) continue;
        const size_t slash = f.relative.rfind('/');
        // Kept as an index, not a reference: Folder and the push_back below can both reallocate
        // m_objects.
        const size_t parent = Folder(slash == std::string::npos ? std::string() : f.relative.substr(0, slash));
        Object item;
        item.id = "i" + f.id;
        item.parentId = m_objects[parent].id;
        item.title = FileTitle(f.relative);
        // Points into m_files, which is not changed after this, so the pointer holds as long as
        // the tree does.
        item.file = &f;
        // A second file with the same id is left out; the first one keeps the id and its place in
        // the folder.
        if (m_byId.count(item.id)) continue;
        m_byId.emplace(item.id, m_objects.size());
        m_objects[parent].children.push_back(m_objects.size());
        m_objects.push_back(std::move(item));
        // One line for each item, in the order the files were listed, so the same files in another
        // order give another fingerprint.
        m_fingerprint += f.id;
        for (const ServedResource& r : f.resources) {
            m_fingerprint += ' ' + r.path + ' ' + r.profile.mediaType;
            for (const MediaProperty& p : r.info) m_fingerprint += ' ' + p.name + '=' + p.value;
        }
        m_fingerprint += '\n';
    }
    // Sorts the index lists only. The objects stay where they are, so the indices held in m_byId
    // and m_folders remain right.
    for (Object& o : m_objects)
        std::stable_sort(o.children.begin(), o.children.end(), [this](size_t a, size_t b) {
            const Object &x = m_objects[a], &y = m_objects[b];
            if (x.container != y.container) return x.container;
            return x.title < y.title;
        });
}

// Finds the folder's index or creates it, with any parents it lacks first: for "a/b/c" it asks for
// "a/b", then "a", then the root, and adds the new ones on the way back.
size_t ContentTree::Folder(const std::string& relative) {
    if (auto it = m_folders.find(relative); it != m_folders.end()) return it->second;
    const size_t slash = relative.rfind('/');
    const size_t parent = Folder(slash == std::string::npos ? std::string() : relative.substr(0, slash));
    Object folder;
    // The "f" keeps folder ids apart from item ids, which start with "i".
    folder.id = "f" + FileCatalog::IdFor(relative + "/");
    folder.parentId = m_objects[parent].id;
    folder.title = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    folder.container = true;
    // Taken only now, because the recursive call above may have added objects.
    const size_t index = m_objects.size();
    m_objects[parent].children.push_back(index);
    m_byId.emplace(folder.id, index);
    m_folders.emplace(relative, index);
    m_objects.push_back(std::move(folder));
    m_fingerprint += "folder " + relative + '\n';
    return index;
}

const ContentTree::Object* ContentTree::Find(std::string_view id) const {
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : &m_objects[it->second];
}

// Checks the flag, then the sort criteria, then the object, so a request with several errors gets
// the first of these. The sort criteria are checked for BrowseMetadata too, though they have no
// effect there.
BrowseResult Browse(const ContentTree& tree, const BrowseRequest& request, const std::string& baseUrl) {
    const bool metadata = request.browseFlag == "BrowseMetadata";
    if (!metadata && request.browseFlag != "BrowseDirectChildren")
        throw ActionError(kInvalidArgs, "BrowseFlag must be BrowseMetadata or BrowseDirectChildren");
    bool descending = false;
    const std::string_view sort = request.sortCriteria;
    if (!sort.empty()) {
        // One sort key is offered: the title.
        if (sort == "-dc:title")
            descending = true;
        else if (sort != "+dc:title" && sort != "dc:title")
            throw ActionError(kUnsupportedSortCriteria, "only dc:title can be sorted by");
    }
    const ContentTree::Object* object = tree.Find(request.objectId);
    if (!object) throw ActionError(kNoSuchObject, "no object " + XmlText(request.objectId.substr(0, 64)));
    const DidlFilter filter(request.filter);
    DidlWriter didl(filter);
    auto add = [&](const ContentTree::Object& o) {
        if (o.container)
            didl.AddContainer(o.id, o.parentId, o.title, o.children.size());
        else
            didl.AddItem(o.id, o.parentId, o.title, Resources(*o.file, baseUrl));
    };
    BrowseResult result;
    if (metadata) {
        if (request.startingIndex != 0) throw ActionError(kInvalidArgs, "StartingIndex must be 0 with BrowseMetadata");
        add(*object);
        result.numberReturned = result.totalMatches = 1;
    } else {
        // A copy, because the tree is shared and const. Without sort criteria the tree's own order
        // stands, folders first; with them, folders and files are mixed by title alone.
        std::vector<size_t> children = object->children;
        if (!sort.empty())
            std::stable_sort(children.begin(), children.end(),
                             [&](size_t a, size_t b) { return TitleBefore(tree.at(a), tree.at(b), descending); });
        result.totalMatches = static_cast<uint32_t>(children.size());
        // A count of 0 asks for everything and gets the limit. With 2500 children, a start of 2000
        // and a count of 0, the answer holds 500 objects and totalMatches is 2500; a start past
        // the end gives no objects but the same total.
        const uint32_t count = request.requestedCount == 0 ? kMaxBrowseCount : std::min(request.requestedCount, kMaxBrowseCount);
        for (size_t i = request.startingIndex; i < children.size() && result.numberReturned < count; ++i, ++result.numberReturned)
            add(tree.at(children[i]));
    }
    result.result = didl.Finish();
    return result;
}

std::string Directory::AnswerText(const SoapCall& call, const std::string& baseUrl) {
    return SoapResponse(ContentDirectoryTable().type, *call.action, Invoke(call, baseUrl));
}

ContentDirectory::ContentDirectory(FileLister lister, std::string rootTitle, std::chrono::milliseconds refresh)
    : m_lister(std::move(lister)), m_rootTitle(std::move(rootTitle)), m_refresh(refresh) {}

// The lock is held during the scan, so calls that arrive meanwhile wait and then share its result.
// If the lister throws, the old tree and its time stay, and the next call scans again.
std::shared_ptr<const ContentTree> ContentDirectory::Current() {
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    if (m_tree && now - m_builtAt < m_refresh) return m_tree;
    auto tree = std::make_shared<const ContentTree>(m_lister(), m_rootTitle);
    // The first tree raises nothing, so the id starts at its initial 1.
    if (m_tree && tree->fingerprint() != m_tree->fingerprint()) ++m_updateId;
    m_tree = std::move(tree);
    // The time from before the scan: a slow scan counts towards the refresh interval.
    m_builtAt = now;
    return m_tree;
}

// Current first, so that the id reflects a fresh enough scan. It takes and releases m_lock itself;
// locking before the call would deadlock, as the mutex is not recursive.
uint32_t ContentDirectory::SystemUpdateId() {
    Current();
    std::lock_guard lock(m_lock);
    return m_updateId;
}

Arguments ContentDirectory::Invoke(const SoapCall& call, const std::string& baseUrl) {
    const std::string_view action = call.action->name;
    if (action == "GetSearchCapabilities") return {{"SearchCaps", ""}};
    if (action == "GetSortCapabilities") return {{"SortCaps", "dc:title"}};
    if (action == "GetSystemUpdateID") return {{"Id", std::to_string(SystemUpdateId())}};
    if (action == "Browse") {
        BrowseRequest request;
        request.objectId = ArgumentValue(call.arguments, "ObjectID");
        request.browseFlag = ArgumentValue(call.arguments, "BrowseFlag");
        request.filter = ArgumentValue(call.arguments, "Filter");
        request.startingIndex = ReadUi4(call.arguments, "StartingIndex");
        request.requestedCount = ReadUi4(call.arguments, "RequestedCount");
        request.sortCriteria = ArgumentValue(call.arguments, "SortCriteria");
        // Holding the pointer keeps this snapshot alive while Browse reads it, even if another
        // call replaces m_tree.
        const std::shared_ptr<const ContentTree> tree = Current();
        const BrowseResult r = Browse(*tree, request, baseUrl);
        const uint32_t updateId = SystemUpdateId();
        return {{"Result", r.result},
                {"NumberReturned", std::to_string(r.numberReturned)},
                {"TotalMatches", std::to_string(r.totalMatches)},
                {"UpdateID", std::to_string(updateId)}};
    }
    throw ActionError(kInvalidAction, "no action " + std::string(action));
}

}  // namespace kvo::host::upnp
