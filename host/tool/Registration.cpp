/*
 * Finds out whether the COM classes and modules the host depends on are usable. A fixed table of
 * classes drives the work: InspectModules looks up each one in the registry, checks that its
 * module file exists, creates an object as the final test, and pairs whatever fails with a
 * registration command. The wave fitter has no class in the table and is looked for beside the
 * server's registered module instead. Object creation needs COM initialised on the calling thread
 * first.
 */
#include "Registration.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filters/Filters.h>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <unistd.h>
#include <win/comutil.h>
#include <win/registry.h>

namespace kvo::host {

namespace fs = std::filesystem;

// The table is built on first use and lives until the process ends, so the pointers FindKnownClass
// returns into it stay valid. InspectModules reports in this order.
const std::vector<KnownClass>& KnownClasses() {
    static const std::vector<KnownClass> classes = {
        {"Mp3ConverterInfo", CLSID_Mp3ConverterInfo, "KvoMp3Transcoder.so", "the server's info class"},
        {"Mp3Converter", CLSID_Mp3Converter, "KvoMp3Transcoder.so", "the server's transcoder class"},
        {"TranscodeProfile", CLSID_TranscodeProfile, "KvoHostObjects.so", "the host's profile class"},
        {"MetadataProperty", CLSID_MetadataProperty, "KvoHostObjects.so", "the host's property class"},
        {"file source filter", CLSID_KvoFileSourceFilter, "KvoFileSource.ax", "reads files into the PCM graph"},
        {"DlnaSrc", CLSID_DlnaSrc, "DlnaSrc.ax", "the PCM graph's sink"},
    };
    return classes;
}

const KnownClass* FindKnownClass(const CLSID& clsid) {
    for (const KnownClass& c : KnownClasses())
        if (c.clsid == clsid) return &c;
    return nullptr;
}

fs::path RegistryFile() { return KvoRegistryPath(); }

namespace {

// StringFromGUID2 writes 38 characters with braces plus the terminator, 39 in all, so 40 is
// enough. The result has the form CLSID\{...}\InprocServer32.
std::u16string ClassKey(const CLSID& clsid) {
    OLECHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
}

// Asks for the size first, then reads into a buffer of that size; a null name reads the key's
// default value. A missing value, another type than REG_SZ or an empty one all give an empty
// string.
std::string QueryString(HKEY key, const OLECHAR* name) {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ || bytes < 2) return {};
    // The size is in bytes and a character takes two: 10 bytes make 5 units. A stored terminator
    // is among them and is stripped below, since it would otherwise end up inside the path.
    std::u16string value(bytes / 2, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS) return {};
    while (!value.empty() && value.back() == u'\0') value.pop_back();
    return kvo::ToUtf8(value);
}

}  // namespace

ClassRegistration LookupClass(const CLSID& clsid) {
    ClassRegistration r;
    HKEY key = nullptr;
    // A key that cannot be opened leaves the default result: not registered, both strings empty.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, ClassKey(clsid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return r;
    r.modulePath = QueryString(key, nullptr);
    r.threadingModel = QueryString(key, u"ThreadingModel");
    // The module path decides: a key without a default value counts as not registered, so callers
    // may use modulePath whenever registered is true.
    r.registered = !r.modulePath.empty();
    RegCloseKey(key);
    return r;
}

fs::path OwnFolder() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. If the link
    // cannot be read, the current folder stands in.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return fs::current_path();
    return fs::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
}

std::string RegisterAdvice(const KnownClass& c) {
    // The advice names the real module when it lies beside this executable; otherwise a
    // placeholder path shows the reader what to fill in.
    const fs::path beside = OwnFolder() / c.module;
    std::error_code ec;
    const std::string module = fs::exists(beside, ec) ? beside.string() : std::string("path/to/") + c.module;
    return std::string("register it with: kvoregsvr --registry ") + RegistryFile().string() + " " + module;
}

namespace {

// A path below the current folder as a relative one: shorter, and the same
// on every machine.
std::string Shown(const fs::path& path) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return path.string();
    // Compares path text without touching the disk. From /home/u, /home/u/build/a.so becomes
    // build/a.so, while /home/v/a.so would begin with ".." and is shown in full.
    const fs::path relative = path.lexically_normal().lexically_relative(here);
    if (relative.empty() || *relative.begin() == "..") return path.string();
    return relative.string();
}

}  // namespace

std::vector<ModuleState> InspectModules() {
    std::vector<ModuleState> out;
    std::string serverModule;
    for (const KnownClass& c : KnownClasses()) {
        ModuleState m;
        m.name = c.name;
        OLECHAR text[40] = {};
        StringFromGUID2(c.clsid, text, 40);
        m.identity = kvo::ToUtf8(text);
        const ClassRegistration reg = LookupClass(c.clsid);
        std::error_code ec;
        // The checks run from cheap to costly, and the first that fails names the state: no
        // registration, no file, no object. A row that passes all three keeps an empty problem,
        // which callers take as fine.
        if (!reg.registered) {
            m.state = "not registered";
            m.problem = std::string(c.name) + " (" + c.role + ") is not registered; the module " + c.module + " provides it: " +
                        RegisterAdvice(c);
        } else if (!fs::exists(reg.modulePath, ec)) {
            m.state = "registered to a missing file " + reg.modulePath;
            m.problem = std::string(c.name) + " is registered to " + reg.modulePath + ", which does not exist; " + RegisterAdvice(c);
        } else {
            kvo::ComPtr<IUnknown> object;
            // Creating an object shows that the module loads and its class factory works, which
            // the file's existence alone cannot. The smart pointer drops the object at the end of
            // this branch.
            const HRESULT hr = CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void());
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
            if (FAILED(hr)) {
                m.state = std::string("cannot be created: ") + code;
                m.problem = std::string(c.name) + " in " + reg.modulePath + " cannot be created (" + code + "); " + RegisterAdvice(c);
            } else {
                m.state = "ok  " + Shown(reg.modulePath);
            }
        }
        // Taken from the registration even if that file is missing, so the wave fitter is still
        // looked for in the folder the registry names.
        if (c.clsid == CLSID_Mp3Converter && reg.registered) serverModule = reg.modulePath;
        out.push_back(std::move(m));
    }
    ModuleState fitter;
    fitter.name = "wave fitter";
    fitter.identity = kWaveFitterModule;
    // This state stays when the server has no registration. It carries no problem of its own,
    // because the server's row already reports the cause.
    fitter.state = "not checked (the server is not registered)";
    if (!serverModule.empty()) {
        const fs::path beside = fs::path(serverModule).parent_path() / kWaveFitterModule;
        std::error_code ec;
        if (fs::exists(beside, ec)) {
            fitter.state = "ok  " + Shown(beside);
        } else {
            fitter.state = "missing: " + beside.string();
            fitter.problem = std::string("the wave-fitter module ") + kWaveFitterModule + " is not beside the server (" +
                             beside.string() + "): LPCM streams cannot start; build it and put it there";
        }
    }
    out.push_back(std::move(fitter));
    return out;
}

}  // namespace kvo::host
