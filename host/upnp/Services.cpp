/*
 * Holds the two service tables as static data and turns a table into the XML description a control
 * point reads. ServiceDescription walks a table's actions, then its variables, on the frame from
 * StartUpnpDocument, and UpnpDocumentText serialises the result. On the calling side, ReadSoapCall
 * looks an action up with Find, and the readers at the end take the checked arguments by name and
 * convert them. Those readers report bad input by throwing ActionError with code 402. The tables
 * are built on first use and stay constant, so pointers into them remain valid while the program
 * runs.
 */
#include "Services.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "UpnpXml.h"

namespace kvo::host::upnp {

// Scans in table order and compares case-sensitively, so "browse" does not find "Browse". The
// result points into this table's own vector: it lasts only as long as the table, and is null when
// no name matches.
const ActionEntry* ServiceTable::Find(std::string_view action) const {
    for (const ActionEntry& a : actions)
        if (action == a.name) return &a;
    return nullptr;
}

// The same scan over the state variables. It also finds the A_ARG_TYPE_ entries and does not look
// at evented, so a caller that cares about the difference must test the entry it gets.
const VariableEntry* ServiceTable::Variable(std::string_view name) const {
    for (const VariableEntry& v : variables)
        if (name == v.name) return &v;
    return nullptr;
}

const ServiceTable& ContentDirectoryTable() {
    // Argument order matters here: ReadSoapCall hands the in-arguments on in this order, and
    // ServiceDescription publishes them in it. Each third field must name an entry of the variable
    // list below, since it is written out as the argument's related state variable and nothing
    // checks that it exists.
    static const ServiceTable table{
        "urn:schemas-upnp-org:service:ContentDirectory:1",
        "urn:upnp-org:serviceId:ContentDirectory",
        "/upnp/ContentDirectory.xml",
        "/upnp/ContentDirectory/control",
        "/upnp/ContentDirectory/event",
        {
            {"GetSearchCapabilities", {{"SearchCaps", true, "SearchCapabilities"}}},
            {"GetSortCapabilities", {{"SortCaps", true, "SortCapabilities"}}},
            {"GetSystemUpdateID", {{"Id", true, "SystemUpdateID"}}},
            {"Browse",
             {{"ObjectID", false, "A_ARG_TYPE_ObjectID"},
              {"BrowseFlag", false, "A_ARG_TYPE_BrowseFlag"},
              {"Filter", false, "A_ARG_TYPE_Filter"},
              {"StartingIndex", false, "A_ARG_TYPE_Index"},
              {"RequestedCount", false, "A_ARG_TYPE_Count"},
              {"SortCriteria", false, "A_ARG_TYPE_SortCriteria"},
              {"Result", true, "A_ARG_TYPE_Result"},
              {"NumberReturned", true, "A_ARG_TYPE_Count"},
              {"TotalMatches", true, "A_ARG_TYPE_Count"},
              {"UpdateID", true, "A_ARG_TYPE_UpdateID"}}},
            {"Search",
             {{"ContainerID", false, "A_ARG_TYPE_ObjectID"},
              {"SearchCriteria", false, "A_ARG_TYPE_SearchCriteria"},
              {"Filter", false, "A_ARG_TYPE_Filter"},
              {"StartingIndex", false, "A_ARG_TYPE_Index"},
              {"RequestedCount", false, "A_ARG_TYPE_Count"},
              {"SortCriteria", false, "A_ARG_TYPE_SortCriteria"},
              {"Result", true, "A_ARG_TYPE_Result"},
              {"NumberReturned", true, "A_ARG_TYPE_Count"},
              {"TotalMatches", true, "A_ARG_TYPE_Count"},
              {"UpdateID", true, "A_ARG_TYPE_UpdateID"}}},
        },
        {
            {"SearchCapabilities", "string", false, {}},
            {"SortCapabilities", "string", false, {}},
            {"SystemUpdateID", "ui4", true, {}},
            {"ContainerUpdateIDs", "string", true, {}},
            {"A_ARG_TYPE_SearchCriteria", "string", false, {}},
            {"A_ARG_TYPE_ObjectID", "string", false, {}},
            {"A_ARG_TYPE_Result", "string", false, {}},
            {"A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}},
            {"A_ARG_TYPE_Filter", "string", false, {}},
            {"A_ARG_TYPE_SortCriteria", "string", false, {}},
            {"A_ARG_TYPE_Index", "ui4", false, {}},
            {"A_ARG_TYPE_Count", "ui4", false, {}},
            {"A_ARG_TYPE_UpdateID", "ui4", false, {}},
        }};
    return table;
}

const ServiceTable& ConnectionManagerTable() {
    // The ids are declared i4 rather than ui4, so a negative one such as "-1" is a valid text for
    // ReadI4, while ReadUi4 would refuse its sign.
    static const ServiceTable table{
        "urn:schemas-upnp-org:service:ConnectionManager:1",
        "urn:upnp-org:serviceId:ConnectionManager",
        "/upnp/ConnectionManager.xml",
        "/upnp/ConnectionManager/control",
        "/upnp/ConnectionManager/event",
        {
            {"GetProtocolInfo", {{"Source", true, "SourceProtocolInfo"}, {"Sink", true, "SinkProtocolInfo"}}},
            {"GetCurrentConnectionIDs", {{"ConnectionIDs", true, "CurrentConnectionIDs"}}},
            {"GetCurrentConnectionInfo",
             {{"ConnectionID", false, "A_ARG_TYPE_ConnectionID"},
              {"RcsID", true, "A_ARG_TYPE_RcsID"},
              {"AVTransportID", true, "A_ARG_TYPE_AVTransportID"},
              {"ProtocolInfo", true, "A_ARG_TYPE_ProtocolInfo"},
              {"PeerConnectionManager", true, "A_ARG_TYPE_ConnectionManager"},
              {"PeerConnectionID", true, "A_ARG_TYPE_ConnectionID"},
              {"Direction", true, "A_ARG_TYPE_Direction"},
              {"Status", true, "A_ARG_TYPE_ConnectionStatus"}}},
        },
        {
            {"SourceProtocolInfo", "string", true, {}},
            {"SinkProtocolInfo", "string", true, {}},
            {"CurrentConnectionIDs", "string", true, {}},
            {"A_ARG_TYPE_ConnectionStatus", "string", false, {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
            {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
            {"A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}},
            {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
            {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
            {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
            {"A_ARG_TYPE_RcsID", "i4", false, {}},
        }};
    return table;
}

const ActionEntry& QueryStateVariableAction() {
    // Both arguments have a null variable because this action belongs to no service's table.
    // ServiceDescription writes that field as text without testing it, so this entry must not be
    // added to a table's actions.
    static const ActionEntry action{"QueryStateVariable", {{"varName", false, nullptr}, {"return", true, nullptr}}};
    return action;
}

// Expects an empty document, because the declaration has to come before the root element. The
// returned node is only a handle into doc, to which the caller adds its own elements after
// specVersion; it must not be used once doc is gone.
pugi::xml_node StartUpnpDocument(pugi::xml_document& doc, const char* root, const char* xmlns) {
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node node = doc.append_child(root);
    node.append_attribute("xmlns") = xmlns;
    pugi::xml_node version = node.append_child("specVersion");
    version.append_child("major").text() = 1;
    version.append_child("minor").text() = 0;
    return node;
}

std::string UpnpDocumentText(const pugi::xml_document& doc) {
    std::ostringstream out;
    // The document already carries its declaration, so save adds none of its own. Without the BOM
    // flag the text starts directly with that declaration.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// The action list is written before the state table, the order the service description format lays
// down. The strings go in through pugixml, which escapes them on saving, so table entries are
// written as plain text.
std::string ServiceDescription(const ServiceTable& service) {
    pugi::xml_document doc;
    pugi::xml_node scpd = StartUpnpDocument(doc, "scpd", "urn:schemas-upnp-org:service-1-0");
    pugi::xml_node actions = scpd.append_child("actionList");
    for (const ActionEntry& a : service.actions) {
        pugi::xml_node action = actions.append_child("action");
        action.append_child("name").text() = a.name;
        pugi::xml_node list = action.append_child("argumentList");
        for (const ArgumentEntry& arg : a.arguments) {
            pugi::xml_node argument = list.append_child("argument");
            argument.append_child("name").text() = arg.name;
            argument.append_child("direction").text() = arg.out ? "out" : "in";
            argument.append_child("relatedStateVariable").text() = arg.variable;
        }
    }
    pugi::xml_node table = scpd.append_child("serviceStateTable");
    for (const VariableEntry& v : service.variables) {
        pugi::xml_node variable = table.append_child("stateVariable");
        variable.append_attribute("sendEvents") = v.evented ? "yes" : "no";
        variable.append_child("name").text() = v.name;
        variable.append_child("dataType").text() = v.dataType;
        // The list is left out for a variable that takes any value, since an empty one would
        // describe a variable with no legal value. A_ARG_TYPE_BrowseFlag, for example, gets a list
        // of two.
        if (!v.allowed.empty()) {
            pugi::xml_node allowed = variable.append_child("allowedValueList");
            for (const char* value : v.allowed) allowed.append_child("allowedValue").text() = value;
        }
    }
    return UpnpDocumentText(doc);
}

// Returns a reference into arguments, so the caller must keep that vector alive and unchanged
// while using it. The first match wins, which is enough after ReadSoapCall, as it refuses repeated
// names. An argument that is present but empty is returned as an empty string, not treated as
// missing.
const std::string& ArgumentValue(const Arguments& arguments, std::string_view name) {
    for (const auto& [n, value] : arguments)
        if (n == name) return value;
    throw ActionError(kInvalidArgs, "missing argument " + std::string(name));
}

namespace {

// Checks the form of the text first and its range second; both failures throw the same message. At
// most 40 bytes of the value are quoted, which keeps a long argument out of the error.
int64_t ReadInteger(const Arguments& arguments, std::string_view name, bool signedType, int64_t min, int64_t max) {
    const std::string& text = ArgumentValue(arguments, name);
    const std::string what = std::string(name) + " must be " + (signedType ? "an i4" : "a ui4") + ", not \"" + text.substr(0, 40) + "\"";
    // Steps over a sign only for an i4. For a ui4 the sign stays in the part that must be digits
    // and is refused there; a lone "-" leaves nothing after it and fails the next test.
    size_t i = signedType && !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Checking every character matters because strtoll would skip leading spaces and stop quietly
    // at trailing text, reading "12abc" as 12. The longest i4, "-2147483648", has 11 characters,
    // so the limit of 12 leaves room for one leading zero and keeps the number far inside a long
    // long.
    if (i >= text.size() || text.size() > 12 ||
        !std::all_of(text.begin() + static_cast<long>(i), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw ActionError(kInvalidArgs, what);
    // strtoll sets errno on failure but does not clear it on success, so an old value would look
    // like an error here.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    // "4294967296" passes the digit test and converts without error, but is one above the ui4
    // maximum and is refused here.
    if (errno || n < min || n > max) throw ActionError(kInvalidArgs, what);
    return n;
}

}  // namespace

uint32_t ReadUi4(const Arguments& arguments, std::string_view name) {
    // The range passed in is exactly that of the result type, so the cast loses nothing; the
    // bounds and the cast must change together.
    return static_cast<uint32_t>(ReadInteger(arguments, name, false, 0, UINT32_MAX));
}

int32_t ReadI4(const Arguments& arguments, std::string_view name) {
    return static_cast<int32_t>(ReadInteger(arguments, name, true, INT32_MIN, INT32_MAX));
}

}  // namespace kvo::host::upnp
