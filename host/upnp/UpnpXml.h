// The frame every UPnP description shares: the declaration, a root element
// in its namespace with specVersion 1.0, and the text as written out.
#pragma once

#include <pugixml.hpp>

#include <string>

namespace kvo::host::upnp {

pugi::xml_node StartUpnpDocument(pugi::xml_document& doc, const char* root, const char* xmlns);
std::string UpnpDocumentText(const pugi::xml_document& doc);

}  // namespace kvo::host::upnp
