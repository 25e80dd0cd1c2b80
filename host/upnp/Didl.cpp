#include "Didl.h"

namespace kvo::host::upnp {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

DidlFilter::DidlFilter(std::string_view filter) {
    filter = Trim(filter);
    if (filter.empty() || filter == "*") {
        m_all = filter == "*";
        return;
    }
    while (!filter.empty()) {
        const size_t comma = filter.find(',');
        const std::string_view name = Trim(filter.substr(0, comma));
        if (name == "*") m_all = true;
        if (!name.empty()) m_names.emplace_back(name);
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    }
}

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

constexpr std::string_view kDidlStart =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";

void Attribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendXml(out, value, XmlEscape::Attribute);
    out += '"';
}

// An object's start tag up to its optional attributes.
void Open(std::string& out, std::string_view element, const std::string& id, const std::string& parentId) {
    out += '<';
    out += element;
    Attribute(out, "id", id);
    Attribute(out, "parentID", parentId);
    out += " restricted=\"1\"";
}

}  // namespace

DidlWriter::DidlWriter(const DidlFilter& filter) : m_filter(filter), m_out(kDidlStart) {}

void DidlWriter::Details(const DidlDetails& d) {
    auto text = [&](const char* name, const std::string& value) {
        if (!value.empty() && m_filter.Wants(name)) AppendXmlElement(m_out, name, value, XmlEscape::Content);
    };
    text("upnp:artist", d.artist);
    text("upnp:album", d.album);
    text("upnp:genre", d.genre);
    if (d.trackNumber > 0 && m_filter.Wants("upnp:originalTrackNumber"))
        AppendXmlElement(m_out, "upnp:originalTrackNumber", std::to_string(d.trackNumber), XmlEscape::Content);
    text("dc:date", d.date);
    if (!d.albumArtUri.empty() && m_filter.Wants("upnp:albumArtURI")) {
        m_out += "<upnp:albumArtURI";
        if (!d.albumArtProfile.empty()) Attribute(m_out, "dlna:profileID", d.albumArtProfile);
        m_out += '>';
        AppendXml(m_out, d.albumArtUri, XmlEscape::Content);
        m_out += "</upnp:albumArtURI>";
    }
}

void DidlWriter::AddContainer(const std::string& id, const std::string& parentId, const std::string& title, size_t childCount,
                              const DidlDetails& details, bool searchable) {
    if (m_empty) m_out += '>';
    m_empty = false;
    Open(m_out, "container", id, parentId);
    if (m_filter.Wants("@childCount")) Attribute(m_out, "childCount", std::to_string(childCount));
    if (m_filter.Wants("@searchable")) m_out += searchable ? " searchable=\"1\"" : " searchable=\"0\"";
    m_out += '>';
    AppendXmlElement(m_out, "dc:title", title, XmlEscape::Content);
    AppendXmlElement(m_out, "upnp:class", details.upnpClass.empty() ? std::string_view("object.container.storageFolder") : details.upnpClass,
                     XmlEscape::Content);
    Details(details);
    m_out += "</container>";
}

void DidlWriter::AddItem(const std::string& id, const std::string& parentId, const std::string& title,
                         const std::vector<DidlResource>& resources, const DidlDetails& details) {
    if (m_empty) m_out += '>';
    m_empty = false;
    Open(m_out, "item", id, parentId);
    m_out += '>';
    AppendXmlElement(m_out, "dc:title", title, XmlEscape::Content);
    AppendXmlElement(m_out, "upnp:class", details.upnpClass.empty() ? std::string_view("object.item.audioItem.musicTrack") : details.upnpClass,
                     XmlEscape::Content);
    Details(details);
    if (m_filter.Wants("res"))
        for (const DidlResource& r : resources) {
            m_out += "<res";
            Attribute(m_out, "protocolInfo", r.protocolInfo);
            for (const auto& [name, value] : r.attributes)
                if (m_filter.WantsResAttribute(name)) Attribute(m_out, name, value);
            m_out += '>';
            AppendXml(m_out, r.url, XmlEscape::Content);
            m_out += "</res>";
        }
    m_out += "</item>";
}

std::string DidlWriter::Finish() {
    m_out += m_empty ? "/>" : "</DIDL-Lite>";
    std::string out = std::move(m_out);
    m_out = kDidlStart;
    m_empty = true;
    return out;
}

}  // namespace kvo::host::upnp
