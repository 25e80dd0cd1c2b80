// The two services of the media server as tables: each action's arguments
// and each state variable. The same table writes the service description a
// control point reads and checks the arguments of every call that comes in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvo::host::upnp {

// A UPnP error to answer an action with (401 invalid action, 402 invalid
// args, 701 no such object, ...).
class ActionError : public std::runtime_error {
public:
    ActionError(int code, const std::string& description) : std::runtime_error(description), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

enum UpnpErrorCode {
    kInvalidAction = 401,
    kInvalidArgs = 402,
    kInvalidVariable = 404,
    kActionFailed = 501,
    kArgumentValueOutOfRange = 601,
    kNoSuchObject = 701,
    kInvalidConnectionReference = 706,
    kUnsupportedSortCriteria = 709,
};

struct ArgumentEntry {
    const char* name;
    bool out;
    const char* variable;  // its related state variable
};

struct ActionEntry {
    const char* name;
    std::vector<ArgumentEntry> arguments;
};

struct VariableEntry {
    const char* name;
    const char* dataType;  // "string", "ui4", "i4"
    bool evented;
    std::vector<const char*> allowed;
};

struct ServiceTable {
    const char* type;  // urn:schemas-upnp-org:service:...:1
    const char* id;    // urn:upnp-org:serviceId:...
    // Where the device serves its description, control and events.
    const char* scpdPath;
    const char* controlPath;
    const char* eventPath;
    std::vector<ActionEntry> actions;
    std::vector<VariableEntry> variables;

    const ActionEntry* Find(std::string_view action) const;
    const VariableEntry* Variable(std::string_view name) const;
};

const ServiceTable& ContentDirectoryTable();
const ServiceTable& ConnectionManagerTable();

// The one action every service answers beside its own: the value of one of
// its state variables, asked in the control namespace.
constexpr const char* kControlNamespace = "urn:schemas-upnp-org:control-1-0";
const ActionEntry& QueryStateVariableAction();

// The service description (SCPD) document.
std::string ServiceDescription(const ServiceTable& service);

// An action's arguments by name, in the order of the table.
using Arguments = std::vector<std::pair<std::string, std::string>>;

// The value of a named argument; throws 402 when absent.
const std::string& ArgumentValue(const Arguments& arguments, std::string_view name);
// A ui4 or i4 argument as its text must read: decimal digits (a sign for
// i4) within the type's range; throws 402 otherwise.
uint32_t ReadUi4(const Arguments& arguments, std::string_view name);
int32_t ReadI4(const Arguments& arguments, std::string_view name);

}  // namespace kvo::host::upnp
