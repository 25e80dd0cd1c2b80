/*
 * Gives the reliability tests their host environment and the helpers they call and measure with.
 * The first HostProcess::Get starts the watchdog thread, points KVO_REGISTRY into a temp folder,
 * checks that the modules exist and has them register themselves, so it has to come before objects
 * are created. The tone helpers write through the same instance, so their files land in its
 * folder. Array results go through Elements, which the profile and property readers build on,
 * while ReadOnce turns a raw Read into plain values a test can compare.
 */
#include "HostProcess.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <win/platform.h>

#include "support/ToneEncoder.h"

namespace kvo::reliability {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = fs::path(KVO_BIN_DIR);
const fs::path kServer = kBin / "KvoMp3Transcoder.so";

// Answers E_FAIL both when the module cannot be loaded and when it lacks the entry; otherwise the
// result is the export's own. The load reference is given back on both paths that took one.
HRESULT CallExport(const fs::path& module, const char* entry) {
    HMODULE h = LoadLibraryExW(kvo::test::WidePath(module).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(h, entry));
    const HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(h);
    return hr;
}

// The length comes from SysStringLen, so embedded nulls survive. A null BSTR prints as "(null)"
// and can be told from an empty one.
std::string Narrow(BSTR text) { return text ? kvo::ToUtf8(std::u16string_view(text, SysStringLen(text))) : "(null)"; }

// One detached thread sleeps on m_wake; Arm and Disarm change the state under m_lock and wake it
// to look again.
class WatchdogThread {
public:
    static WatchdogThread& Get() {
        // The detached thread goes on using the mutex and the condition variable while statics are
        // destroyed at exit, so this object must not be one of them.
        static WatchdogThread* instance = new WatchdogThread;  // lives to the end of the process
        return *instance;
    }
    // Arming again replaces the deadline: a limit of 120 s set at 0 s and again at 50 s moves the
    // end from 120 s to 170 s. A loop can therefore arm once per round without disarming.
    void Arm(std::chrono::seconds limit, std::string what) {
        std::lock_guard lock(m_lock);
        m_deadline = std::chrono::steady_clock::now() + limit;
        m_what = std::move(what);
        m_armed = true;
        m_wake.notify_all();
    }
    void Disarm() {
        std::lock_guard lock(m_lock);
        m_armed = false;
        m_wake.notify_all();
    }

private:
    WatchdogThread() {
        std::thread([this] { Watch(); }).detach();
    }
    [[noreturn]] void Watch() {
        std::unique_lock lock(m_lock);
        for (;;) {
            if (!m_armed) {
                m_wake.wait(lock);
                continue;
            }
            // After a timeout the wait has to take m_lock again, and Arm or Disarm may get it
            // first. Testing m_armed and the present deadline once more keeps a limit that was
            // just extended or lifted from ending the process.
            if (m_wake.wait_until(lock, m_deadline) == std::cv_status::timeout && m_armed &&
                std::chrono::steady_clock::now() >= m_deadline) {
                std::fprintf(stderr, "watchdog: no progress within the limit: %s\n", m_what.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_armed = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_what;
};

}  // namespace

HostProcess& HostProcess::Get() {
    static HostProcess process;
    return process;
}

HostProcess::HostProcess() {
    WatchdogThread::Get();
    // The 1 overwrites an inherited value: the stress test's child process receives its parent's
    // variable and has to switch to its own folder.
    setenv("KVO_REGISTRY", (m_dir.path() / "registry").c_str(), 1);
    const fs::path modules[] = {kServer, kBin / "KvoHostObjects.so", kBin / "KvoFileSource.ax", kBin / "DlnaSrc.ax",
                                kBin / "DorskWaveFitterFilter.ax"};
    for (const fs::path& m : modules) {
        if (!fs::exists(m)) {
            m_problem = "not built: " + m.filename().string();
            return;
        }
    }
    // Stops before modules[4]: the wave fitter has to exist but is not registered here. A module
    // that needs registering must stand before it, with the bound raised.
    for (size_t i = 0; i < 4; ++i) {
        const HRESULT hr = CallExport(modules[i], "DllRegisterServer");
        if (FAILED(hr)) {
            m_problem = "cannot register " + modules[i].filename().string() + ": " + Hex(hr);
            return;
        }
    }
    // libgomp, which the wave fitter's resampler loads, makes one allocation
    // at load and none to free it; kept resident, the fitter's unload does not
    // turn that block into a reported leak.
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);
    m_ready = true;
}

std::u16string HostProcess::Write(const std::string& name, const Bytes& bytes) const {
    return kvo::test::WidePath(m_dir.Write(name, bytes));
}

HRESULT CreateInfo(ComPtr<IKvoMediaTranscoderInfo>& info) {
    info.reset();
    return CoCreateInstance(CLSID_Mp3ConverterInfo, nullptr, 0x17, IKvoMediaTranscoderInfo::iid, info.put_void());
}

bool ServerLoaded() {
    // RTLD_NOLOAD gives a handle only if the module is already resident, but that handle counts as
    // a reference. Without the dlclose, asking would itself keep the server loaded.
    void* h = dlopen(kServer.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

PathArg::PathArg(const std::u16string& path) : m_bstr(std::u16string_view(path)) {
    m_var.vt = VT_BSTR;
    // The VARIANT borrows the string and m_bstr frees it, so m_var must not be cleared as an
    // owner.
    m_var.bstrVal = m_bstr.get();
}

OwnedArray::~OwnedArray() {
    if (m_psa) SafeArrayDestroy(m_psa);
}

OwnedArray& OwnedArray::operator=(OwnedArray&& o) noexcept {
    // Without this test a self-move would destroy the array and then keep its stale pointer.
    if (this != &o) {
        if (m_psa) SafeArrayDestroy(m_psa);
        m_psa = std::exchange(o.m_psa, nullptr);
    }
    return *this;
}

SAFEARRAY** OwnedArray::put() {
    // Frees and nulls the slot first, so one object can take the results of several calls in turn,
    // and a call that writes nothing leaves null behind.
    if (m_psa) SafeArrayDestroy(std::exchange(m_psa, nullptr));
    return &m_psa;
}

namespace {

std::vector<ComPtr<IUnknown>> Elements(SAFEARRAY* list) {
    std::vector<ComPtr<IUnknown>> out;
    VARTYPE vt = VT_EMPTY;
    if (!list || SafeArrayGetVartype(list, &vt) != S_OK || vt != VT_VARIANT || SafeArrayGetDim(list) != 1) return out;
    void* data = nullptr;
    if (SafeArrayAccessData(list, &data) != S_OK) return out;
    const auto* items = static_cast<const VARIANT*>(data);
    for (ULONG i = 0; i < list->rgsabound[0].cElements; ++i)
        if (items[i].vt == VT_UNKNOWN) out.emplace_back(items[i].punkVal);
    SafeArrayUnaccessData(list);
    return out;
}

}  // namespace

std::vector<ComPtr<ITranscodeProfile>> ProfilesOf(SAFEARRAY* list) {
    std::vector<ComPtr<ITranscodeProfile>> out;
    // An element without the interface stays as an empty pointer, so positions still match those
    // from Elements.
    for (const ComPtr<IUnknown>& e : Elements(list)) out.push_back(e.as<ITranscodeProfile>());
    return out;
}

std::string DescribeProfiles(SAFEARRAY* list) {
    if (!list) return "(no array)";
    std::string text;
    for (const ComPtr<ITranscodeProfile>& p : ProfilesOf(list)) {
        if (!p) {
            text += "{not a profile}";
            continue;
        }
        Bstr name, type;
        // VARIANT_TRUE is -1, so a profile that is converted and time-seekable but not
        // byte-seekable ends in "|-1|-1|0}".
        VARIANT_BOOL c = 0, t = 0, b = 0;
        p->get_Name(name.put());
        p->get_MimeType(type.put());
        p->get_Converted(&c);
        p->get_TimeSeekable(&t);
        p->get_ByteSeekable(&b);
        text += "{" + Narrow(name.get()) + "|" + Narrow(type.get()) + "|" + std::to_string(c) + "|" + std::to_string(t) + "|" +
                std::to_string(b) + "}";
    }
    return text;
}

std::string DescribeProperties(SAFEARRAY* list) {
    if (!list) return "(no array)";
    std::string text;
    for (const ComPtr<IUnknown>& e : Elements(list)) {
        ComPtr<IMetadataProperty> p = e.as<IMetadataProperty>();
        if (!p) {
            text += "{not a property}";
            continue;
        }
        Bstr name, value;
        p->get_Name(name.put());
        p->get_Value(value.put());
        text += Narrow(name.get()) + "=" + Narrow(value.get()) + ";";
    }
    return text;
}

ReadOut ReadOnce(IKvoMediaTranscoder* t, ULONG bytes) {
    ReadOut r;
    // An address that is compared but not dereferenced: it tells an untouched out parameter from
    // one set to null.
    SAFEARRAY* const sentinel = reinterpret_cast<SAFEARRAY*>(static_cast<uintptr_t>(0x5A5A));
    SAFEARRAY* array = sentinel;
    // Neither VARIANT_TRUE nor VARIANT_FALSE, so a flag the call left unwritten makes the result
    // ill-formed.
    VARIANT_BOOL end = 7;
    r.hr = t->Read(bytes, &array, &end);
    r.written = array != sentinel;
    if (!r.written) return r;
    r.end = end == VARIANT_TRUE;
    if (!array) {
        r.wellFormed = false;
        return r;
    }
    VARTYPE vt = VT_EMPTY;
    // The lock count has to be read before SafeArrayAccessData below, which raises it.
    r.wellFormed = SafeArrayGetVartype(array, &vt) == S_OK && vt == VT_UI1 && SafeArrayGetDim(array) == 1 &&
                   array->rgsabound[0].lLbound == 0 && array->cLocks == 0 && (end == VARIANT_TRUE || end == VARIANT_FALSE);
    void* data = nullptr;
    if (SafeArrayAccessData(array, &data) == S_OK) {
        r.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + array->rgsabound[0].cElements);
        SafeArrayUnaccessData(array);
    }
    SafeArrayDestroy(array);
    return r;
}

ToneFile CbrTone(const std::string& name, int durationMs) {
    kvo::test::ToneSpec tone;
    tone.durationMs = durationMs;
    tone.frequencyHz = 440;
    const Bytes mpeg = kvo::test::EncodeMp3(tone, {.infoFrame = false});
    ToneFile f;
    // The tag is part of bytes, so a pass-through stream can be compared with them from offset 0.
    f.bytes = kvo::test::MpegFileBuilder().Id3v2(1000).Append(mpeg).Build();
    f.path = HostProcess::Get().Write(name, f.bytes);
    return f;
}

ToneFile VbrSweep(const std::string& name, int durationMs) {
    kvo::test::ToneSpec tone;
    tone.durationMs = durationMs;
    tone.frequencyHz = 200;
    tone.sweepToHz = 9000;
    tone.noise = 0.05;
    kvo::test::Mp3Encoding encoding;
    encoding.vbr = true;
    encoding.vbrQuality = 2;
    ToneFile f;
    f.bytes = kvo::test::EncodeMp3(tone, encoding);
    f.path = HostProcess::Get().Write(name, f.bytes);
    return f;
}

int CountThreads() { return kvo::test::CountThreads(); }

int SettledThreadCount(int expected) {
    int n = CountThreads();
    // At most 1,000 waits of 10 ms, about 10 s; a count that matches at once returns without
    // sleeping.
    for (int i = 0; i < 1000 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = CountThreads();
    }
    return n;
}

int QuietThreadCount() {
    int n = CountThreads(), same = 0;
    // Needs three unchanged samples in a row, 20 ms apart. For 9, 8, 8, 8, 8 the drop sets same to
    // 0 and the next three bring it to 3. After 200 samples, about 4 s, the latest count is
    // returned even if it still moves.
    for (int i = 0; i < 200 && same < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = CountThreads();
        same = now == n ? same + 1 : 0;
        n = now;
    }
    return n;
}

std::string ThreadNames() {
    std::string names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            // A thread may end between readdir and the open; its name is then empty and the entry
            // shows just the id.
            std::getline(comm, name);
            names += (names.empty() ? "" : ", ") + name + " (" + e->d_name + ")";
        }
        closedir(d);
    }
    return names;
}

int CountFds() { return kvo::test::CountOpenFds(); }

uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    // statm counts pages: 2,560 resident pages of 4,096 bytes make 10 MiB. If it cannot be read,
    // the answer is 0.
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void Watchdog::Arm(std::chrono::seconds limit, std::string what) { WatchdogThread::Get().Arm(limit, std::move(what)); }
void Watchdog::Disarm() { WatchdogThread::Get().Disarm(); }

bool IsSoundFailure(HRESULT hr) {
    if (!FAILED(hr)) return false;
    // Failing HRESULTs are negative as signed values; the cases and ranges below need the unsigned
    // form.
    const uint32_t u = static_cast<uint32_t>(hr);
    switch (u) {
    case 0x8007000E:  // E_OUTOFMEMORY
    case 0x80004005:  // E_FAIL
    case 0x80070057:  // E_INVALIDARG
    case 0x8000FFFF:  // E_UNEXPECTED: the parser's answer to a file it cannot make sense of
    case 0x80040154:  // REGDB_E_CLASSNOTREG
    case 0x80040111:  // CLASS_E_CLASSNOTAVAILABLE
        return true;
    default: break;
    }
    if (u >= 0x800401F0 && u <= 0x800401FF) return true;  // CO_E_*
    if (u >= 0x80040200 && u <= 0x800402FF) return true;  // VFW_E_*: the graph's calls, passed through
    // The injected failures themselves, as HRESULTs.
    for (DWORD e : {ERROR_TOO_MANY_OPEN_FILES, ERROR_READ_FAULT, ERROR_SEEK, ERROR_MOD_NOT_FOUND, ERROR_DLL_INIT_FAILED})
        if (hr == HRESULT_FROM_WIN32(e)) return true;
    return false;
}

// Tests compare these texts rather than the numbers, so a failed assertion prints codes in
// hexadecimal.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace kvo::reliability
