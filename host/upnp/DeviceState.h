// Where a served library keeps what must outlast the process: one folder
// per library inside the state folder, holding the device's UDN.
#pragma once

#include <filesystem>
#include <string>

namespace kvo::host::upnp {

// $XDG_STATE_HOME/kvohost, else ~/.local/state/kvohost; throws
// std::runtime_error when neither variable is set.
std::filesystem::path DefaultStateFolder();

// The folder of one library (by its absolute path) inside stateFolder,
// created when missing; it also holds a "library" file naming the path,
// for a person looking in. Throws std::runtime_error.
std::filesystem::path LibraryStateFolder(const std::filesystem::path& stateFolder, const std::filesystem::path& library);

// The UDN kept in folder, made and kept on first use. Throws
// std::runtime_error when it can be neither read nor written; a damaged
// file is replaced.
std::string DeviceUdn(const std::filesystem::path& folder);

// "<folder name> on <host name>"
std::string DefaultFriendlyName(const std::filesystem::path& library);

// "uuid:" and 36 lower-case characters of the 8-4-4-4-12 form.
bool IsWellFormedUdn(const std::string& udn);

}  // namespace kvo::host::upnp
