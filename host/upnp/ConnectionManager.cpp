/*
 * Answers the service's three actions from a protocol list fixed at construction. Invoke picks the
 * reply by action name and throws for a name it doesn't know; only the reply to GetProtocolInfo
 * depends on the list.
 */
#include "ConnectionManager.h"

namespace kvo::host::upnp {

ConnectionManager::ConnectionManager(std::vector<std::string> sourceProtocolInfo) : m_source(std::move(sourceProtocolInfo)) {}

std::string ConnectionManager::Source() const {
    std::string out;
    // The comma goes in only once out holds text: "a" and "b" give "a,b", and no entries give an
    // empty string.
    for (const std::string& p : m_source) out += (out.empty() ? "" : ",") + p;
    return out;
}

Arguments ConnectionManager::Invoke(const SoapCall& call) const {
    const std::string_view action = call.action->name;
    if (action == "GetProtocolInfo") return {{"Source", Source()}, {"Sink", ""}};
    if (action == "GetCurrentConnectionIDs") return {{"ConnectionIDs", "0"}};
    if (action == "GetCurrentConnectionInfo") {
        if (ReadI4(call.arguments, "ConnectionID") != 0) throw ActionError(kInvalidConnectionReference, "no such connection");
        return {{"RcsID", "-1"},
                {"AVTransportID", "-1"},
                {"ProtocolInfo", ""},
                {"PeerConnectionManager", ""},
                {"PeerConnectionID", "-1"},
                {"Direction", "Output"},
                {"Status", "OK"}};
    }
    throw ActionError(kInvalidAction, "no action " + std::string(action));
}

}  // namespace kvo::host::upnp
