// DIDL-Lite documents (the Result of a Browse), written as text straight
// into one string, and the Filter that chooses which optional properties
// they carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "XmlText.h"

namespace kvo::host::upnp {

class DidlFilter {
public:
    // "*", empty, or a comma-separated list such as "dc:title,res@duration".
    explicit DidlFilter(std::string_view filter);
    // Whether an optional property is asked for: "res", "res@size",
    // "@childCount" (also as "container@childCount"), "upnp:album", ...
    bool Wants(std::string_view property) const;
    // Wants("res@" + attribute).
    bool WantsResAttribute(std::string_view attribute) const;
    // The same for two filters that want the same: "*", or the names as listed.
    const std::string& Key() const { return m_key; }

private:
    bool m_all = false;
    std::string m_key;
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

// Where a DidlWriter writes: a document of its own, or on into the text of a
// SOAP answer already begun, as the content of its argument (escaped once
// more, in the same pass).
struct DidlTarget {
    std::string begun;
    bool inArgument = false;
};

class DidlWriter {
public:
    explicit DidlWriter(const DidlFilter& filter, DidlTarget target = {});

    void AddContainer(const std::string& id, const std::string& parentId, const std::string& title, size_t childCount,
                      const DidlDetails& details = {}, bool searchable = false);
    void AddItem(const std::string& id, const std::string& parentId, const std::string& title, const std::vector<DidlResource>& resources,
                 const DidlDetails& details = {});
    // All of an item that follows its id and parent, as this writer writes
    // it, with the urls of its res and its albumArtUri paths below a base URL
    // given to AddItem: kept, it serves any item of a writer with the same
    // filter and target, under any parent.
    std::string ItemBody(const std::string& title, const std::vector<DidlResource>& resources, const DidlDetails& details);
    // An item of a body that ItemBody wrote, below base.
    void AddItem(const std::string& id, const std::string& parentId, std::string_view body, std::string_view base);
    // Room for about this much more text, so that a long document is not
    // copied again as it grows.
    void Reserve(size_t bytes) { m_out.reserve(m_out.size() + bytes); }
    // The text written (the target's and the document); the writer is left
    // as made with an empty target.
    std::string Finish();

private:
    // "<container" or "<item" with the attributes every object has, its tag left open.
    void StartObject(std::string_view element, const std::string& id, const std::string& parentId);
    // From the end of the start tag to the end of the item; each url the
    // base's place and its path when marked.
    void ItemContent(const std::string& title, const std::vector<DidlResource>& resources, const DidlDetails& details, bool marked);
    void Res(const DidlResource& r, bool marked);
    void Details(const DidlDetails& details, bool marked);
    void Url(std::string_view url, bool marked);
    void Attribute(std::string_view name, std::string_view value);
    void Start(std::string_view element);   // "<element"
    void End(std::string_view element);     // "</element>"
    void Text(std::string_view text);       // element content
    void Element(std::string_view name, std::string_view text);
    void Markup(std::string_view plain);    // markup, escaped when nested

    const DidlFilter& m_filter;
    bool m_nested;
    XmlEscape m_content, m_attribute;
    std::string m_out;
    bool m_empty = true;
    // The base of the items AddItem joined last, and its escaped text.
    bool m_baseEscaped = false;
    std::string m_base, m_baseText;
};

}  // namespace kvo::host::upnp
