// The action a control point sends: its SOAP envelope read with an XML
// parser, bounded in size, and held to the service's table; and the answer
// the device sends back, written as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Services.h"

namespace kvo::host::upnp {

// Larger bodies are refused before they are read.
constexpr size_t kMaxSoapBodyBytes = 64 * 1024;

struct SoapCall {
    const ActionEntry* action = nullptr;
    // The in-arguments, each exactly once, in the table's order.
    Arguments arguments;
};

// Throws ActionError: 401 for a body that is not an envelope holding one
// action of this service or QueryStateVariable (expected: the action the
// SOAPAction header named, when given), 402 for a missing, repeated,
// unknown or structured argument.
SoapCall ReadSoapCall(std::string_view body, const ServiceTable& service, std::string_view expected = {});

// The envelope of an action's answer, in the namespace of the service's type
// (the control namespace for QueryStateVariable): its out-arguments in the order given,
// each value made fit for XML and escaped (&, <, >, " and carriage return).
std::string SoapResponse(std::string_view serviceType, const ActionEntry& action, const Arguments& out);
// The same in parts, for an answer whose arguments are written as they are
// made: the envelope up to the first argument, and what closes it.
std::string SoapResponseStart(std::string_view serviceType, const ActionEntry& action);
void AppendSoapResponseEnd(std::string& text, const ActionEntry& action);
// The envelope of a UPnP error (sent with HTTP 500): a SOAP Client fault
// whose detail is a UPnPError with the code and description.
std::string SoapFault(int code, std::string_view description);

}  // namespace kvo::host::upnp
