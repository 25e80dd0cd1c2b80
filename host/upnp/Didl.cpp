/*
 * Writes containers and items as DIDL-Lite text, either as plain XML or with the markup itself
 * escaped so that it can stand inside another XML element. The constructor writes the root's start
 * tag, the Add methods append objects, and Finish closes the root, hands the text over and begins
 * a fresh document. The filter decides which optional elements and attributes appear. An item can
 * also be rendered in two steps: ItemBody gives a fragment free of ids and base URL, and the
 * second AddItem puts it under an id with a base filled in.
 */
#include "Didl.h"

namespace kvo::host::upnp {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// An empty filter leaves m_all false and no names, so only what is written unconditionally
// remains. Otherwise the key is the trimmed names in their given order: " res@size, ,dc:date"
// gives "res@size,dc:date". A "*" anywhere in the list makes the key "*", as the other names no
// longer matter.
DidlFilter::DidlFilter(std::string_view filter) {
    filter = Trim(filter);
    if (filter.empty() || filter == "*") {
        m_all = filter == "*";
        m_key = filter;
        return;
    }
    while (!filter.empty()) {
        const size_t comma = filter.find(',');
        const std::string_view name = Trim(filter.substr(0, comma));
        if (name == "*") m_all = true;
        if (!name.empty()) {
            m_names.emplace_back(name);
            m_key.append(m_key.empty() ? "" : ",").append(name);
        }
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    }
    if (m_all) m_key = "*";
}

// The property must not be empty, as its first character is read. The match is one-way: "res@size"
// in the filter grants "res", but "res" alone does not grant "res@size". "container@childCount"
// grants "@childCount" by its ending.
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

bool DidlFilter::WantsResAttribute(std::string_view attribute) const {
    if (m_all) return true;
    std::string property = "res@";
    property += attribute;
    return Wants(property);
}

namespace {

// Where Resources leaves a res's base URL out. Never in the text written:
// the escaping drops such control characters.
constexpr char kBaseMark = '\x01';

// The closing ">" is left out on purpose: the first object adds it, or Finish writes "/>" when
// there was none.
constexpr std::string_view kDidlStart =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";

}  // namespace

// The document is appended to the text already in target.begun. The two escape modes are chosen
// from m_nested, so the class must declare that member before them.
DidlWriter::DidlWriter(const DidlFilter& filter, DidlTarget target)
    : m_filter(filter),
      m_nested(target.inArgument),
      m_content(m_nested ? XmlEscape::ContentInArgument : XmlEscape::Content),
      m_attribute(m_nested ? XmlEscape::AttributeInArgument : XmlEscape::Attribute),
      m_out(std::move(target.begun)) {
    Markup(kDidlStart);
}

// Only for fixed markup: an "&" passes through unchanged, so values must go through Text or
// Attribute instead. Nested, "<res" becomes "&lt;res".
void DidlWriter::Markup(std::string_view plain) {
    if (!m_nested) {
        m_out += plain;
        return;
    }
    for (char c : plain) {
        if (c == '<') m_out += "&lt;";
        else if (c == '>') m_out += "&gt;";
        else if (c == '"') m_out += "&quot;";
        else m_out += c;
    }
}

// Leaves the tag open for attributes; the caller ends it with Markup(">").
void DidlWriter::Start(std::string_view element) {
    m_out += m_nested ? "&lt;" : "<";
    m_out += element;
}

void DidlWriter::End(std::string_view element) {
    m_out += m_nested ? "&lt;/" : "</";
    m_out += element;
    m_out += m_nested ? "&gt;" : ">";
}

void DidlWriter::Text(std::string_view text) { AppendXml(m_out, text, m_content); }

void DidlWriter::Element(std::string_view name, std::string_view text) { AppendXmlElement(m_out, name, text, m_content); }

void DidlWriter::Attribute(std::string_view name, std::string_view value) {
    m_out += ' ';
    m_out += name;
    m_out += m_nested ? "=&quot;" : "=\"";
    AppendXml(m_out, value, m_attribute);
    m_out += m_nested ? "&quot;" : "\"";
}

// When marked, url must be only the part after the base, since the base is put in at the mark
// later. The mark is appended directly because Text would drop it.
void DidlWriter::Url(std::string_view url, bool marked) {
    if (marked) m_out += kBaseMark;
    Text(url);
}

void DidlWriter::Details(const DidlDetails& d, bool marked) {
    auto text = [&](const char* name, const std::string& value) {
        if (!value.empty() && m_filter.Wants(name)) Element(name, value);
    };
    text("upnp:artist", d.artist);
    text("upnp:album", d.album);
    text("upnp:genre", d.genre);
    if (d.trackNumber > 0 && m_filter.Wants("upnp:originalTrackNumber")) Element("upnp:originalTrackNumber", std::to_string(d.trackNumber));
    text("dc:date", d.date);
    if (!d.albumArtUri.empty() && m_filter.Wants("upnp:albumArtURI")) {
        Start("upnp:albumArtURI");
        if (!d.albumArtProfile.empty()) Attribute("dlna:profileID", d.albumArtProfile);
        Markup(">");
        Url(d.albumArtUri, marked);
        End("upnp:albumArtURI");
    }
}

// The first object also closes the root's start tag, and clearing m_empty tells Finish to write an
// end tag. The object's own tag stays open, and its three attributes are written whatever the
// filter says.
void DidlWriter::StartObject(std::string_view element, const std::string& id, const std::string& parentId) {
    if (m_empty) Markup(">");
    m_empty = false;
    Start(element);
    Attribute("id", id);
    Attribute("parentID", parentId);
    Attribute("restricted", "1");
}

void DidlWriter::AddContainer(const std::string& id, const std::string& parentId, const std::string& title, size_t childCount,
                              const DidlDetails& details, bool searchable) {
    StartObject("container", id, parentId);
    if (m_filter.Wants("@childCount")) Attribute("childCount", std::to_string(childCount));
    if (m_filter.Wants("@searchable")) Attribute("searchable", searchable ? "1" : "0");
    Markup(">");
    Element("dc:title", title);
    Element("upnp:class", details.upnpClass.empty() ? std::string_view("object.container.storageFolder") : details.upnpClass);
    Details(details, false);
    End("container");
}

// Continues right after StartObject, so it opens with the ">" of the item's tag. Nothing here
// depends on the ids, which is what lets ItemBody reuse it.
void DidlWriter::ItemContent(const std::string& title, const std::vector<DidlResource>& resources, const DidlDetails& details,
                             bool marked) {
    Markup(">");
    Element("dc:title", title);
    Element("upnp:class", details.upnpClass.empty() ? std::string_view("object.item.audioItem.musicTrack") : details.upnpClass);
    Details(details, marked);
    if (m_filter.Wants("res"))
        for (const DidlResource& r : resources) Res(r, marked);
    End("item");
}

void DidlWriter::Res(const DidlResource& r, bool marked) {
    Start("res");
    Attribute("protocolInfo", r.protocolInfo);
    // protocolInfo is written regardless of the filter; with a filter of just "res" it is the only
    // attribute left.
    for (const auto& [name, value] : r.attributes)
        if (m_filter.WantsResAttribute(name)) Attribute(name, value);
    Markup(">");
    Url(r.url, marked);
    End("res");
}

void DidlWriter::AddItem(const std::string& id, const std::string& parentId, const std::string& title,
                         const std::vector<DidlResource>& resources, const DidlDetails& details) {
    StartObject("item", id, parentId);
    ItemContent(title, resources, details, false);
}

std::string DidlWriter::ItemBody(const std::string& title, const std::vector<DidlResource>& resources, const DidlDetails& details) {
    std::string out;
    // Swapping in an empty buffer makes ItemContent write the fragment alone; the second swap
    // restores the document and takes the fragment out.
    std::swap(out, m_out);
    ItemContent(title, resources, details, true);
    std::swap(out, m_out);
    return out;
}

// The body must come from ItemBody under the same filter and escaping, because it is copied in as
// it stands.
void DidlWriter::AddItem(const std::string& id, const std::string& parentId, std::string_view body, std::string_view base) {
    StartObject("item", id, parentId);
    // The escaping goes character by character: the base escaped alone and
    // then its path is the URL escaped whole.
    if (!m_baseEscaped || m_base != base) {
        m_base = base;
        m_baseText.clear();
        AppendXml(m_baseText, base, m_content);
        m_baseEscaped = true;
    }
    for (size_t mark; (mark = body.find(kBaseMark)) != std::string_view::npos; body.remove_prefix(mark + 1)) {
        m_out.append(body.substr(0, mark));
        m_out.append(m_baseText);
    }
    m_out.append(body);
}

std::string DidlWriter::Finish() {
    if (m_empty) Markup("/>");
    else End("DIDL-Lite");
    std::string out = std::move(m_out);
    // A moved-from string has unspecified content, so it is cleared before the next document
    // starts.
    m_out.clear();
    // The next document is plain even if this one was nested. The mode must change before Markup
    // writes the new start tag, and the cached base is dropped because it was escaped for the old
    // mode.
    m_nested = false;
    m_baseEscaped = false;
    m_content = XmlEscape::Content;
    m_attribute = XmlEscape::Attribute;
    m_empty = true;
    Markup(kDidlStart);
    return out;
}
}  // namespace kvo::host::upnp
