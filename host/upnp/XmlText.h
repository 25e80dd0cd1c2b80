// Text written into the device's XML answers: made fit for XML 1.0 and
// escaped in the same single pass, straight into the answer being written.
#pragma once

#include <string>
#include <string_view>

namespace kvo::host::upnp {

// Text fit for an XML document: valid UTF-8 (U+FFFD for bad bytes) without
// the control characters XML 1.0 cannot carry.
std::string XmlText(std::string_view bytes);

enum class XmlEscape {
    Content,    // element content: &, <, >
    Attribute,  // a value in double quotes: &, <, ", and tab, newline and
                // carriage return as references, which a reader would
                // otherwise turn into spaces
    Argument,   // a SOAP argument's content: &, <, >, " and carriage
                // return, which a reader keeps only as a reference
    // Content and Attribute of a document that is itself written as an
    // argument's content (DIDL-Lite in a Result): escaped for their place,
    // then once more as Argument, in the same pass.
    ContentInArgument,
    AttributeInArgument,
};

// Appends XmlText(bytes), escaped for where it goes.
void AppendXml(std::string& out, std::string_view bytes, XmlEscape where);
// Appends <name>text</name>, the text as AppendXml writes it; for
// ContentInArgument the markup is escaped as an argument's content too.
void AppendXmlElement(std::string& out, std::string_view name, std::string_view text, XmlEscape where);

}  // namespace kvo::host::upnp
