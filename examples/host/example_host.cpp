// A host of KvoMp3Transcoder in a few dozen lines, built against the installed
// SDK only: registers the modules of a folder (optional), lists the profiles
// the server offers for a file and streams the file in the first converted
// (LPCM) profile.
//
//   kvo-example-host [--register MODULE_DIR] FILE
#include <cstdio>
#include <string>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>
#include <win/platform.h>

using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;

// Any success code passes, S_FALSE included; only failures are printed.
static bool Check(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return true;
    std::fprintf(stderr, "kvo-example-host: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return false;
}

// What a host's installer does: the module's own DllRegisterServer.
static bool Register(const std::string& path) {
    HMODULE module = LoadLibraryExW(kvo::FromUtf8(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // A module that does not load or lacks the export leaves entry null, and the && below then
    // yields false without calling it.
    auto entry = module ? reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    const bool ok = entry && Check(entry(), ("DllRegisterServer of " + path).c_str());
    // Only now, because entry points into the module's code.
    if (module) FreeLibrary(module);
    return ok;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--register") {
        // Registration comes before the first CoCreateInstance, which needs the class to be
        // registered. The first failure ends the program, leaving earlier modules registered.
        for (const char* name : {"KvoMp3Transcoder.so", "KvoHostObjects.so", "KvoFileSource.ax", "DlnaSrc.ax"})
            if (!Register(std::string(argv[2]) + "/" + name)) return 1;
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: kvo-example-host [--register MODULE_DIR] FILE\n");
        return 2;
    }
    // FILE is the last argument in both accepted forms.
    const std::string file = argv[argc - 1];
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kvo::ComPtr<IKvoMediaTranscoderInfo> info;
    if (!Check(CoCreateInstance(CLSID_Mp3ConverterInfo, nullptr, CLSCTX_INPROC_SERVER, uuidof<IKvoMediaTranscoderInfo>(),
                                info.put_void()), "creating Mp3ConverterInfo") ||
        !Check(info->CheckAvailability(0), "CheckAvailability"))
        return 1;

    // This variant owns the path string and serves both GetProfilesForFile and Open, so it is
    // cleared only after the transcoder is closed.
    VARIANT path;
    VariantInit(&path);
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(kvo::FromUtf8(file).c_str());
    SAFEARRAY* profiles = nullptr;
    if (!Check(info->GetProfilesForFile(path, &profiles), "GetProfilesForFile")) return 1;
    kvo::ComPtr<ITranscodeProfile> pcm;
    // These starting bounds describe an empty range, so the loop is skipped if the bounds cannot
    // be read.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(profiles, 1, &low);
    SafeArrayGetUBound(profiles, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        VARIANT element;
        VariantInit(&element);
        // The element is a copy with its own reference. Once profile holds the queried interface,
        // the copy can be cleared.
        SafeArrayGetElement(profiles, &i, &element);
        kvo::ComPtr<ITranscodeProfile> profile;
        kvo::ComPtr<IUnknown>(element.punkVal).as(profile);
        VariantClear(&element);
        kvo::Bstr name, mediaType;
        VARIANT_BOOL converted = VARIANT_FALSE;
        profile->get_Name(name.put());
        profile->get_MimeType(mediaType.put());
        profile->get_Converted(&converted);
        std::printf("profile %s  %s%s\n", kvo::ToUtf8(name.view()).c_str(), kvo::ToUtf8(mediaType.view()).c_str(),
                    converted == VARIANT_TRUE ? "  (converted)" : "");
        // The first converted profile wins, but the loop goes on so that all profiles are listed.
        if (converted == VARIANT_TRUE && !pcm) pcm = profile;
    }
    // The array can go before pcm is used, since pcm keeps its own reference.
    SafeArrayDestroy(profiles);
    if (!pcm) {
        std::fprintf(stderr, "kvo-example-host: %s: no converted profile\n", file.c_str());
        return 1;
    }

    kvo::ComPtr<IKvoMediaTranscoder> transcoder;
    if (!Check(info->CreateTranscoder(transcoder.put()), "CreateTranscoder") ||
        !Check(transcoder->Open(path, pcm.get()), "Open") || !Check(transcoder->Start(), "Start"))
        return 1;
    uint64_t total = 0;
    // The end flag is tested only after the chunk has been counted, so data arriving together with
    // the flag is included.
    for (VARIANT_BOOL end = VARIANT_FALSE; end != VARIANT_TRUE;) {
        SAFEARRAY* chunk = nullptr;
        if (!Check(transcoder->Read(64 * 1024, &chunk, &end), "Read")) return 1;
        // The element count of the array's single dimension is taken as bytes; a null chunk adds
        // nothing.
        total += chunk ? chunk->rgsabound[0].cElements : 0;
        // Each chunk belongs to the caller, and without this a long file would pile up in memory.
        if (chunk) SafeArrayDestroy(chunk);
    }
    transcoder->Stop();
    transcoder->Close();
    VariantClear(&path);
    std::printf("streamed %llu bytes of PCM\n", static_cast<unsigned long long>(total));
    // A stream that ends without a single byte counts as failure, even though every call
    // succeeded.
    return total > 0 ? 0 : 1;
}
