// ConnectionManager:1 of a server that streams over HTTP only: no
// connection is prepared, so the one connection is 0, which every stream uses.
#pragma once

#include <string>
#include <vector>

#include "Services.h"
#include "Soap.h"

namespace kvo::host::upnp {

class ConnectionManager {
public:
    // sourceProtocolInfo: every protocolInfo the server can give.
    explicit ConnectionManager(std::vector<std::string> sourceProtocolInfo);

    // The action's out-arguments in the table's order; throws ActionError.
    Arguments Invoke(const SoapCall& call) const;
    // SourceProtocolInfo: the list, comma-separated.
    std::string Source() const;

private:
    std::vector<std::string> m_source;
};

}  // namespace kvo::host::upnp
