/*
 * Builds a DIDL-Lite document in memory with pugixml and turns it into a string. A DidlFilter is
 * parsed once from the client's list; DidlWriter then asks it about each optional property as
 * AddContainer and AddItem append objects in call order, and Finish serializes the tree. The
 * writer keeps only a reference to the filter, which must outlive it. Free text passes through
 * XmlText on its way into the tree.
 */
#include "Didl.h"

#include <pugixml.hpp>

#include <sstream>

#include "Text.h"

namespace kvo::host::upnp {

namespace {

// Strips spaces and tabs only, and returns a view into the caller's characters, so the result
// lives no longer than they do.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// An empty filter leaves m_all false and m_names empty, so no optional property is written. "
// dc:title ,,res@size" gives "dc:title" and "res@size": names are trimmed and empty ones dropped.
DidlFilter::DidlFilter(std::string_view filter) {
    filter = Trim(filter);
    if (filter.empty() || filter == "*") {
        m_all = filter == "*";
        return;
    }
    while (!filter.empty()) {
        const size_t comma = filter.find(',');
        const std::string_view name = Trim(filter.substr(0, comma));
        // A "*" among other names asks for everything as well, since Wants looks at m_all first.
        if (name == "*") m_all = true;
        if (!name.empty()) m_names.emplace_back(name);
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    }
}

// The match runs one way: a filter of "res@size" makes Wants("res") true, but a filter of "res"
// leaves Wants("res@size") false. The property must not be empty, as its first character is read.
bool DidlFilter::Wants(std::string_view property) const {
    if (m_all) return true;
    for (const std::string& n : m_names) {
        if (n == property) return true;
        // An attribute asked for brings its element: "res@size" brings "res".
        if (n.size() > property.size() && n.compare(0, property.size(), property) == 0 && n[property.size()] == '@') return true;
        // "@childCount" names the attribute on any element.
        if (property[0] == '@' && n.size() > property.size() && n.compare(n.size() - property.size(), property.size(), property) == 0)
            return true;
    }
    return false;
}

// Bytes are dropped one by one after the UTF-8 repair. That cannot split a character, because
// every byte of a multi-byte sequence is 0x80 or more; the unsigned cast keeps those bytes from
// comparing as negative and being lost.
std::string XmlText(std::string_view bytes) {
    std::string text = ValidUtf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
    return out;
}

// Defined here so that the header needs no pugixml. root is a handle into doc, not a second owner.
struct DidlWriter::Document {
    pugi::xml_document doc;
    pugi::xml_node root;
};

DidlWriter::DidlWriter(const DidlFilter& filter) : m_filter(filter), m_doc(std::make_unique<Document>()) {
    m_doc->root = m_doc->doc.append_child("DIDL-Lite");
    m_doc->root.append_attribute("xmlns") = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
    m_doc->root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
    m_doc->root.append_attribute("xmlns:upnp") = "urn:schemas-upnp-org:metadata-1-0/upnp/";
    m_doc->root.append_attribute("xmlns:dlna") = "urn:schemas-dlna-org:metadata-1-0/";
}

// Must stay in this file: unique_ptr can only delete Document where the type is complete.
DidlWriter::~DidlWriter() = default;

namespace {

void AddDetails(pugi::xml_node node, const DidlFilter& filter, const DidlDetails& d) {
    // The one name serves both as the filter's key and as the element written; an empty value
    // writes no element, whatever the filter says.
    auto text = [&](const char* name, const std::string& value) {
        if (!value.empty() && filter.Wants(name)) node.append_child(name).text() = XmlText(value).c_str();
    };
    text("upnp:artist", d.artist);
    text("upnp:album", d.album);
    text("upnp:genre", d.genre);
    if (d.trackNumber > 0 && filter.Wants("upnp:originalTrackNumber"))
        node.append_child("upnp:originalTrackNumber").text() = d.trackNumber;
    text("dc:date", d.date);
    if (!d.albumArtUri.empty() && filter.Wants("upnp:albumArtURI")) {
        pugi::xml_node art = node.append_child("upnp:albumArtURI");
        if (!d.albumArtProfile.empty()) art.append_attribute("dlna:profileID") = d.albumArtProfile.c_str();
        art.text() = d.albumArtUri.c_str();
    }
}

}  // namespace

// Id, parentID, restricted, title and class are written whatever the filter says; only childCount,
// searchable and the details depend on it.
void DidlWriter::AddContainer(const std::string& id, const std::string& parentId, const std::string& title, size_t childCount,
                              const DidlDetails& details, bool searchable) {
    pugi::xml_node c = m_doc->root.append_child("container");
    c.append_attribute("id") = id.c_str();
    c.append_attribute("parentID") = parentId.c_str();
    c.append_attribute("restricted") = "1";
    if (m_filter.Wants("@childCount")) c.append_attribute("childCount") = static_cast<unsigned long long>(childCount);
    if (m_filter.Wants("@searchable")) c.append_attribute("searchable") = searchable ? "1" : "0";
    c.append_child("dc:title").text() = XmlText(title).c_str();
    c.append_child("upnp:class").text() = details.upnpClass.empty() ? "object.container.storageFolder" : details.upnpClass.c_str();
    AddDetails(c, m_filter, details);
}

void DidlWriter::AddItem(const std::string& id, const std::string& parentId, const std::string& title,
                         const std::vector<DidlResource>& resources, const DidlDetails& details) {
    pugi::xml_node item = m_doc->root.append_child("item");
    item.append_attribute("id") = id.c_str();
    item.append_attribute("parentID") = parentId.c_str();
    item.append_attribute("restricted") = "1";
    item.append_child("dc:title").text() = XmlText(title).c_str();
    item.append_child("upnp:class").text() = details.upnpClass.empty() ? "object.item.audioItem.musicTrack" : details.upnpClass.c_str();
    AddDetails(item, m_filter, details);
    // A filter naming just "res@duration" gets past this test too, because Wants lets an attribute
    // bring its element.
    if (!m_filter.Wants("res")) return;
    for (const DidlResource& r : resources) {
        // Each resource keeps its protocolInfo and URL once "res" is wanted; the other attributes
        // are asked for singly, as in "res@size".
        pugi::xml_node res = item.append_child("res");
        res.append_attribute("protocolInfo") = r.protocolInfo.c_str();
        for (const auto& [name, value] : r.attributes)
            if (m_filter.Wants("res@" + name)) res.append_attribute(name.c_str()) = XmlText(value).c_str();
        res.text() = r.url.c_str();
    }
}

// Written without indentation or XML declaration, as the text is to be carried as a value inside
// another document. The tree is left as it was.
std::string DidlWriter::Finish() const {
    std::ostringstream out;
    m_doc->doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

}  // namespace kvo::host::upnp
