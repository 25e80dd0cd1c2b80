/*
 * Records what log writers do and runs helper processes, so that tests can compare calls, text and
 * exit codes exactly. A RecordingSystem wires a recording factory and a configuration into a real
 * log system, whose channel output ends in a CRecordingIO that keeps both the sequence of calls
 * and the joined text. The prefix functions strip the varying times and ids from lines cut by
 * SplitLines. For child processes, a HelperCommand holds the arguments and environment during the
 * launch by StartHelper or StartHelperAs, and WaitExit collects the pid they return.
 */
#include "LogTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <win/comutil.h>

#include "oplogsys/Log.h"

extern char** environ;

namespace oplogsys_test {

// The call is recorded only once m_exclusive is held, so the list shows the order in which threads
// got the lock, not the order in which they asked for it.
int32_t CRecordingIO::Lock() {
    m_exclusive.lock();
    std::lock_guard<std::mutex> guard(m_record);
    m_calls.push_back("Lock");
    return 0;
}

// "Unlock" is recorded while m_exclusive is still held. Released first, another thread could
// record its "Lock" ahead of this "Unlock", and the list would show overlapping blocks.
int32_t CRecordingIO::Unlock() {
    {
        std::lock_guard<std::mutex> guard(m_record);
        m_calls.push_back("Unlock");
    }
    m_exclusive.unlock();
    return 0;
}

// Leaves two records, the text and the line end, and returns the 2 bytes of the line end rather
// than the length of the text.
int32_t CRecordingIO::WriteLine(LPCWSTR text) {
    Write(text);
    return Write(u"\r\n");
}

// Null counts as empty text but still leaves a "Write:" record. The result is the number of UTF-8
// bytes, so one U+00E9 gives 2.
int32_t CRecordingIO::Write(LPCWSTR text) {
    const std::string utf8 = kvo::ToUtf8(text ? text : u"");
    std::lock_guard<std::mutex> guard(m_record);
    m_calls.push_back("Write:" + utf8);
    m_text += utf8;
    return static_cast<int32_t>(utf8.size());
}

void CRecordingIO::Flush() {
    std::lock_guard<std::mutex> guard(m_record);
    m_calls.push_back("Flush");
}

std::vector<std::string> CRecordingIO::Calls() {
    std::lock_guard<std::mutex> guard(m_record);
    return m_calls;
}

std::string CRecordingIO::Text() {
    std::lock_guard<std::mutex> guard(m_record);
    return m_text;
}

std::vector<std::string> CRecordingIO::Lines() { return SplitLines(Text()); }

CRecordingFactory::~CRecordingFactory() {
    for (CRecordingIO* output : m_outputs) output->Release();
}

opLogSys::ILogIO* CRecordingFactory::CreateIO(LPCWSTR) {
    auto* output = new CRecordingIO;
    // The new object's first reference goes to the caller; this second one belongs to m_outputs
    // and is given back in the destructor, so a test can read an output after the log system has
    // gone.
    output->AddRef();
    m_outputs.push_back(output);
    return output;
}

opLogSys::ILog* CRecordingFactory::CreateLog(DWORD id, opLogSys::ILogIO* output) { return new opLogSys::CLog(id, output); }
opLogSys::ILog* CRecordingFactory::CreateErrorLog(opLogSys::ILogIO* output) { return new opLogSys::CErrorLog(output); }

RecordingSystem::RecordingSystem(std::u16string errorLogPath, DWORD limit, bool trim)
    : factory(new CRecordingFactory), info(new opLogSys::CLogSysInfo) {
    info->SetFactory(factory);
    system = std::make_unique<opLogSys::COutputLogSystem>(u"test.channel", info, errorLogPath.c_str(), limit, trim);
}

// The log system goes first, while the configuration and factory it was built on still hold this
// object's references.
RecordingSystem::~RecordingSystem() {
    system.reset();
    info->Release();
    factory->Release();
}

CRecordingIO& RecordingSystem::Channel() {
    // The channel is requested before the factory is asked for output 0, as an output exists there
    // only after CreateIO has run.
    system->GetChannel(u"test.channel");
    if (!factory->Output(0)) throw std::logic_error("no channel output");
    return *factory->Output(0);
}

CStderrCapture::CStderrCapture() {
    // Text still buffered belongs to the real standard error, so it is pushed out before the
    // descriptor is redirected.
    std::fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    m_file = std::tmpfile();
    if (m_file) dup2(fileno(m_file), STDERR_FILENO);
}

CStderrCapture::~CStderrCapture() {
    Stop();
    if (m_file) std::fclose(m_file);
}

// May be called more than once: m_saved becomes -1 after the first restore, so the later call from
// the destructor leaves the descriptor alone. Without a temporary file the result is empty.
std::string CStderrCapture::Stop() {
    if (m_saved >= 0) {
        // Flushed before the descriptor is switched back, otherwise buffered text would miss the
        // capture and appear on the real standard error.
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    std::string text;
    if (!m_file) return text;
    // The redirected descriptor shares its file position with m_file, so after the captured writes
    // the position is at their end and reading must start over.
    std::rewind(m_file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, n);
    return text;
}

namespace {

// Matches the pattern at the front of the text: '9' a digit, 'X' an upper-case
// hexadecimal digit, '+' one or more of the character before it, anything
// else itself. Hand-made, as the stress tests check hundreds of thousands of lines.
bool MatchesFront(std::string_view text, std::string_view pattern) {
    size_t t = 0;
    auto fits = [](char p, char c) {
        if (p == '9') return c >= '0' && c <= '9';
        if (p == 'X') return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        return p == c;
    };
    for (size_t p = 0; p < pattern.size(); ++p) {
        // Text that ends before the pattern does not match; text left over after the pattern is
        // accepted.
        if (t >= text.size() || !fits(pattern[p], text[t])) return false;
        ++t;
        // Takes as many characters as fit and never gives one back, so the pattern character after
        // '+' must be one that the repeated class does not accept. In "[X+]" against "[9C4]", X
        // takes 9, the loop takes C and 4, and ']' follows.
        if (p + 1 < pattern.size() && pattern[p + 1] == '+') {
            while (t < text.size() && fits(pattern[p], text[t])) ++t;
            ++p;
        }
    }
    return true;
}

}  // namespace

std::string WithoutChannelPrefix(const std::string& line) {
    constexpr std::string_view kPrefix = "[XXXXXXXX][9999/99/99(99:99:99.999)]";
    // The pattern has no '+', so each of its characters stands for one of the line and its size is
    // also the length to cut: "[00000F34][2011/05/03(14:22:05.123)]hello" gives "hello".
    return MatchesFront(line, kPrefix) ? line.substr(kPrefix.size()) : line;
}

bool HasErrorPrefix(const std::string& line) { return MatchesFront(line, "[9999/99/99 99:99:99.999][X+][XXXXXXXX] "); }

std::string WithoutErrorPrefix(const std::string& line) {
    if (!HasErrorPrefix(line)) return "<no prefix>";
    // Inside the prefix a ']' is followed by '[', so the first "] " is the prefix's end, even if
    // the text itself contains another.
    return line.substr(line.find("] ") + 2);
}

// Binary mode leaves CR LF as written, which SplitLines depends on. A file that cannot be opened
// reads as empty text.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without the pointer an unterminated last piece is dropped: "a\r\nb" gives only "a", but with the
// pointer it gives "a" and "b" and sets the flag. Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text, bool* unterminated) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    if (unterminated) *unterminated = at < text.size();
    if (at < text.size() && unterminated) lines.push_back(text.substr(at));
    return lines;
}

std::u16string U16(const std::string& utf8) { return kvo::FromUtf8(utf8); }
std::string U8(const std::u16string& utf16) { return kvo::ToUtf8(utf16); }

std::filesystem::path HelperPath() { return std::filesystem::path(KVO_BIN_DIR) / "oplogsys_helper"; }

namespace {

// The command line and environment of a helper child, as exec takes them:
// this process's environment with the settings applied and the platform
// library found in the build's folder.
struct HelperCommand {
    HelperCommand(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& environment)
        : file(program.string()) {
        argStrings.push_back(file);
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        // Tells which inherited variables to leave out. The '=' is part of the comparison, so a
        // setting for TMPDIR does not also remove a variable whose name merely starts with TMPDIR.
        auto overridden = [&](std::string_view entry) {
            if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0) return true;
            for (const auto& [name, value] : environment)
                if (entry.rfind(name + "=", 0) == 0) return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (!overridden(*e)) envStrings.emplace_back(*e);
        envStrings.push_back(std::string("LD_LIBRARY_PATH=") + KVO_BIN_DIR);
        // A setting without a value was left out of the inherited entries above and is not added
        // here, which removes the variable from the child.
        for (const auto& [name, value] : environment)
            if (value) envStrings.push_back(name + "=" + *value);
        // Pointers are taken only after both string lists are complete, as a list that grows may
        // move its strings. Each array ends with the null that exec expects.
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    // argv and envp point into this object's own strings, so a copy would hold pointers into the
    // original.
    HelperCommand(const HelperCommand&) = delete;
    HelperCommand& operator=(const HelperCommand&) = delete;

    std::string file;
    std::vector<std::string> argStrings, envStrings;
    std::vector<char*> argv, envp;
};

}  // namespace

pid_t StartHelper(const std::vector<std::string>& args, int stdinFd, int stdoutFd, const std::filesystem::path& program) {
    HelperCommand command(program.empty() ? HelperPath() : program, args, {});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so a pipe opened with O_CLOEXEC reaches the
    // child only as its standard stream.
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.file.c_str(), &actions, nullptr, command.argv.data(), command.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure through its result rather than errno, and pid is then not
    // usable.
    if (rc != 0) throw std::runtime_error("cannot start " + command.file);
    return pid;
}

pid_t StartHelperAs(const std::vector<std::string>& args, int stdinFd, const ChildSetting& setting, int stdoutFd) {
    // The strings and pointer arrays are built before the fork, because allocating memory in the
    // child could wait forever on a lock held by a thread that no longer exists there.
    HelperCommand command(HelperPath(), args, setting.environment);
    const std::string directory = setting.workingDirectory.string();
    // Between fork and exec only calls that are safe in the child of a threaded process.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        // A failed step ends the child with its own code: 120 for a stream, 121 for the directory,
        // 122 for the user and 127 for exec. _exit skips the exit handlers and stdio buffers
        // copied from the parent.
        if (stdinFd >= 0 && dup2(stdinFd, STDIN_FILENO) < 0) _exit(120);
        if (stdoutFd >= 0 && dup2(stdoutFd, STDOUT_FILENO) < 0) _exit(120);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(121);
        if (setting.user) {
            const uid_t user = *setting.user;
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups.
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(user)) != 0 || setuid(user) != 0) _exit(122);
        }
        execve(command.file.c_str(), command.argv.data(), command.envp.data());
        _exit(127);
    }
    return pid;
}

// A wait interrupted by a signal is repeated. A child killed by a signal gives -1, as does a pid
// that cannot be waited for.
int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunHelper(const std::vector<std::string>& args, const std::filesystem::path& program, std::string* output) {
    int fds[2] = {-1, -1};
    if (output && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = StartHelper(args, -1, output ? fds[1] : -1, program);
    // The parent's write end must be closed, or read would never report the end. Reading finishes
    // before the wait, since a child that fills the pipe would block while the parent waited for
    // it. Output is appended to what the string already holds.
    if (output) {
        close(fds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) output->append(buffer, static_cast<size_t>(n));
        close(fds[0]);
    }
    return WaitExit(pid);
}

}  // namespace oplogsys_test
