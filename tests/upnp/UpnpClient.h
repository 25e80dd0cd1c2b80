// A control point for the tests: SOAP calls over HTTP, their answers read
// with an XML parser, and the DIDL-Lite of a Browse taken apart.
#pragma once

#include <httplib.h>
#include <pugixml.hpp>

#include "support/Process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvo::upnptest {

// "http://host:port/path" taken apart.
struct Url {
    std::string host;
    int port = 0;
    std::string path;
    static std::optional<Url> Parse(const std::string& text);
    std::string Base() const { return "http://" + host + ":" + std::to_string(port); }
};

struct SoapAnswer {
    int status = 0;          // HTTP status; 0 when no answer came
    int upnpError = 0;       // the fault's errorCode, 0 when none
    std::vector<std::pair<std::string, std::string>> out;  // the response's arguments
    std::string body;
    std::string Value(const std::string& name) const;
};

// The SOAP envelope of an action with its arguments, escaped as XML text.
std::string SoapBody(const std::string& serviceType, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& arguments);

SoapAnswer Call(const Url& control, const std::string& serviceType, const std::string& action,
                const std::vector<std::pair<std::string, std::string>>& arguments,
                std::chrono::seconds timeout = std::chrono::seconds(20));
// The body as given, with the SOAPAction header of the action (or none when empty).
SoapAnswer Post(const Url& control, const std::string& soapAction, const std::string& body,
                std::chrono::seconds timeout = std::chrono::seconds(20));

constexpr const char* kContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char* kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";

// A device's description, fetched and parsed.
struct DeviceDocument {
    pugi::xml_document doc;
    pugi::xml_node device;
    Url location;
    // The absolute control URL of a service type; nullopt when not listed.
    std::optional<Url> Control(const std::string& serviceType) const;
    std::optional<Url> Scpd(const std::string& serviceType) const;
};
bool FetchDevice(const std::string& location, DeviceDocument& out, std::string& text);

struct BrowsePage {
    SoapAnswer answer;
    pugi::xml_document didl;
    std::vector<pugi::xml_node> objects;  // containers and items in order
};
BrowsePage Browse(const Url& control, const std::string& objectId, const std::string& flag, uint32_t start = 0, uint32_t count = 0,
                  const std::string& filter = "*");

// The fields of a protocolInfo: "http-get", "*", media type, features.
std::vector<std::string> ProtocolInfoFields(const std::string& protocolInfo);

}  // namespace kvo::upnptest
