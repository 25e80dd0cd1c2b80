/*
 * Turns a request body into a checked SoapCall and writes the envelopes that answer it.
 * ReadSoapCall works from the outside in: size, XML, envelope, body, action, then arguments, and
 * the first failure throws ActionError, so a caller never gets a half-checked call. Answers are
 * built by appending text, without an XML tree. SoapResponse writes one whole from a list of
 * values, while SoapResponseStart and AppendSoapResponseEnd let a caller write the arguments in
 * between. SoapFault builds the envelope for an error's code and description.
 */
#include "Soap.h"

#include <pugixml.hpp>

#include <cstring>

#include "XmlText.h"

namespace kvo::host::upnp {

namespace {

constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// The local part of an element's name.
std::string_view LocalName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    // "s:Body" gives "Body", and a name without a prefix is returned whole. The view points into
    // the parsed document and must not outlive it.
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace an element's prefix is bound to, looked up through its ancestors.
std::string_view NamespaceOf(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    const std::string attribute = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    // Starts at the element itself and climbs, so the nearest declaration wins, as XML scoping
    // requires. For "u:Browse" it looks for "xmlns:u". A prefix bound nowhere gives an empty view,
    // which equals none of the namespaces compared here.
    for (pugi::xml_node n = node; n; n = n.parent())
        if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
    return {};
}

// Skips text and comments between elements. No element and more than one both give a null node, so
// the caller can refuse the two cases with one test.
pugi::xml_node OnlyElement(const pugi::xml_node& parent) {
    pugi::xml_node found;
    for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        if (found) return {};
        found = child;
    }
    return found;
}

bool HasElementChild(const pugi::xml_node& node) {
    for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element) return true;
    return false;
}

}  // namespace

// The parsed document dies on return, so argument values are copied into strings. The action is a
// pointer into service or the static query entry, so service must outlive the returned call.
SoapCall ReadSoapCall(std::string_view body, const ServiceTable& service, std::string_view expected) {
    if (body.size() > kMaxSoapBodyBytes) throw ActionError(kInvalidAction, "the request is larger than " + std::to_string(kMaxSoapBodyBytes) + " bytes");
    pugi::xml_document doc;
    // The parser expands no entity of a DOCTYPE; a DOCTYPE has no place in SOAP and is refused.
    const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype);
    if (!parsed) throw ActionError(kInvalidAction, std::string("the request is not well-formed XML: ") + parsed.description());
    // By default pugixml skips a DOCTYPE and leaves no node for it; the parse_doctype flag above
    // is what gives this loop something to find.
    for (pugi::xml_node n : doc.children())
        if (n.type() == pugi::node_doctype) throw ActionError(kInvalidAction, "a document type declaration is not accepted");
    const pugi::xml_node envelope = doc.document_element();
    if (LocalName(envelope) != "Envelope" || NamespaceOf(envelope) != kEnvelopeNamespace)
        throw ActionError(kInvalidAction, "the request is not a SOAP envelope");
    pugi::xml_node soapBody;
    // Other children, such as a SOAP Header, are passed over, and so is a Body from another
    // namespace.
    for (pugi::xml_node child : envelope.children())
        if (child.type() == pugi::node_element && LocalName(child) == "Body" && NamespaceOf(child) == kEnvelopeNamespace) {
            if (soapBody) throw ActionError(kInvalidAction, "the envelope has two bodies");
            soapBody = child;
        }
    if (!soapBody) throw ActionError(kInvalidAction, "the envelope has no body");
    const pugi::xml_node actionNode = OnlyElement(soapBody);
    if (!actionNode) throw ActionError(kInvalidAction, "the body must hold exactly one action");
    const std::string_view name = LocalName(actionNode);
    // Name and namespace must both match. QueryStateVariable sent in the service's own namespace
    // is looked up in the service's table instead, and neither table lists it.
    const bool query = name == QueryStateVariableAction().name && NamespaceOf(actionNode) == kControlNamespace;
    if (!query && NamespaceOf(actionNode) != service.type) throw ActionError(kInvalidAction, "the action is not of " + std::string(service.type));
    if (!expected.empty() && name != expected) throw ActionError(kInvalidAction, "the body's action is not the one SOAPAction names");
    SoapCall call;
    call.action = query ? &QueryStateVariableAction() : service.Find(name);
    // The name comes from the request and may be almost as long as the body, so only 64 bytes of
    // it go into the message.
    if (!call.action) throw ActionError(kInvalidAction, "no action " + std::string(name).substr(0, 64));

    for (pugi::xml_node child : actionNode.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view argument = LocalName(child);
        const ArgumentEntry* table = nullptr;
        // Out-arguments are skipped, so a request that sends "Result" to Browse is refused as
        // having an unknown argument.
        for (const ArgumentEntry& a : call.action->arguments)
            if (!a.out && argument == a.name) table = &a;
        if (!table) throw ActionError(kInvalidArgs, "unknown argument " + std::string(argument).substr(0, 64));
        if (HasElementChild(child)) throw ActionError(kInvalidArgs, "argument " + std::string(argument) + " holds elements, not text");
        for (const auto& [n, v] : call.arguments)
            if (n == argument) throw ActionError(kInvalidArgs, "argument " + std::string(argument) + " given twice");
        // An empty element is stored as an empty string and so counts as given. Storing the
        // table's spelling of the name lets the ordering below match it.
        call.arguments.emplace_back(table->name, child.text().get());
    }
    // Puts the arguments into table order, whatever order they were sent in: RequestedCount sent
    // before ObjectID still ends up after it. This pass also finds the missing ones.
    Arguments ordered;
    for (const ArgumentEntry& a : call.action->arguments) {
        if (a.out) continue;
        bool found = false;
        for (auto& [n, v] : call.arguments)
            if (n == a.name) {
                // Moving leaves a spent pair behind in call.arguments. Names were held unique
                // above, so it is not needed again, and the whole vector is replaced after the
                // loop.
                ordered.emplace_back(std::move(n), std::move(v));
                found = true;
            }
        if (!found) throw ActionError(kInvalidArgs, std::string("missing argument ") + a.name);
    }
    call.arguments = std::move(ordered);
    return call;
}

namespace {

// Names no encoding, which XML reads as UTF-8. The prefix s declared here is also used by the
// fault markup, and kEnvelopeEnd must close exactly the elements opened here.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr std::string_view kEnvelopeEnd = "</s:Body></s:Envelope>";

}  // namespace

// The type and action name are written unescaped, so they must be plain table strings, not text
// from a request.
std::string SoapResponseStart(std::string_view serviceType, const ActionEntry& action) {
    std::string text(kEnvelopeStart);
    text += "<u:";
    text += action.name;
    text += "Response xmlns:u=\"";
    text += serviceType;
    text += "\">";
    return text;
}

// Needs the same action that SoapResponseStart was given, or the closing tag will not match the
// opening one.
void AppendSoapResponseEnd(std::string& text, const ActionEntry& action) {
    text += "</u:";
    text += action.name;
    text += "Response>";
    text += kEnvelopeEnd;
}

std::string SoapResponse(std::string_view serviceType, const ActionEntry& action, const Arguments& out) {
    std::string text = SoapResponseStart(serviceType, action);
    // An estimate that saves regrowing the string: 8 covers an element's five bytes of brackets
    // and slash, and a quarter of the value allows for escapes. Id with value 42 counts 4 + 2 + 0
    // + 8 = 14 bytes and takes 11. Too low a guess costs only a reallocation.
    size_t size = text.size() + kEnvelopeEnd.size() + 128;
    for (const auto& [name, value] : out) size += 2 * name.size() + value.size() + value.size() / 4 + 8;
    text.reserve(size);
    for (const auto& [name, value] : out) AppendXmlElement(text, name, value, XmlEscape::Argument);
    AppendSoapResponseEnd(text, action);
    return text;
}

// The fault code is s:Client for every error; only the UPnP code and description tell them apart.
// The namespace in the literal repeats kControlNamespace and has to stay equal to it.
std::string SoapFault(int code, std::string_view description) {
    std::string text(kEnvelopeStart);
    text += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    text += std::to_string(code);
    text += "</errorCode><errorDescription>";
    AppendXml(text, description, XmlEscape::Argument);
    text += "</errorDescription></UPnPError></detail></s:Fault>";
    text += kEnvelopeEnd;
    return text;
}

}  // namespace kvo::host::upnp
