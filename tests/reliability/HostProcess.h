// The reliability suites run the server as a host runs it: the modules
// registered in a registry of the process's own and reached only through
// CoCreateInstance and the two interfaces. Shared here: that set-up, the
// host's calls with their raw results, tone files, and the process figures
// the suites compare (threads, descriptors, resident memory), plus a
// watchdog that ends a hung run instead of letting it hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>

#include "support/MpegBuilder.h"
#include "support/TestFiles.h"

namespace kvo::reliability {

using MediaTranscoderLib::IKvoMediaTranscoder;
using MediaTranscoderLib::IKvoMediaTranscoderInfo;
using kvo::test::Bytes;

// Once per process: a registry file in a temp folder of the process's own
// (set before anything reads the registry), with the server, the host's
// profile and property module, the file source filter and the DlnaSrc sink
// registered as their installers register them.
class HostProcess {
public:
    static HostProcess& Get();
    // False when a module is missing from the build: the suites then skip.
    bool Ready() const { return m_ready; }
    const std::string& Problem() const { return m_problem; }
    const std::filesystem::path& Dir() const { return m_dir.path(); }
    // Writes a file into the process's folder; returns its platform path.
    std::u16string Write(const std::string& name, const Bytes& bytes) const;

private:
    HostProcess();
    kvo::test::TempDir m_dir;
    bool m_ready = false;
    std::string m_problem;
};

// CoCreateInstance of the info object, as the host makes it.
HRESULT CreateInfo(ComPtr<IKvoMediaTranscoderInfo>& info);

// True when the server module is loaded in this process.
bool ServerLoaded();

// A path VARIANT that owns its string; the string is allocated when this is
// made, so that a call taking it allocates nothing on the host's side.
class PathArg {
public:
    explicit PathArg(const std::u16string& path);
    const VARIANT& get() const { return m_var; }

private:
    Bstr m_bstr;
    VARIANT m_var{};
};

// Owns a SAFEARRAY a call handed out.
class OwnedArray {
public:
    OwnedArray() = default;
    ~OwnedArray();
    OwnedArray(OwnedArray&& o) noexcept : m_psa(std::exchange(o.m_psa, nullptr)) {}
    OwnedArray& operator=(OwnedArray&& o) noexcept;
    SAFEARRAY** put();
    SAFEARRAY* get() const { return m_psa; }

private:
    SAFEARRAY* m_psa = nullptr;
};

// The host-object elements of a profile list, in order (empty when the
// array is not a list of VT_UNKNOWN).
std::vector<ComPtr<ITranscodeProfile>> ProfilesOf(SAFEARRAY* list);
// A profile or property list as text, one "{name|type|C|T|B}" or
// "name=value" per element; reading it calls the host objects.
std::string DescribeProfiles(SAFEARRAY* list);
std::string DescribeProperties(SAFEARRAY* list);

// One Read: its result, the bytes and the end flag, and whether the out
// parameters were written. Taking the bytes calls no counted platform call.
struct ReadOut {
    HRESULT hr = E_UNEXPECTED;
    Bytes bytes;
    bool end = false;
    bool written = false;
    bool wellFormed = true;  // VT_UI1, one dimension, lower bound 0, unlocked
};
ReadOut ReadOnce(IKvoMediaTranscoder* t, ULONG bytes);

// Tone files. The tones are generated here, at run time.
struct ToneFile {
    std::u16string path;
    Bytes bytes;
};
// A constant-rate 44.1 kHz stereo tone behind a 1,000-byte ID3v2 tag: the
// PCM graph tries the system's source first.
ToneFile CbrTone(const std::string& name, int durationMs);
// A varying-rate sweep without tags: time seeks walk the frames.
ToneFile VbrSweep(const std::string& name, int durationMs);

// Threads and descriptors of this process, and its resident memory.
int CountThreads();
// The thread count once it has come back to expected, or what it still is
// after a generous wait: a joined thread leaves the task list a moment after
// the join returns.
int SettledThreadCount(int expected);
// The thread count once it has held still for a while: a baseline without
// threads that are just going.
int QuietThreadCount();
// The names of this process's threads, for a message when the count is off.
std::string ThreadNames();
int CountFds();
uint64_t ResidentBytes();

// One process-wide thread, started with the host process (before any
// figure is taken): while armed, it ends the process with the message when
// the limit passes, so that a run which hangs fails instead of stalling CI.
class Watchdog {
public:
    static void Arm(std::chrono::seconds limit, std::string what);
    static void Disarm();
};

// The failure codes a call may answer with when a platform call under it
// failed: the shortages the platform reports, the server's own codes, and
// the codes of class activation and the media graph passing through.
bool IsSoundFailure(HRESULT hr);

std::string Hex(HRESULT hr);

}  // namespace kvo::reliability
