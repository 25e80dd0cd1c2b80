// A host program that keeps something of a module past main, the way a real
// host keeps objects in its globals: the modules are reached through the
// registry (KVO_REGISTRY) as a host reaches them, or loaded by path, and what
// is kept lives in a global of this program, whose destructor runs after the
// loaded modules' own statics are gone.
//
//   kvo_exit_host MODULE KEPT [FILE]
//
// MODULE: server, hostobjects, filesource, dlnasrc, wavefitter (the path of
// the wave fitter's module follows as FILE), or relative (the server loaded
// by a relative path, the working directory changed, then a PCM session on
// FILE).
// KEPT: object, interface, factory (released by the global's destructor),
// leaked (an object never released), lockserver (LockServer(TRUE) never
// undone), unlockatexit (undone by the global's destructor), running (a PCM
// transcoder left running, released at exit; server only), runningleaked
// (never released).
//
// Exit status 0 when every step worked and the exit was clean; 2 with a
// message when a step failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <filters/Filters.h>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <string>
#include <win/comutil.h>
#include <win/dshow.h>
#include <win/platform.h>

namespace {

using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;

// Built before main, so destroyed after every static of a module loaded later.
kvo::ComPtr<IUnknown> g_kept;
kvo::ComPtr<IClassFactory> g_lockedFactory;
IUnknown* g_leaked = nullptr;

struct UnlockAtExit {
    ~UnlockAtExit() {
        if (g_lockedFactory) g_lockedFactory->LockServer(FALSE);
    }
} g_unlockAtExit;

[[noreturn]] void Fail(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "kvo_exit_host: %s failed: 0x%08X\n", what.c_str(), static_cast<unsigned>(hr));
    std::fflush(stderr);
    std::_Exit(2);
}

void Check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) Fail(what, hr);
}

struct Module {
    CLSID clsid;
    IID iid;  // the interface kept by "interface"
};

// A class factory of the module; the wave fitter's by path, as the server loads it.
kvo::ComPtr<IClassFactory> FactoryOf(const std::string& module, const Module& m, const std::string& file) {
    kvo::ComPtr<IClassFactory> factory;
    if (module == "wavefitter") {
        HMODULE h = LoadLibraryExW(kvo::FromUtf8(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!h) Fail("LoadLibraryExW " + file, E_FAIL);
        auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(h, "DllGetClassObject"));
        if (!get) Fail("DllGetClassObject of " + file, E_FAIL);
        Check(get(m.clsid, IID_IClassFactory, factory.put_void()), "DllGetClassObject");
    } else {
        Check(CoGetClassObject(m.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.put_void()), "CoGetClassObject");
    }
    return factory;
}

kvo::ComPtr<IUnknown> NewObject(IClassFactory* factory, const Module& m) {
    kvo::ComPtr<IUnknown> object;
    Check(factory->CreateInstance(nullptr, m.iid, object.put_void()), "CreateInstance");
    return object;
}

VARIANT PathVariant(const std::string& path) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(kvo::FromUtf8(path).c_str());
    return v;
}

// A transcoder of the info object's LPCM profile for the file, started and read from.
kvo::ComPtr<IKvoMediaTranscoder> RunningTranscoder(IKvoMediaTranscoderInfo* info, const std::string& file) {
    VARIANT path = PathVariant(file);
    SAFEARRAY* profiles = nullptr;
    Check(info->GetProfilesForFile(path, &profiles), "GetProfilesForFile");
    kvo::ComPtr<ITranscodeProfile> lpcm;
    VARIANT* elements = nullptr;
    Check(SafeArrayAccessData(profiles, reinterpret_cast<void**>(&elements)), "SafeArrayAccessData");
    for (ULONG i = 0; i < profiles->rgsabound[0].cElements && !lpcm; ++i) {
        kvo::ComPtr<ITranscodeProfile> p;
        if (elements[i].vt != VT_UNKNOWN || FAILED(elements[i].punkVal->QueryInterface(uuidof<ITranscodeProfile>(), p.put_void())))
            continue;
        BSTR name = nullptr;
        if (SUCCEEDED(p->get_Name(&name)) && name && std::u16string_view(name) == u"LPCM") lpcm = p;
        SysFreeString(name);
    }
    SafeArrayUnaccessData(profiles);
    SafeArrayDestroy(profiles);
    if (!lpcm) Fail("finding the LPCM profile", E_FAIL);

    kvo::ComPtr<IKvoMediaTranscoder> transcoder;
    Check(info->CreateTranscoder(transcoder.put()), "CreateTranscoder");
    Check(transcoder->Open(path, lpcm.get()), "Open");
    Check(transcoder->Start(), "Start");
    SAFEARRAY* data = nullptr;
    VARIANT_BOOL end = VARIANT_FALSE;
    Check(transcoder->Read(4096, &data, &end), "Read");
    if (!data || data->rgsabound[0].cElements == 0) Fail("Read (no bytes)", E_FAIL);
    SafeArrayDestroy(data);
    VariantClear(&path);
    return transcoder;
}

// The server loaded by a relative name from its own directory, which the
// process then leaves: the filter modules beside the server must still be found.
void RelativeSession(const std::string& server, const std::string& file) {
    const std::filesystem::path full(server);
    if (chdir(full.parent_path().parent_path().c_str()) != 0) Fail("chdir", E_FAIL);
    const std::string relative = (full.parent_path().filename() / full.filename()).string();
    HMODULE h = LoadLibraryExW(kvo::FromUtf8(relative).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) Fail("LoadLibraryExW " + relative, E_FAIL);
    if (chdir("/") != 0) Fail("chdir /", E_FAIL);
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(h, "DllGetClassObject"));
    if (!get) Fail("DllGetClassObject", E_FAIL);
    kvo::ComPtr<IClassFactory> factory;
    Check(get(CLSID_Mp3ConverterInfo, IID_IClassFactory, factory.put_void()), "DllGetClassObject");
    kvo::ComPtr<IKvoMediaTranscoderInfo> info;
    Check(factory->CreateInstance(nullptr, uuidof<IKvoMediaTranscoderInfo>(), info.put_void()), "CreateInstance");
    kvo::ComPtr<IKvoMediaTranscoder> transcoder = RunningTranscoder(info.get(), file);
    Check(transcoder->Stop(), "Stop");
    Check(transcoder->Close(), "Close");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kvo_exit_host MODULE KEPT [FILE]\n");
        return 2;
    }
    const std::string module = argv[1], kept = argv[2], file = argc > 3 ? argv[3] : "";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    if (module == "relative") {
        RelativeSession(kept, file);
        CoUninitialize();
        return 0;
    }

    Module m{};
    if (module == "server") m = {CLSID_Mp3ConverterInfo, uuidof<IKvoMediaTranscoderInfo>()};
    else if (module == "hostobjects") m = {CLSID_TranscodeProfile, uuidof<ITranscodeProfile>()};
    else if (module == "filesource") m = {CLSID_KvoFileSourceFilter, uuidof<IBaseFilter>()};
    else if (module == "dlnasrc") m = {CLSID_DlnaSrc, uuidof<IBaseFilter>()};
    else if (module == "wavefitter") m = {CLSID_WaveFitterFilter, uuidof<IBaseFilter>()};
    else Fail("unknown module " + module, E_INVALIDARG);

    kvo::ComPtr<IClassFactory> factory = FactoryOf(module, m, file);
    if (kept == "object") {
        g_kept = NewObject(factory.get(), m);
        kvo::ComPtr<IUnknown> identity;
        Check(g_kept->QueryInterface(IID_IUnknown, identity.put_void()), "QueryInterface(IUnknown)");
        g_kept = identity;
    } else if (kept == "interface") {
        g_kept = NewObject(factory.get(), m);
    } else if (kept == "factory") {
        g_kept.attach(factory.detach());
    } else if (kept == "leaked") {
        g_leaked = NewObject(factory.get(), m).detach();
    } else if (kept == "lockserver") {
        Check(factory->LockServer(TRUE), "LockServer");
    } else if (kept == "unlockatexit") {
        Check(factory->LockServer(TRUE), "LockServer");
        g_lockedFactory = factory;
    } else if ((kept == "running" || kept == "runningleaked") && module == "server") {
        kvo::ComPtr<IUnknown> object = NewObject(factory.get(), m);
        kvo::ComPtr<IKvoMediaTranscoderInfo> info;
        Check(object->QueryInterface(uuidof<IKvoMediaTranscoderInfo>(), info.put_void()), "QueryInterface");
        kvo::ComPtr<IKvoMediaTranscoder> transcoder = RunningTranscoder(info.get(), file);
        if (kept == "running")
            g_kept.attach(transcoder.detach());
        else
            g_leaked = transcoder.detach();
    } else {
        Fail("unknown kept thing " + kept + " for " + module, E_INVALIDARG);
    }
    factory = nullptr;
    CoUninitialize();
    return 0;
}
