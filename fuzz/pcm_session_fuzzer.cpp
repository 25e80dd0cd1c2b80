// A whole PCM session on arbitrary file contents that begin with a valid
// frame: Open with an LPCM profile, (SeekTime,) Start, Read to the end or a
// cap, Stop, (Start and Read again,) Close, through the real media graph and
// the filter modules beside this program. The input starts with 3 bytes:
//   flags: bit 0 the 48 kHz profile (else 44.1 kHz), bit 1 a SeekTime,
//          bits 2-4 the frame put in front when the file does not begin with
//          one, bit 5 reads of 4 KiB (else 64 KiB), bit 6 a second Start;
//   the SeekTime in ms (2, little-endian);
// the file is the rest.
#include <dirent.h>
#include <dlfcn.h>

#include <span>
#include <vector>

#include <atl/atlcom.h>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>
#include <win/kernel.h>
#include <win/objbase.h>
#include <win/oleauto.h>

#include "FuzzSupport.h"
#include "media/Mp3FrameHeader.h"
#include "media/ProfileVocabulary.h"
#include "transcoder/Mp3Converter.h"

// This program is the module the objects live in; it serves no class by CLSID.
ATL::CAtlComModule _AtlComModule(std::span<ATL::_ATL_OBJMAP_ENTRY>{});
class CFuzzModule : public ATL::CAtlDllModuleT<CFuzzModule> {
public:
    CFuzzModule() : CAtlDllModuleT(_AtlComModule) {}
} _AtlModule;

namespace {

using MediaTranscoderLib::IKvoMediaTranscoder;

// The profile a host passes: only its getters are called.
class Profile final : public ITranscodeProfile {
public:
    explicit Profile(const ProfileDefinition& d) : m_definition(d) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != ITranscodeProfile::iid) return E_NOINTERFACE;
        *ppv = static_cast<ITranscodeProfile*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE get_MimeType(BSTR* value) override { return Text(m_definition.mediaType, value); }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override { return Text(m_definition.name, value); }
    HRESULT STDMETHODCALLTYPE get_Converted(VARIANT_BOOL* value) override { return Flag(m_definition.converted, value); }
    HRESULT STDMETHODCALLTYPE get_TimeSeekable(VARIANT_BOOL* value) override { return Flag(m_definition.timeSeekable, value); }
    HRESULT STDMETHODCALLTYPE get_ByteSeekable(VARIANT_BOOL* value) override { return Flag(m_definition.byteSeekable, value); }
    HRESULT STDMETHODCALLTYPE put_MimeType(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Converted(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_TimeSeekable(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ByteSeekable(VARIANT_BOOL) override { return E_NOTIMPL; }

private:
    static HRESULT Text(std::u16string_view text, BSTR* value) {
        if (!value) return E_POINTER;
        *value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Flag(bool flag, VARIANT_BOOL* value) {
        if (!value) return E_POINTER;
        *value = flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    const ProfileDefinition& m_definition;
};

int CountThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

int CountFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The sanitizers' symbolizer, where there is one: the engine starts it the
// first time it names a new function and keeps its pipes open from then on.
extern "C" __attribute__((weak)) void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t size);

// What each descriptor names, for the message of a failed count.
void PrintFds() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        kvo::fuzz::Report("fd " + entry.path().filename().string() + " -> " +
                          std::filesystem::read_symlink(entry.path(), ignored).string());
    }
}

// Each thread's name, for the message of a failed count.
void PrintThreads() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string name = kvo::fuzz::ReadBytes(entry.path() / "comm");
        kvo::fuzz::Report("thread " + entry.path().filename().string() + " " + name.substr(0, name.find('\n')));
    }
}

std::filesystem::path ProgramDirectory() {
    char16_t name[4096];
    const DWORD n = GetModuleFileNameW(nullptr, name, 4096);
    FUZZ_CHECK(n > 0 && n < 4096);
    return std::filesystem::path(kvo::ToUtf8(std::u16string_view(name, n))).parent_path();
}

void Register(const std::filesystem::path& module) {
    const std::u16string path = kvo::fuzz::Wide(module);
    const HMODULE h = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    FUZZ_CHECK(h != nullptr);
    const auto entry = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(h, "DllRegisterServer"));
    FUZZ_CHECK(entry != nullptr && entry() == S_OK);
    FreeLibrary(h);
}

// Headers of frames put in front of a file that has none: MPEG-1, 2 and 2.5
// Layer III and MPEG-1 Layers I and II, mono and stereo.
constexpr uint8_t kFrontHeaders[8][4] = {
    {0xFF, 0xFB, 0x90, 0x64}, {0xFF, 0xFB, 0x14, 0xC4}, {0xFF, 0xF3, 0x44, 0x44}, {0xFF, 0xE3, 0x18, 0xC4},
    {0xFF, 0xFD, 0x14, 0x04}, {0xFF, 0xFF, 0x10, 0x00}, {0xFF, 0xF3, 0x84, 0xC4}, {0xFF, 0xFB, 0x50, 0x00},
};

// More threads than one session runs at once.
constexpr int kThreadsLeaving = 8;

struct Session {
    ULONG chunk;
    uint64_t cap;
};

// Reads until the end flag, a failure or the cap; the bytes delivered.
uint64_t ReadStream(IKvoMediaTranscoder* t, const Session& s, bool& ended) {
    uint64_t total = 0;
    ended = false;
    while (total < s.cap) {
        SAFEARRAY* sentinel = reinterpret_cast<SAFEARRAY*>(static_cast<uintptr_t>(0x5A5A));
        SAFEARRAY* array = sentinel;
        VARIANT_BOOL end = 7;
        const HRESULT hr = t->Read(s.chunk, &array, &end);
        if (FAILED(hr)) {
            FUZZ_CHECK(array == sentinel || array == nullptr);
            return total;
        }
        FUZZ_CHECK(hr == S_OK);
        FUZZ_CHECK(end == VARIANT_TRUE || end == VARIANT_FALSE);
        FUZZ_CHECK(array != sentinel && array != nullptr);
        VARTYPE vt = VT_EMPTY;
        FUZZ_CHECK(SafeArrayGetVartype(array, &vt) == S_OK && vt == VT_UI1);
        FUZZ_CHECK(SafeArrayGetDim(array) == 1 && array->rgsabound[0].lLbound == 0);
        const ULONG n = array->rgsabound[0].cElements;
        FUZZ_CHECK(n <= s.chunk);
        FUZZ_CHECK(n % 2 == 0);
        FUZZ_CHECK(SafeArrayDestroy(array) == S_OK);
        total += n;
        if (end == VARIANT_TRUE) {
            ended = true;
            return total;
        }
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path bin = ProgramDirectory();
    setenv("KVO_REGISTRY", kvo::fuzz::ScratchFile("registry").c_str(), 1);
    // The engine keeps the coverage counters of every instrumented module it
    // has seen: none may be unmapped, whatever the process frees later.
    for (const char* module : {"KvoFileSource.ax", "DlnaSrc.ax", "DorskWaveFitterFilter.ax"})
        FUZZ_CHECK(dlopen((bin / module).c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr);
    Register(bin / "KvoFileSource.ax");
    Register(bin / "DlnaSrc.ax");
    // libgomp, which the wave fitter's resampler loads, allocates once at
    // load and never frees: kept resident, that block is not a leak.
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);

    // One stream first: what a process starts once and keeps (the
    // resampler's threads) then belongs to the counts every session ends at.
    std::vector<uint8_t> warmUp;
    for (int i = 0; i < 40; ++i) {
        const uint8_t header[4] = {0xFF, 0xFB, 0x10, 0xC4};  // 32 kbit/s, 44.1 kHz, mono: 104 bytes
        warmUp.insert(warmUp.end(), header, header + 4);
        warmUp.insert(warmUp.end(), 100, 0);
    }
    const std::filesystem::path file = kvo::fuzz::ScratchFile("warm-up.mp3");
    kvo::fuzz::WriteBytes(file, warmUp.data(), warmUp.size());
    kvo::ComPtr<IKvoMediaTranscoder> t;
    FUZZ_CHECK(CreateMp3Converter(t.put()) == S_OK);
    Profile profile(kProfileLpcm48000);
    const kvo::Bstr path(std::u16string_view(kvo::fuzz::Wide(file)));
    VARIANT arg{};
    arg.vt = VT_BSTR;
    arg.bstrVal = path.get();
    FUZZ_CHECK(t->Open(arg, &profile) == S_OK);
    FUZZ_CHECK(t->Start() == S_OK);
    bool ended = false;
    FUZZ_CHECK(ReadStream(t.get(), {65536, 1u << 24}, ended) > 0 && ended);
    FUZZ_CHECK(t->Stop() == S_OK);
    FUZZ_CHECK(t->Close() == S_OK);
    if (__sanitizer_symbolize_pc) {
        char where[256];
        __sanitizer_symbolize_pc(reinterpret_cast<void*>(&LLVMFuzzerInitialize), "%p %F %L", where, sizeof where);
    }
    // And one failure through the error boundary: the logger it creates
    // keeps what it opens for the life of the process.
    const kvo::Bstr missing(std::u16string_view(kvo::fuzz::Wide(kvo::fuzz::ScratchFile("missing.mp3"))));
    arg.bstrVal = missing.get();
    FUZZ_CHECK(FAILED(t->Open(arg, &profile)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Counted at the first input, once the engine has started its own thread.
    static const int threads = CountThreads();
    static const int fds = CountFds();
    kvo::fuzz::ParamReader params(data, size);
    const uint8_t flags = params.Take<uint8_t>();
    const uint16_t seekMs = params.Take<uint16_t>();

    std::vector<uint8_t> file(params.data(), params.data() + params.size());
    CMp3FrameHeader first;
    if (file.size() < 4 || first.Parse(file.data(), 4) != S_OK) {
        const uint8_t* header = kFrontHeaders[(flags >> 2) & 7];
        FUZZ_CHECK(first.Parse(header, 4) == S_OK);
        std::vector<uint8_t> frame(first.GetFrameLength(), 0);
        std::copy(header, header + 4, frame.begin());
        file.insert(file.begin(), frame.begin(), frame.end());
    }
    static const std::filesystem::path at = kvo::fuzz::ScratchFile("input.mp3");
    kvo::fuzz::WriteBytes(at, file.data(), file.size());

    const ProfileDefinition& definition = (flags & 1) ? kProfileLpcm48000 : kProfileLpcm44100;
    const Session session{(flags & 0x20) ? 4096u : 65536u, 8u << 20};
    {
        kvo::ComPtr<IKvoMediaTranscoder> t;
        FUZZ_CHECK(CreateMp3Converter(t.put()) == S_OK);
        Profile profile(definition);
        const kvo::Bstr path(std::u16string_view(kvo::fuzz::Wide(at)));
        VARIANT arg{};
        arg.vt = VT_BSTR;
        arg.bstrVal = path.get();
        if (SUCCEEDED(t->Open(arg, &profile))) {
            if (flags & 2) {
                LONG timeOut = -7;
                LONGLONG byteOut = -7;
                t->SeekTime(seekMs, &timeOut, &byteOut);
            }
            for (int round = 0; round < ((flags & 0x40) ? 2 : 1); ++round) {
                if (FAILED(t->Start())) break;
                bool ended = false;
                const uint64_t total = ReadStream(t.get(), session, ended);
                // Whole 16-bit stereo frames reach the host.
                if (ended) FUZZ_CHECK(total % 4 == 0);
                FUZZ_CHECK(t->Stop() == S_OK);
            }
        }
        FUZZ_CHECK(t->Close() == S_OK);
    }
    // The graph and its streaming threads go with the session. A joined
    // thread may still be listed for a moment while the kernel ends it, so
    // the count may lag; threads kept by the process would pile up instead.
    if (CountThreads() > threads + kThreadsLeaving) PrintThreads();
    FUZZ_CHECK(CountThreads() <= threads + kThreadsLeaving);
    if (CountFds() != fds) PrintFds();
    FUZZ_CHECK(CountFds() == fds);
    return 0;
}
