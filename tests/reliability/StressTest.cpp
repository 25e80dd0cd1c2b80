// Concurrency stress: 32 host threads, each driving a transcoder of its own
// through random sequences of every method, files and profiles (final
// releases and Stop, Close or release while another thread waits in Read
// among them), info calls on one shared info object from further threads,
// and every failure logged by the server's error boundary into the error
// log, which a second process writes at the same time. Each answer is held
// to a model of the object built from single-threaded answers: the state
// rules, sizes, positions, and every byte a Read delivers. At the end the
// threads and descriptors are back to where they were, and the log has only
// whole lines. A watchdog ends a run that hangs.
//
// KVO_STRESS_SECONDS sets the length of the run (default 3), KVO_STRESS_SEED
// the random seed (default: from the clock; printed either way).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <win/platform.h>

#include "HostProcess.h"
#include "support/ToneEncoder.h"

// POSIX leaves this declaration to the program; the stress test copies the list to build its
// child's environment.
extern char** environ;

namespace kvo::reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTranscoderThreads = 32;
constexpr int kInfoThreads = 4;
// Indexes run in step with OpenAnswer::seekByte. Each entry is also a start time that Build
// decodes a reference for, except that the long file is decoded from 0 alone.
constexpr LONG kTimes[] = {0, 1200};
constexpr ULONG kReadSizes[] = {4096, 16384, 65536};
// More than the long file decodes to: 8 s of 44.1 kHz stereo at 16 bits is about 1.4 million
// bytes, against 4 MiB here. Such a Read cannot be filled before the stream ends.
constexpr ULONG kWaitingRead = 4u << 20;

int Seconds() {
    const char* s = std::getenv("KVO_STRESS_SECONDS");
    // atoi gives 0 for text without a number, so unset, unreadable, zero and negative values all
    // fall back to 3.
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

uint64_t Seed() {
    // An empty variable counts as unset. The same seed repeats each thread's random choices, but
    // not how the threads interleave or how many steps fit into the time.
    if (const char* s = std::getenv("KVO_STRESS_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

fs::path ExecutableDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Every failure of the server's error boundary goes to the error log beside
// the host program, this test's own folder.
void SwitchLoggingOn() {
    const fs::path dir = ExecutableDirectory();
    const fs::path config = dir / "kivo.middle.KvoMp3Transcoder.applog.xml";
    const fs::path temp = dir / ("applog." + std::to_string(getpid()) + ".tmp");
    {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the rename.
        std::ofstream(temp) << "<opLogSys><FILTERLIST><FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"4\"/></FILTERLIST></opLogSys>";
    }
    // Renaming within one folder replaces the file in a single step, so another process reads
    // either the old or the new configuration, not half of one. The process id in the temp name
    // keeps two writers apart.
    fs::rename(temp, config);
}

std::string HexPid(pid_t pid) {
    char text[16];
    // Upper case without leading zeros, as in the id group of the log pattern: 48879 becomes
    // "BEEF".
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(pid));
    return text;
}

struct FileCase {
    std::string name;
    ToneFile file;
};

struct ProfileCase {
    std::string name;
    ComPtr<ITranscodeProfile> profile;
};

// The single-threaded answers of Open and what follows for one file and profile.
struct OpenAnswer {
    // The fields below are filled in only when this is S_OK; for a refused pair they keep their
    // defaults.
    HRESULT hr = E_UNEXPECTED;
    bool pcm = false;
    LONG rate = 0;
    LONGLONG size = -1;
    LONG duration = -1;
    // Entry i belongs to kTimes[i]. The model uses it for pass-through sessions; for PCM it
    // expects -1 instead.
    LONGLONG seekByte[std::size(kTimes)] = {};
};

// What everything is compared with, made before the threads start.
struct World {
    // Build fills this on one thread. Workers hold it by const reference and keep pointers into
    // pcm, so nothing here may change while they run.
    std::vector<FileCase> files;
    std::vector<ProfileCase> profiles;
    std::vector<std::vector<OpenAnswer>> open;  // [file][profile]
    std::map<std::tuple<size_t, LONG, LONG>, Bytes> pcm;  // (file, rate, start ms) → the decoded stream
    ComPtr<IKvoMediaTranscoderInfo> info;
    size_t longFile = 0;
    size_t longLpcm = 0;
};

std::string Describe(const World& w, size_t f, size_t p) { return w.files[f].name + "/" + w.profiles[p].name; }

// Expects an open object and leaves it open but stopped, so Build can seek it again afterwards.
bool DecodeAll(IKvoMediaTranscoder* t, Bytes& out) {
    out.clear();
    if (t->Start() != S_OK) return false;
    // A bound on the reads, so a stream that never reports its end gives false instead of an
    // endless loop.
    for (int i = 0; i < 100000; ++i) {
        ReadOut r = ReadOnce(t, 65536);
        if (r.hr != S_OK) return false;
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        if (r.end) return t->Stop() == S_OK;
    }
    return false;
}

// One transcoder and what the model expects of it.
struct Model {
    enum State { Closed, Opened, Running };
    ComPtr<IKvoMediaTranscoder> t;
    State state = Closed;
    size_t file = 0, profile = 0;
    LONG pcmStartMs = 0;  // kept across sessions, as the object keeps it
    // The next byte of a pass-through stream. It may lie beyond the end after a seek, and it
    // survives Stop and Start.
    LONGLONG position = 0;
    // The reference for the running PCM session, pointing into World::pcm; null when that start
    // time was not decoded beforehand.
    const Bytes* stream = nullptr;
    size_t streamOffset = 0;
};

// Drives one transcoder from one thread and predicts each answer from the Model, which every step
// updates along with the real object. Violations are collected as text and reported by the test
// after the threads are joined.
class Worker {
public:
    Worker(const World& world, int index, uint64_t seed) : m_world(world), m_index(index), m_rng(seed) {}

    std::vector<std::string> violations;
    // Plain integers suffice: the worker's own thread writes them, and the test adds them up after
    // the join.
    uint64_t calls = 0, failures = 0, waits = 0, bytesChecked = 0, pcmBytesChecked = 0;

    void Run(Clock::time_point until) {
        NewObject();
        while (Clock::now() < until && violations.size() < 5) Step();
        // Lets the object go on the worker's own thread, so its final release, perhaps with a
        // session still running, is part of what is stressed.
        m.t.reset();
    }

private:
    void Note(std::string text) {
        // Noted before the call is made, so the history in a violation ends with the call that
        // caused it.
        m_history.push_back(std::move(text));
        if (m_history.size() > 12) m_history.pop_front();
    }
    void Violation(const std::string& text) {
        std::string history;
        for (const std::string& h : m_history) history += "\n    " + h;
        violations.push_back("thread " + std::to_string(m_index) + ": " + text + "; the last calls:" + history);
    }
    void Expect(const char* call, HRESULT hr, HRESULT expected) {
        ++calls;
        // Counts expected refusals too, so this is the number of failing calls and not of
        // violations.
        failures += FAILED(hr);
        // Compares exact codes: another success code in place of S_OK is a violation as well.
        if (hr != expected) Violation(std::string(call) + " answered " + Hex(hr) + " instead of " + Hex(expected));
    }
    // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest size_t.
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }
    // Belongs to the latest Open, so it describes the object only while the model is not Closed.
    const OpenAnswer& Answer() const { return m_world.open[m.file][m.profile]; }

    void NewObject() {
        // Assigning a fresh Model releases the old object and sets state, position and PCM start
        // time back together, as a new object begins.
        m = Model();
        const HRESULT hr = m_world.info->CreateTranscoder(m.t.put());
        if (hr != S_OK || !m.t) Violation("CreateTranscoder answered " + Hex(hr));
    }

    void Step() {
        // One weight per case below, in the same order; they add up to 92, of which Read has 30.
        // For r = 30 the loop takes off 14, 4 and 10, leaving 2, which is below 7, so op is 3 and
        // Stop runs. A new operation needs both a weight and a case.
        static constexpr int kWeights[] = {14, 4, 10, 7, 4, 7, 3, 3, 3, 3, 30, 2, 2};
        int total = 0;
        for (int w : kWeights) total += w;
        int r = static_cast<int>(Pick(static_cast<size_t>(total)));
        int op = 0;
        while (r >= kWeights[op]) r -= kWeights[op++];
        // The pointer is null here only after a failed CreateTranscoder, so the step is spent on
        // trying again.
        if (!m.t) return NewObject();
        switch (op) {
        case 0: return Open(Pick(m_world.files.size()), Pick(m_world.profiles.size()));
        case 1: return Close();
        case 2: return Start();
        case 3: return Stop();
        case 4: return SeekByte();
        case 5: return SeekTime();
        case 6: return RangeEnd();
        case 7: return Rate();
        case 8: return Size();
        case 9: return Duration();
        case 10: return Read(kReadSizes[Pick(std::size(kReadSizes))]);
        case 11: return Release();
        case 12: return InterruptedRead();
        }
    }

    void Open(size_t f, size_t p) {
        Note("Open " + Describe(m_world, f, p));
        PathArg path(m_world.files[f].file.path);
        const HRESULT hr = m.t->Open(path.get(), m_world.profiles[p].profile.get());
        const OpenAnswer& a = m_world.open[f][p];
        Expect("Open", hr, a.hr);
        // A refused Open is expected to leave the object closed even if a session was open or
        // running before, so later calls must answer E_FAIL.
        m.state = hr == S_OK ? Model::Opened : Model::Closed;
        m.file = f;
        m.profile = p;
        // pcmStartMs is left alone here: a start time set in one session still holds for the next
        // PCM session of the same object.
        m.position = 0;
    }
    void Close() {
        Note("Close");
        // Close is expected to succeed in every state, also on an object that is already closed.
        Expect("Close", m.t->Close(), S_OK);
        m.state = Model::Closed;
    }
    void Start() {
        Note("Start");
        const HRESULT hr = m.t->Start();
        if (m.state == Model::Closed) return Expect("Start", hr, E_FAIL);
        Expect("Start", hr, S_OK);
        if (hr != S_OK) return;
        m.state = Model::Running;
        // Start may come while Running. A PCM stream then begins again at pcmStartMs, whereas a
        // pass-through stream goes on from position.
        if (Answer().pcm) {
            auto it = m_world.pcm.find({m.file, Answer().rate, m.pcmStartMs});
            // The long file is decoded beforehand from its start only; other
            // starts of it are read unchecked.
            m.stream = it == m_world.pcm.end() ? nullptr : &it->second;
            m.streamOffset = 0;
            if (!m.stream && m.file != m_world.longFile) Violation("no reference stream for the start time " + std::to_string(m.pcmStartMs));
        }
    }
    void Stop() {
        Note("Stop");
        const HRESULT hr = m.t->Stop();
        // Stop on an opened object that was not started is expected to succeed too; only a closed
        // one refuses.
        if (m.state == Model::Closed) return Expect("Stop", hr, E_FAIL);
        Expect("Stop", hr, S_OK);
        m.state = Model::Opened;
    }
    void SeekByte() {
        // A closed object has no size to build offsets from, and its last Answer may belong to a
        // refused Open; 0 still gives usable arguments for a call that must fail.
        const LONGLONG size = m.state == Model::Closed ? 0 : Answer().size;
        // The last offset lies beyond the end on purpose. The seek is expected to succeed, and the
        // next Read to deliver no bytes with the end flag set.
        const LONGLONG offsets[] = {0, 1000, size / 2, size + 10};
        const LONGLONG offset = offsets[Pick(std::size(offsets))];
        Note("SeekByte " + std::to_string(offset));
        const HRESULT hr = m.t->SeekByte(offset);
        // Byte seeks are for opened pass-through sessions; a running session and any PCM session
        // must refuse them.
        if (m.state != Model::Opened || Answer().pcm) return Expect("SeekByte", hr, E_FAIL);
        Expect("SeekByte", hr, S_OK);
        m.position = offset;
    }
    void SeekTime() {
        const size_t i = Pick(std::size(kTimes));
        Note("SeekTime " + std::to_string(kTimes[i]));
        // Start values that no correct answer has, so an out parameter left unwritten shows up as
        // a violation.
        LONG ms = -7;
        LONGLONG byte = -7;
        const HRESULT hr = m.t->SeekTime(kTimes[i], &ms, &byte);
        if (m.state != Model::Opened) return Expect("SeekTime", hr, E_FAIL);
        Expect("SeekTime", hr, S_OK);
        const LONGLONG expected = Answer().pcm ? -1 : Answer().seekByte[i];
        if (ms != kTimes[i] || byte != expected)
            Violation("SeekTime reported " + std::to_string(ms) + " ms at byte " + std::to_string(byte) + " instead of " + std::to_string(expected));
        // A PCM seek sets where the next Start begins. A pass-through seek moves the position, but
        // not when the time is 0: after SeekByte(1000) and SeekTime(0), the next Read is still
        // expected at byte 1000.
        if (Answer().pcm)
            m.pcmStartMs = kTimes[i];
        else if (kTimes[i] > 0)
            m.position = expected;
    }
    void RangeEnd() {
        Note("GetRangeEnd");
        LONG ms = 0;
        LONGLONG last = 0;
        const HRESULT hr = m.t->GetRangeEnd(5000, &ms, &last);
        if (m.state != Model::Opened) return Expect("GetRangeEnd", hr, E_FAIL);
        Expect("GetRangeEnd", hr, S_OK);
        // The range end is inclusive, so a stream of 32,000 bytes gives 31,999. That holds for the
        // 8 s file too, although 5,000 ms lies inside it.
        const LONGLONG expected = Answer().pcm ? -1 : Answer().size - 1;
        if (ms != 5000 || last != expected) Violation("GetRangeEnd reported byte " + std::to_string(last));
    }
    void Rate() {
        const double rate = Pick(2) ? 1.0 : 0.5;
        Note("SetRate " + std::to_string(rate));
        const HRESULT hr = m.t->SetRate(rate);
        // The state comes before the argument: a rate of 0.5 on a closed object must give E_FAIL,
        // not E_INVALIDARG.
        Expect("SetRate", hr, m.state == Model::Closed ? E_FAIL : rate == 1.0 ? S_OK : E_INVALIDARG);
    }
    void Size() {
        Note("GetSize");
        LONGLONG size = -7;
        const HRESULT hr = m.t->GetSize(&size);
        // Size and duration are available both before and after Start, so only the closed state
        // refuses here and in Duration.
        if (m.state == Model::Closed) return Expect("GetSize", hr, E_FAIL);
        Expect("GetSize", hr, S_OK);
        if (size != Answer().size) Violation("GetSize reported " + std::to_string(size));
    }
    void Duration() {
        Note("GetDuration");
        LONG duration = -7;
        const HRESULT hr = m.t->GetDuration(&duration);
        if (m.state == Model::Closed) return Expect("GetDuration", hr, E_FAIL);
        Expect("GetDuration", hr, S_OK);
        if (duration != Answer().duration) Violation("GetDuration reported " + std::to_string(duration));
    }
    void Read(ULONG bytes) {
        Note("Read " + std::to_string(bytes));
        ReadOut r = ReadOnce(m.t.get(), bytes);
        if (m.state != Model::Running) {
            Expect("Read", r.hr, E_FAIL);
            // ReadOnce starts with sentinels, so this catches a Read that fails but still touches
            // the caller's variables.
            if (r.written) Violation("a failed Read wrote its out parameters");
            return;
        }
        Expect("Read", r.hr, S_OK);
        if (r.hr != S_OK) return;
        if (!r.wellFormed) Violation("Read handed out an ill-formed array");
        const Bytes* source = m.stream;
        size_t at = m.streamOffset;
        if (!Answer().pcm) {
            source = &m_world.files[m.file].file.bytes;
            // The position can lie past the end after SeekByte. Without the clamp, the subtraction
            // for left would wrap to a huge size_t and the comparison would read outside the
            // buffer.
            at = static_cast<size_t>(std::min<LONGLONG>(m.position, static_cast<LONGLONG>(source->size())));
        }
        // No reference was decoded for this start of the long file, so just the result and the
        // array's form have been checked.
        if (!source) return;
        const size_t left = source->size() - at;
        // A Read may deliver less than asked only at the end of the stream: with 1,000 bytes left,
        // a request for 4,096 must give exactly 1,000.
        const size_t expected = std::min<size_t>(bytes, left);
        if (r.bytes.size() != expected || !std::equal(r.bytes.begin(), r.bytes.end(), source->begin() + static_cast<ptrdiff_t>(at)))
            return Violation("Read delivered " + std::to_string(r.bytes.size()) + " bytes unlike the " + std::to_string(expected) +
                             " of the stream at " + std::to_string(at));
        // The sink may or may not know yet that a request that takes exactly
        // the rest was the last.
        const bool endKnown = expected < bytes || !Answer().pcm;
        // With 4,096 bytes left and 4,096 asked for, pass-through must leave the flag clear and
        // set it on the next, empty Read.
        if (endKnown && r.end != (expected < bytes)) Violation("Read's end flag is wrong");
        // In the same case PCM may answer either way; with more than 4,096 bytes left, a set flag
        // is wrong.
        if (!endKnown && r.end && expected != left) Violation("Read's end flag is wrong");
        bytesChecked += r.bytes.size();
        if (Answer().pcm) pcmBytesChecked += r.bytes.size();
        if (Answer().pcm)
            m.streamOffset += r.bytes.size();
        else
            m.position += static_cast<LONGLONG>(r.bytes.size());
    }
    void Release() {
        Note("Release");
        // Happens in any state, so a running session may be ended by the final release without
        // Stop or Close.
        m.t.reset();
        NewObject();
    }

    // Another thread waits in a Read larger than the whole stream while this
    // one stops the object, closes it, or closes it and lets it go, or only
    // lets it go. The reader holds a reference of its own for its call, as
    // a COM caller does, so the host's release is its last but the object's
    // final release comes from the reader, when its Read returns.
    void InterruptedRead() {
        // Close answers S_OK from any state, which gives the steps below a known starting point.
        Close();
        Open(m_world.longFile, m_world.longLpcm);
        if (m.state != Model::Opened) return;
        LONG ms = 0;
        LONGLONG byte = 0;
        Expect("SeekTime", m.t->SeekTime(0, &ms, &byte), S_OK);
        // The long file's reference begins at 0, so a start time left by an earlier session has to
        // be cleared before Start.
        m.pcmStartMs = 0;
        Start();
        if (m.state != Model::Running) return;
        enum { kStop, kClose, kCloseAndRelease, kRelease } how = static_cast<decltype(how)>(Pick(4));
        static const char* const kWhat[] = {"Stop", "Close", "Close and release", "release"};
        Note(std::string(kWhat[how]) + " while a Read waits");
        ++waits;
        std::atomic<pid_t> readerTid{0};
        std::atomic<bool> readerDone{false};
        // Not atomic, so this thread may read it only after the join.
        ReadOut result;
        // The capture copies m.t on this thread before the reader runs, so the reset further down
        // cannot collide with taking that reference.
        std::thread reader([&, own = m.t] {
            readerTid = static_cast<pid_t>(syscall(SYS_gettid));
            result = ReadOnce(own.get(), kWaitingRead);
            readerDone = true;
        });
        // The reader asks for more than the stream holds: it waits until the
        // end, unless stopped. Act once it sleeps (or is done).
        while (!readerDone && (readerTid == 0 || !Sleeping(readerTid))) std::this_thread::yield();
        if (how == kStop) {
            Expect("Stop", m.t->Stop(), S_OK);
            m.state = Model::Opened;
        } else if (how == kClose) {
            Expect("Close", m.t->Close(), S_OK);
            m.state = Model::Closed;
        } else {
            if (how == kCloseAndRelease) Expect("Close", m.t->Close(), S_OK);
            // Leaves the model without an object; the last line of this function then makes a new
            // one.
            m.t.reset();
        }
        reader.join();
        // Build decodes the long file at this rate from 0, and a failure there ends the test
        // before any worker starts, so the key exists.
        const Bytes& stream = m_world.pcm.at({m_world.longFile, 44100, 0});
        // A Read that is cut short may still succeed with what it had gathered. Those bytes must
        // be a prefix of the reference, and the end flag may be set only if they are all of it.
        if (result.hr == S_OK) {
            if (result.bytes.size() > stream.size() || !std::equal(result.bytes.begin(), result.bytes.end(), stream.begin()))
                Violation("the interrupted Read delivered bytes unlike the stream");
            if (result.end != (result.bytes.size() == stream.size())) Violation("the interrupted Read's end flag is wrong");
            // The reader's own reference keeps the object alive, so a plain release must not
            // disturb its Read: anything short of the whole stream, or a failure, is a violation.
            if (how == kRelease && result.bytes.size() != stream.size()) Violation("a release that is not the last cut the Read short");
        } else if (how == kRelease || !(result.hr == VFW_E_WRONG_STATE || result.hr == E_FAIL)) {
            // Stopped or closed before the wait: the sink's refusal; before
            // the state test: the wrong state.
            Violation("the interrupted Read answered " + Hex(result.hr));
        }
        if (!m.t) NewObject();
    }

    // The thread's state in its stat line ("S": sleeping); false once it is gone.
    static bool Sleeping(pid_t tid) {
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char text[512];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) return false;
        const std::string_view stat(text, static_cast<size_t>(n));
        // The name in parentheses may itself hold spaces or a closing parenthesis, so the last one
        // is searched for. In "47 (a) b) S 1" the state stands two characters after it.
        const size_t close = stat.rfind(')');
        return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    }

    // Held by reference, so the World must outlive the workers; the test clears them before it
    // replaces the World.
    const World& m_world;
    int m_index;
    std::mt19937_64 m_rng;
    Model m;
    std::deque<std::string> m_history;
};

// Info questions and their single-threaded answers.
struct InfoQuestion {
    // Kinds that need no file or profile ignore the indexes and leave them at 0.
    enum Kind { ProfilesForFile, Supported, MediaInfo, SupportedProfiles, Availability, Creation } kind;
    size_t file = 0, profile = 0;
};

// Turns a whole answer into one text, the outputs on success or the code on failure, so that
// concurrent answers can be compared with the single-threaded ones by equality. Path and list are
// local to each call; the threads share the info object and the profiles.
std::string Ask(const World& w, const InfoQuestion& q) {
    IKvoMediaTranscoderInfo* info = w.info.get();
    switch (q.kind) {
    case InfoQuestion::ProfilesForFile: {
        PathArg path(w.files[q.file].file.path);
        OwnedArray list;
        const HRESULT hr = info->GetProfilesForFile(path.get(), list.put());
        return hr == S_OK ? DescribeProfiles(list.get()) : Hex(hr);
    }
    case InfoQuestion::Supported: {
        PathArg path(w.files[q.file].file.path);
        // Prints as "7" if the call succeeds without writing its answer.
        VARIANT_BOOL yes = 7;
        const HRESULT hr = info->IsProfileSupported(path.get(), w.profiles[q.profile].profile.get(), &yes);
        return hr == S_OK ? std::to_string(yes) : Hex(hr);
    }
    case InfoQuestion::MediaInfo: {
        PathArg path(w.files[q.file].file.path);
        OwnedArray list;
        const HRESULT hr = info->GetMediaInfo(path.get(), w.profiles[q.profile].profile.get(), list.put());
        return hr == S_OK ? DescribeProperties(list.get()) : Hex(hr);
    }
    case InfoQuestion::SupportedProfiles: {
        OwnedArray list;
        const HRESULT hr = info->GetSupportedProfiles(list.put());
        return hr == S_OK ? DescribeProfiles(list.get()) : Hex(hr);
    }
    case InfoQuestion::Availability: return Hex(info->CheckAvailability(0));
    case InfoQuestion::Creation: {
        ComPtr<IKvoMediaTranscoder> t;
        const HRESULT hr = info->CreateTranscoder(t.put());
        LONGLONG size = 0;
        // The GetSize result on the new, unopened object is added to the text, so its first state
        // is compared too.
        return Hex(hr) + (t ? Hex(t->GetSize(&size)) : "");
    }
    }
    return {};
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        HostProcess& host = HostProcess::Get();
        if (!host.Ready()) GTEST_SKIP() << host.Problem();
    }

    // Collects the single-threaded answers the whole run is judged by. A failed ASSERT leaves only
    // this function, so the caller has to check HasFatalFailure.
    void Build(World& w) {
        kvo::test::ToneSpec tone;
        tone.durationMs = 2000;
        const Bytes mpeg = kvo::test::EncodeMp3(tone, {.infoFrame = false});
        w.files.push_back({"cbr", CbrTone("stress-cbr.mp3", 2000)});
        w.files.push_back({"vbr", VbrSweep("stress-vbr.mp3", 2000)});
        w.files.push_back({"long", CbrTone("stress-long.mp3", 8000)});
        // Index of the entry just added. The check on open[3] at the end also depends on this
        // order.
        w.longFile = 2;
        w.files.push_back({"wave", {HostProcess::Get().Write("stress.wav", kvo::test::WrapWave(mpeg)), kvo::test::WrapWave(mpeg)}});
        w.files.push_back({"missing", {HostProcess::Get().Dir().u16string() + u"/missing.mp3", {}}});
        w.files.push_back({"text", {HostProcess::Get().Write("notes.txt", Bytes(100, 'x')), Bytes(100, 'x')}});

        ASSERT_EQ(Hex(CreateInfo(w.info)), Hex(S_OK));
        OwnedArray list;
        ASSERT_EQ(Hex(w.info->GetSupportedProfiles(list.put())), Hex(S_OK));
        // Labels given by position, not read from the objects. The "LPCM" prefix decides pcm
        // further down and index 3 decides the rate, so the order must match GetSupportedProfiles.
        const char* names[] = {"MP3", "MP3X", "LPCM44100", "LPCM48000", "unnamed"};
        const std::vector<ComPtr<ITranscodeProfile>> supported = ProfilesOf(list.get());
        ASSERT_EQ(supported.size(), 5u);
        for (size_t i = 0; i < 5; ++i) w.profiles.push_back({names[i], supported[i]});
        w.longLpcm = 2;
        // One the transcoder refuses: LPCM at a rate it does not produce.
        ComPtr<ITranscodeProfile> odd;
        ASSERT_EQ(CoCreateInstance(CLSID_TranscodeProfile, nullptr, 0x17, ITranscodeProfile::iid, odd.put_void()), S_OK);
        Bstr name(u"LPCM"), type(u"audio/L16;rate=96000;channels=2");
        odd->put_Name(name.get());
        odd->put_MimeType(type.get());
        odd->put_Converted(VARIANT_TRUE);
        odd->put_TimeSeekable(VARIANT_TRUE);
        odd->put_ByteSeekable(VARIANT_FALSE);
        w.profiles.push_back({"LPCM96000", odd});

        ComPtr<IKvoMediaTranscoder> t;
        ASSERT_EQ(Hex(w.info->CreateTranscoder(t.put())), Hex(S_OK));
        w.open.assign(w.files.size(), std::vector<OpenAnswer>(w.profiles.size()));
        for (size_t f = 0; f < w.files.size(); ++f) {
            for (size_t p = 0; p < w.profiles.size(); ++p) {
                OpenAnswer& a = w.open[f][p];
                PathArg path(w.files[f].file.path);
                // One transcoder serves all pairs without a Close between them; Open takes over
                // from the session before.
                a.hr = t->Open(path.get(), w.profiles[p].profile.get());
                if (a.hr != S_OK) continue;
                a.pcm = w.profiles[p].name.starts_with("LPCM");
                a.rate = p == 3 ? 48000 : 44100;
                ASSERT_EQ(t->GetSize(&a.size), S_OK);
                ASSERT_EQ(t->GetDuration(&a.duration), S_OK);
                for (size_t i = 0; i < std::size(kTimes); ++i) {
                    LONG ms = 0;
                    // This seek also sets where DecodeAll starts, so it has to come directly
                    // before the decoding for the same time.
                    ASSERT_EQ(t->SeekTime(kTimes[i], &ms, &a.seekByte[i]), S_OK);
                    if (!a.pcm) continue;
                    auto key = std::make_tuple(f, a.rate, kTimes[i]);
                    if (w.pcm.count(key) || (f == w.longFile && kTimes[i] != 0)) continue;
                    ASSERT_TRUE(DecodeAll(t.get(), w.pcm[key])) << Describe(w, f, p);
                    ASSERT_GT(w.pcm[key].size(), 10000u);
                }
            }
        }
        t->Close();
        ASSERT_EQ(Hex(w.open[0][0].hr), Hex(S_OK));
        ASSERT_EQ(Hex(w.open[3][0].hr), Hex(E_INVALIDARG)) << "a WAVE file plays decoded only";
        ASSERT_GT(w.pcm.size(), 6u);
    }
};

TEST_F(Stress, ThirtyTwoTranscodersInfoCallsAndTwoLoggingProcesses) {
    const uint64_t seed = Seed();
    const int seconds = Seconds();
    std::printf("[ stress   ] seed %llu, %d s, %d transcoder threads, %d info threads\n", static_cast<unsigned long long>(seed), seconds,
                kTranscoderThreads, kInfoThreads);
    const fs::path log = ExecutableDirectory() / "kivo.log";
    // Logs of earlier runs go first, since the line check at the end accepts no foreign or torn
    // line from them either.
    fs::remove(log);
    fs::remove(ExecutableDirectory() / "kivo.log.bak");
    SwitchLoggingOn();

    World world;
    Build(world);
    // Without this the run would go on with a half-filled World.
    if (HasFatalFailure()) return;
    std::vector<InfoQuestion> questions;
    for (size_t f = 0; f < world.files.size(); ++f) {
        questions.push_back({InfoQuestion::ProfilesForFile, f, 0});
        for (size_t p = 0; p < world.profiles.size(); ++p) {
            questions.push_back({InfoQuestion::Supported, f, p});
            questions.push_back({InfoQuestion::MediaInfo, f, p});
        }
    }
    questions.push_back({InfoQuestion::SupportedProfiles});
    questions.push_back({InfoQuestion::Availability});
    questions.push_back({InfoQuestion::Creation});
    std::vector<std::string> answers;
    // answers[n] belongs to questions[n]; the info threads pick n at random and compare with it.
    for (const InfoQuestion& q : questions) answers.push_back(Ask(world, q));

    // Taken after the single-threaded calls, so whatever those left loaded or open belongs to the
    // baseline and does not look like a leak.
    const int fds = CountFds();
    const int threads = QuietThreadCount();
    // Ten times the run plus 300 s: the default of 3 s allows 330 s for threads, child and log
    // check together.
    Watchdog::Arm(std::chrono::seconds(seconds * 10 + 300), "the stress run");

    // The second process writes failures into the same error log meanwhile.
    pid_t child = 0;
    {
        const std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=StressChild.*";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("KVO_STRESS_CHILD_SECONDS=" + std::to_string(seconds));
        // Pointers are taken only once env is complete, because a later push_back could move the
        // strings. The null entry ends the list for posix_spawn.
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
        // The child is this same executable, so its folder, and with it the error log, is the
        // same. posix_spawn returns the error number itself, hence the comparison with 0.
        ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }

    const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    // Holds all 36 threads until the last has arrived, so they begin together. The count must
    // match the threads started below, or they would wait for good.
    std::latch start(kTranscoderThreads + kInfoThreads);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kTranscoderThreads; ++i) workers.push_back(std::make_unique<Worker>(world, i, seed + static_cast<uint64_t>(i)));
    // One slot per info thread, and the outer vector is not resized while they run, so no lock is
    // needed.
    std::vector<std::vector<std::string>> infoMismatches(kInfoThreads);
    std::atomic<uint64_t> infoCalls{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < kTranscoderThreads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            workers[i]->Run(until);
        });
    for (int i = 0; i < kInfoThreads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            // With i + 1 the product is not 0 for the first thread, which would otherwise use the
            // plain seed that worker 0 has.
            std::mt19937_64 rng(seed ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1)));
            while (Clock::now() < until && infoMismatches[i].size() < 5) {
                const size_t n = std::uniform_int_distribution<size_t>(0, questions.size() - 1)(rng);
                const std::string got = Ask(world, questions[n]);
                ++infoCalls;
                if (got != answers[n]) infoMismatches[i].push_back("question " + std::to_string(n) + ": " + got + " instead of " + answers[n]);
            }
        });
    for (std::thread& t : pool) t.join();

    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that skipped its test would also exit with 0; the check for its lines in the log
    // covers that case.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process failed: " << status;

    uint64_t calls = 0, failures = 0, waits = 0, bytes = 0, pcmBytes = 0;
    for (const auto& w : workers) {
        calls += w->calls;
        bytes += w->bytesChecked;
        pcmBytes += w->pcmBytesChecked;
        failures += w->failures;
        waits += w->waits;
        for (const std::string& v : w->violations) ADD_FAILURE() << v;
    }
    for (const auto& m : infoMismatches)
        for (const std::string& v : m) ADD_FAILURE() << "info: " << v;
    // Workers refer to the World, so they go first. Both are gone before the thread and descriptor
    // counts are compared, or objects still held could count as leaks.
    workers.clear();
    world = World();
    std::printf("[ stress   ] %llu transcoder calls (%llu failing, logged), %llu interrupted Reads, %llu info calls, "
                "%llu bytes read and compared (%llu of them PCM)\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(failures), static_cast<unsigned long long>(waits),
                static_cast<unsigned long long>(infoCalls.load()), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(pcmBytes));
    // Guards against an empty success: a run without any interrupted Read or compared PCM proves
    // little.
    EXPECT_GT(waits, 0u);
    EXPECT_GT(pcmBytes, 0u);

    EXPECT_EQ(SettledThreadCount(threads), threads) << "threads outlived the run: " << ThreadNames();
    EXPECT_EQ(CountFds(), fds) << "descriptors outlived the run";
    Watchdog::Disarm();

    // Whole lines only, from both processes.
    const std::regex line(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\]\[([0-9A-F]+)\]\[[0-9A-F]{8}\] (-{79}|/.*|\[(ERR|DBG)\] <exception> .* \{\.\\Mp3Converter(Info)?,\d+\}))");
    std::map<std::string, uint64_t> perProcess;
    uint64_t lines = 0, bad = 0;
    // Either file may be absent; its stream then simply yields no lines.
    for (const fs::path& file : {ExecutableDirectory() / "kivo.log.bak", log}) {
        std::ifstream in(file, std::ios::binary);
        std::string text;
        while (std::getline(in, text)) {
            ++lines;
            // getline has removed the LF, so a whole line must still end in CR.
            if (text.empty() || text.back() != '\r') {
                // All bad lines are counted, but only the first five are printed.
                if (++bad <= 5) ADD_FAILURE() << "a line without CR LF: " << text;
                continue;
            }
            text.pop_back();
            std::smatch match;
            if (!std::regex_match(text, match, line)) {
                if (++bad <= 5) ADD_FAILURE() << "a torn or foreign line: " << text;
                continue;
            }
            // The first group of the pattern is the process id in hexadecimal, the form HexPid
            // makes.
            ++perProcess[match[1]];
        }
    }
    std::printf("[ stress   ] %llu error-log lines, %zu processes\n", static_cast<unsigned long long>(lines), perProcess.size());
    EXPECT_EQ(bad, 0u);
    // Indexing adds a zero entry for a process without lines, so the expectation fails with its
    // message.
    EXPECT_GT(perProcess[HexPid(getpid())], 0u) << "this process logged";
    EXPECT_GT(perProcess[HexPid(child)], 0u) << "the second process logged";
}

// The second process of the stress test: failures, each logged, for as
// long as the stress runs. Runs only when the stress test starts it.
TEST(StressChild, LogsFailuresBesideTheStress) {
    const char* seconds = std::getenv("KVO_STRESS_CHILD_SECONDS");
    if (!seconds) GTEST_SKIP() << "started by the stress test only";
    HostProcess& host = HostProcess::Get();
    // An assertion and not a skip, since a skipped child would exit with 0 and look like a success
    // to the parent.
    ASSERT_TRUE(host.Ready()) << host.Problem();
    ComPtr<IKvoMediaTranscoderInfo> info;
    ASSERT_EQ(Hex(CreateInfo(info)), Hex(S_OK));
    ComPtr<IKvoMediaTranscoder> t;
    ASSERT_EQ(Hex(info->CreateTranscoder(t.put())), Hex(S_OK));
    // This file is not created, so opening it must fail every time.
    const PathArg missing(host.Dir().u16string() + u"/missing.mp3");
    OwnedArray supported;
    ASSERT_EQ(Hex(info->GetSupportedProfiles(supported.put())), Hex(S_OK));
    const std::vector<ComPtr<ITranscodeProfile>> profiles = ProfilesOf(supported.get());
    ASSERT_EQ(profiles.size(), 5u);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(std::atoi(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            ComPtr<IKvoMediaTranscoder> own;
            ASSERT_EQ(Hex(info->CreateTranscoder(own.put())), Hex(S_OK));
            while (Clock::now() < until) {
                // The refused Open below leaves the object closed, so this Start is refused again
                // in the next round and the loop can repeat without a Close.
                EXPECT_EQ(Hex(own->Start()), Hex(E_FAIL));
                EXPECT_EQ(Hex(own->Open(missing.get(), profiles[0].get())), Hex(E_FAIL));
                OwnedArray properties;
                EXPECT_EQ(Hex(info->GetMediaInfo(missing.get(), profiles[2].get(), properties.put())), Hex(E_INVALIDARG));
            }
        });
    for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace kvo::reliability
