// DIDL-Lite documents (the Result of a Browse), written with an XML writer,
// and the Filter that chooses which optional properties they carry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::host::upnp {

class DidlFilter {
public:
    // "*", empty, or a comma-separated list such as "dc:title,res@duration".
    explicit DidlFilter(std::string_view filter);
    // Whether an optional property is asked for: "res", "res@size",
    // "@childCount" (also as "container@childCount"), "upnp:album", ...
    bool Wants(std::string_view property) const;

private:
    bool m_all = false;
    std::vector<std::string> m_names;
};

struct DidlResource {
    std::string url;
    std::string protocolInfo;
    // res attributes in order: duration, size, bitrate, ...
    std::vector<std::pair<std::string, std::string>> attributes;
};

// What a music view tells of an object beyond its title; empty fields are left out.
struct DidlDetails {
    std::string upnpClass;  // empty: a storage folder or a music track
    std::string artist;
    std::string album;
    std::string genre;
    std::string date;  // "2004" or "2004-01-01"
    int trackNumber = 0;
    std::string albumArtUri;
    std::string albumArtProfile;  // "JPEG_TN" or "PNG_TN"
};

class DidlWriter {
public:
    explicit DidlWriter(const DidlFilter& filter);
    ~DidlWriter();
    DidlWriter(const DidlWriter&) = delete;
    DidlWriter& operator=(const DidlWriter&) = delete;

    void AddContainer(const std::string& id, const std::string& parentId, const std::string& title, size_t childCount,
                      const DidlDetails& details = {}, bool searchable = false);
    void AddItem(const std::string& id, const std::string& parentId, const std::string& title, const std::vector<DidlResource>& resources,
                 const DidlDetails& details = {});
    std::string Finish() const;

private:
    struct Document;
    const DidlFilter& m_filter;
    std::unique_ptr<Document> m_doc;
};

// Text fit for an XML document: valid UTF-8 (U+FFFD for bad bytes) without
// the control characters XML 1.0 cannot carry.
std::string XmlText(std::string_view bytes);

}  // namespace kvo::host::upnp
