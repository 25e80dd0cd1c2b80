// Fixtures of the logging tests: an output that records what reaches it, a
// factory and configuration around it, file and line helpers, and child
// processes of the helper program.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oplogsys/LogSysInfo.h"
#include "oplogsys/OutputLogSystem.h"

namespace oplogsys_test {

// Records every call in order; Lock is a real recursive lock so that blocks
// exclude other threads as a real output does.
class CRecordingIO : public opLogSys::Common::CReference<opLogSys::ILogIO> {
public:
    int32_t Lock() override;
    int32_t Unlock() override;
    int32_t WriteLine(LPCWSTR text) override;
    int32_t Write(LPCWSTR text) override;
    void Flush() override;

    // "Lock", "Unlock", "Flush", or "Write:" and the text in UTF-8.
    std::vector<std::string> Calls();
    // Everything written, in UTF-8.
    std::string Text();
    // The written text split at CR LF (the last, unterminated piece dropped).
    std::vector<std::string> Lines();

private:
    std::recursive_mutex m_exclusive;
    std::mutex m_record;
    std::vector<std::string> m_calls;
    std::string m_text;
};

// Makes one CRecordingIO per channel and keeps a reference to each.
class CRecordingFactory : public opLogSys::Common::CReference<opLogSys::IOutputLogSystemFactory> {
public:
    ~CRecordingFactory() override;
    opLogSys::ILogIO* CreateIO(LPCWSTR channelName) override;
    opLogSys::ILog* CreateLog(DWORD id, opLogSys::ILogIO* output) override;
    opLogSys::ILog* CreateErrorLog(opLogSys::ILogIO* output) override;

    CRecordingIO* Output(size_t index) { return index < m_outputs.size() ? m_outputs[index] : nullptr; }
    size_t OutputCount() const { return m_outputs.size(); }

private:
    std::vector<CRecordingIO*> m_outputs;
};

// A log system whose channel output records, with the given filter entries.
struct RecordingSystem {
    explicit RecordingSystem(std::u16string errorLogPath = {}, DWORD limit = 0xA00000, bool trim = false);
    ~RecordingSystem();
    CRecordingIO& Channel();

    CRecordingFactory* factory;
    opLogSys::CLogSysInfo* info;
    std::unique_ptr<opLogSys::COutputLogSystem> system;
};

// Captures what reaches standard error while it lives.
class CStderrCapture {
public:
    CStderrCapture();
    ~CStderrCapture();
    // Restores standard error and returns what was captured.
    std::string Stop();

private:
    int m_saved = -1;
    FILE* m_file = nullptr;
};

// The line without its "[id][date(time)]" prefix; the input itself when it has none.
std::string WithoutChannelPrefix(const std::string& line);
// The line without its "[date time][pid][tid] " prefix, or "<no prefix>".
std::string WithoutErrorPrefix(const std::string& line);
bool HasErrorPrefix(const std::string& line);

std::string ReadText(const std::filesystem::path& path);
// Split at CR LF; a last piece without CR LF is returned as is, marked by
// *unterminated when given.
std::vector<std::string> SplitLines(const std::string& text, bool* unterminated = nullptr);

std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& utf16);

// The helper program built beside the tests.
std::filesystem::path HelperPath();
// Runs the helper (a copy of it, when program is given) with the arguments
// and waits; returns its exit status (-1 when it did not exit normally).
int RunHelper(const std::vector<std::string>& args, const std::filesystem::path& program = {}, std::string* output = nullptr);

// Starts the helper (or the copy named by program) with the given standard
// input and output (-1: inherited); a copy finds the platform library through
// LD_LIBRARY_PATH. Returns the pid.
pid_t StartHelper(const std::vector<std::string>& args, int stdinFd = -1, int stdoutFd = -1,
                  const std::filesystem::path& program = {});
int WaitExit(pid_t pid);

// How a child of StartHelperAs differs from this process.
struct ChildSetting {
    // Variables set, or removed where the value is empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::filesystem::path workingDirectory;  // empty: this process's
    std::optional<uid_t> user;               // run as this user and the group of the same number
};
pid_t StartHelperAs(const std::vector<std::string>& args, int stdinFd, const ChildSetting& setting, int stdoutFd = -1);

}  // namespace oplogsys_test
