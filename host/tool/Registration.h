// The registration state of the classes the host and the server need: which
// module each class lives in, where the registry names it, and the advice a
// person needs when it is missing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <win/guid.h>

namespace kvo::host {

struct KnownClass {
    const char* name;
    CLSID clsid;
    const char* module;  // the file name of the module that registers it
    const char* role;
};

// Every class the host reaches through the registry, the server's first.
const std::vector<KnownClass>& KnownClasses();
const KnownClass* FindKnownClass(const CLSID& clsid);

// The wave-fitter module the server loads by path from its own folder.
inline constexpr const char* kWaveFitterModule = "DorskWaveFitterFilter.ax";

// The file the registry lives in (KvoRegistryPath).
std::filesystem::path RegistryFile();

struct ClassRegistration {
    bool registered = false;
    std::string modulePath;  // InprocServer32, as registered
    std::string threadingModel;
};
ClassRegistration LookupClass(const CLSID& clsid);

// The folder this executable lies in (where a build keeps every module).
std::filesystem::path OwnFolder();

// "register it with: kvoregsvr --registry R /path/KvoMp3Transcoder.so"
std::string RegisterAdvice(const KnownClass& c);

// One line of "kvohost check": a class (registered, its module there and
// loadable, an object created) or the wave-fitter module beside the server.
struct ModuleState {
    std::string name;
    std::string identity;  // CLSID, or the module's file name
    std::string state;     // "ok  PATH", or what is wrong
    std::string problem;   // empty when fine; else what is wrong and what to do
};
std::vector<ModuleState> InspectModules();

}  // namespace kvo::host
