// The action a control point sends: its SOAP envelope read with an XML
// parser, bounded in size, and held to the service's table.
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
// action of this service (expected: the action the SOAPAction header named,
// when given), 402 for a missing, repeated, unknown or structured argument.
SoapCall ReadSoapCall(std::string_view body, const ServiceTable& service, std::string_view expected = {});

}  // namespace kvo::host::upnp
