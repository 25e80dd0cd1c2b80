/*
 * Sends UPnP actions over HTTP and turns the replies into plain values that tests can compare.
 * FetchDevice loads a device description, from which Control and Scpd work out the addresses of a
 * service. Browse goes through Call, which builds the envelope with SoapBody and hands it to Post;
 * a test that needs an odd body or header can use Post directly. When no HTTP reply comes, Post
 * leaves the status at 0 and FetchDevice returns false.
 */
#include "UpnpClient.h"

#include <regex>
#include <sstream>

namespace kvo::upnptest {

std::optional<Url> Url::Parse(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(R"(http://([^/:]+):(\d+)(/.*)?)"))) return std::nullopt;
    return Url{m[1], std::stoi(m[2]), m[3].length() ? std::string(m[3]) : "/"};
}

// Gives the first value under that name. A missing argument and an empty one both come back as "",
// so look in out itself to tell them apart.
std::string SoapAnswer::Value(const std::string& name) const {
    for (const auto& [n, v] : out)
        if (n == name) return v;
    return {};
}

std::string SoapBody(const std::string& serviceType, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& arguments) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    pugi::xml_node envelope = doc.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = "http://schemas.xmlsoap.org/soap/envelope/";
    envelope.append_attribute("s:encodingStyle") = "http://schemas.xmlsoap.org/soap/encoding/";
    pugi::xml_node a = envelope.append_child("s:Body").append_child(("u:" + action).c_str());
    a.append_attribute("xmlns:u") = serviceType.c_str();
    // The value is stored as plain text and escaped on saving, so "a&b" goes out as "a&amp;b";
    // callers must not escape it beforehand.
    for (const auto& [name, value] : arguments) a.append_child(name.c_str()).text() = value.c_str();
    std::ostringstream out;
    // format_raw adds no indentation or line breaks between the elements.
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

SoapAnswer Post(const Url& control, const std::string& soapAction, const std::string& body, std::chrono::seconds timeout) {
    httplib::Client client(control.host, control.port);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    httplib::Headers headers;
    // The quotes are part of the header's value, as SOAP 1.1 writes it.
    if (!soapAction.empty()) headers.emplace("SOAPAction", "\"" + soapAction + "\"");
    SoapAnswer answer;
    const httplib::Result r = client.Post(control.path, headers, body, "text/xml; charset=\"utf-8\"");
    if (!r) return answer;
    // Status and body are filled in before parsing, so a reply that isn't XML can still be
    // examined. No status is turned away, since SOAP faults arrive with HTTP 500.
    answer.status = r->status;
    answer.body = r->body;
    pugi::xml_document doc;
    if (!doc.load_string(r->body.c_str())) return answer;
    // pugixml compares names as written, prefix included. A reply without "s:Body" gives a null
    // node, the loop doesn't run and out stays empty.
    const pugi::xml_node bodyNode = doc.document_element().first_element_by_path("s:Body");
    for (pugi::xml_node n = bodyNode.first_child(); n; n = n.next_sibling()) {
        const std::string name = n.name();
        if (name.find("Fault") != std::string::npos) {
            // local-name() finds errorCode at any depth and under any prefix or namespace; a text
            // of 401 there makes upnpError 401.
            const pugi::xpath_node code = n.select_node(".//*[local-name()='errorCode']");
            if (code) answer.upnpError = std::stoi(code.node().child_value());
            continue;
        }
        // child_value has one level of escaping removed already, so a Browse Result is DIDL-Lite
        // markup by now, ready for a second parse.
        for (pugi::xml_node arg : n.children()) answer.out.emplace_back(arg.name(), arg.child_value());
    }
    return answer;
}

SoapAnswer Call(const Url& control, const std::string& serviceType, const std::string& action,
                const std::vector<std::pair<std::string, std::string>>& arguments, std::chrono::seconds timeout) {
    return Post(control, serviceType + "#" + action, SoapBody(serviceType, action, arguments), timeout);
}

namespace {

// field names the child element to read from the first service of that type. An absolute URL goes
// through Parse and may give nullopt; otherwise host and port come from the description's
// location, and "ctl/cds" becomes "/ctl/cds".
std::optional<Url> ServiceUrl(const DeviceDocument& d, const std::string& serviceType, const char* field) {
    for (pugi::xml_node s : d.device.child("serviceList").children("service"))
        if (serviceType == s.child_value("serviceType")) {
            std::string path = s.child_value(field);
            if (path.rfind("http://", 0) == 0) return Url::Parse(path);
            if (path.empty() || path[0] != '/') path = "/" + path;
            return Url{d.location.host, d.location.port, path};
        }
    return std::nullopt;
}

}  // namespace

std::optional<Url> DeviceDocument::Control(const std::string& serviceType) const { return ServiceUrl(*this, serviceType, "controlURL"); }
std::optional<Url> DeviceDocument::Scpd(const std::string& serviceType) const { return ServiceUrl(*this, serviceType, "SCPDURL"); }

// On false, out and text may be partly filled: text is set once a 200 arrives, even if it then
// fails to parse. out.device is a handle into out.doc and is valid only as long as that document.
bool FetchDevice(const std::string& location, DeviceDocument& out, std::string& text) {
    const std::optional<Url> url = Url::Parse(location);
    if (!url) return false;
    httplib::Client client(url->host, url->port);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    const httplib::Result r = client.Get(url->path);
    if (!r || r->status != 200) return false;
    text = r->body;
    out.location = *url;
    if (!out.doc.load_string(text.c_str())) return false;
    out.device = out.doc.child("root").child("device");
    return bool(out.device);
}

BrowsePage Browse(const Url& control, const std::string& objectId, const std::string& flag, uint32_t start, uint32_t count,
                  const std::string& filter) {
    BrowsePage page;
    page.answer = Call(control, kContentDirectory, "Browse",
                       {{"ObjectID", objectId},
                        {"BrowseFlag", flag},
                        {"Filter", filter},
                        {"StartingIndex", std::to_string(start)},
                        {"RequestedCount", std::to_string(count)},
                        {"SortCriteria", ""}});
    const std::string result = page.answer.Value("Result");
    // On a fault or no reply, Result is empty and objects stays empty; page.answer tells why. The
    // nodes point into page.didl, so they must not outlive it.
    if (!result.empty() && page.didl.load_string(result.c_str()))
        for (pugi::xml_node n : page.didl.child("DIDL-Lite").children()) page.objects.push_back(n);
    return page;
}

// Splits at the first three colons only, so colons in the fourth field are kept.
// "http-get:*:audio/mpeg:*" gives four fields, "http-get:*" gives two, and empty text gives one
// empty field.
std::vector<std::string> ProtocolInfoFields(const std::string& protocolInfo) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t colon = protocolInfo.find(':', from);
        if (colon == std::string::npos) break;
        fields.push_back(protocolInfo.substr(from, colon - from));
        from = colon + 1;
    }
    fields.push_back(protocolInfo.substr(from));
    return fields;
}

}  // namespace kvo::upnptest
