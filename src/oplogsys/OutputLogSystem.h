// The log system: named channels with one line writer per thread, the filter,
// the hex dump and the error log.
#pragma once

#include <cstdarg>
#include <map>
#include <memory>
#include <string>

#include "oplogsys/LogSys.h"

namespace opLogSys {

class COutputChannel {
public:
    // Takes over the creation reference of the output.
    COutputChannel(std::u16string name, ILogIO* output) : m_name(std::move(name)), m_pOutput(output) {}
    ~COutputChannel();
    COutputChannel(const COutputChannel&) = delete;
    COutputChannel& operator=(const COutputChannel&) = delete;

    const std::u16string& Name() const { return m_name; }
    ILogIO* Output() const { return m_pOutput; }
    std::map<DWORD, ILog*>& Writers() { return m_writers; }

private:
    std::u16string m_name;
    ILogIO* m_pOutput;
    std::map<DWORD, ILog*> m_writers;
};

// Formatted texts keep at most this many characters; longer ones are cut.
constexpr size_t kMaxFormattedChars = 1023;

class COutputLogSystem final {
public:
    // Takes its own references of the configuration's factory and filter; the
    // configuration itself is not kept. An empty error-log path disables the error log.
    COutputLogSystem(LPCWSTR channelName, ILogSysInfo* info, LPCWSTR errorLogPath, DWORD errorLogSizeLimit, bool errorLogTrim);
    ~COutputLogSystem();
    COutputLogSystem(const COutputLogSystem&) = delete;
    COutputLogSystem& operator=(const COutputLogSystem&) = delete;

    virtual int32_t Print(LPCWSTR format, ...);
    virtual int32_t PrintSubject(LPCWSTR subject, int32_t level, LPCWSTR format, ...);
    virtual int32_t Write(LPCWSTR text);
    virtual int32_t WriteSubject(LPCWSTR subject, int32_t level, LPCWSTR text);
    virtual HRESULT Dump(LPCWSTR title, const void* data, DWORD size, DWORD lineSize);
    virtual int32_t DumpSubject(LPCWSTR subject, int32_t level, LPCWSTR title, const void* data, DWORD size, DWORD lineSize);
    virtual int32_t ErrorPrintCode(int32_t code, LPCWSTR tag, LPCWSTR format, ...);
    virtual int32_t ErrorPrint(LPCWSTR format, ...);
    virtual int32_t ErrorPrintCodeV(int32_t code, LPCWSTR tag, LPCWSTR format, va_list args);
    virtual int32_t WriteErrorCode(int32_t code, LPCWSTR tag, LPCWSTR text);
    // One stamped line in the error log, preceded once per process by the header.
    virtual int32_t WriteError(LPCWSTR text);
    virtual int32_t BeginBlock();
    virtual int32_t EndBlock();

    // Borrowed: the system keeps these for its whole life.
    ILogFilter* Filter() const { return m_pFilter; }
    IOutputLogSystemFactory* Factory() const { return m_pFactory; }
    const std::u16string& ChannelName() const { return m_channelName; }
    const std::u16string& ErrorLogPath() const { return m_errorLogPath; }

    // The calling thread's writer of the channel, created at its first use;
    // borrowed, alive until the system is destroyed. Null when the factory made none.
    ILog* GetLog(const std::u16string& channelName);
    COutputChannel& GetChannel(const std::u16string& channelName);

    // "OPLOGSYS_ERRORLOG_<pid>_<digest of the path>", 32 hexadecimal digits:
    // the name whose existence marks a written process header.
    static std::u16string HeaderMarkerName(DWORD processId, const std::u16string& errorLogPath);

private:
    bool Allowed(LPCWSTR subject, int32_t level) { return m_pFilter && m_pFilter->IsAllowed(subject, level) == S_OK; }
    void WriteProcessHeader(ILog& writer);

    Common::CCriticalSection m_lock;
    std::map<std::u16string, std::unique_ptr<COutputChannel>> m_channels;
    std::u16string m_channelName;
    std::u16string m_errorLogPath;
    DWORD m_errorLogSizeLimit;
    bool m_errorLogTrim;
    IOutputLogSystemFactory* m_pFactory;
    ILogFilter* m_pFilter;
    // An open, never waited-for handle of the error log's named mutex: it keeps
    // the named object in being between lines, so each line's lock opens an
    // existing object instead of creating and destroying one.
    HANDLE m_hErrorLogMutexKeeper = nullptr;
};

}  // namespace opLogSys
