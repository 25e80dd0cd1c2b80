// Levels and the interfaces of the log system, in their slot orders. All text
// is UTF-16; outputs convert it to the ANSI code page. A null text pointer
// reads as the empty text everywhere.
#pragma once

#include "oplogsys/Reference.h"

namespace opLogSys {

// The level serves only the filter; callers put the tag at the head of their text.
enum LogLevel : int32_t {
    FTL = 0,
    ERR = 1,
    WRN = 2,
    INF = 3,
    DBG = 4,
};

extern const char* const g_logLevelTags[5];

struct ILogIO : IReference {
    // Exclusive, nestable use of the output by the calling thread.
    virtual int32_t Lock() = 0;
    virtual int32_t Unlock() = 0;
    virtual int32_t WriteLine(LPCWSTR text) = 0;
    virtual int32_t Write(LPCWSTR text) = 0;
    virtual void Flush() = 0;
};

struct ILog : IReference {
    virtual int32_t Indent() = 0;
    virtual int32_t Unindent() = 0;
    // One line stamped with the given local time.
    virtual int32_t WriteAt(const SYSTEMTIME& time, LPCWSTR text) = 0;
    virtual int32_t Write(LPCWSTR text) = 0;
    // Lines between these are not interrupted by another thread's lines on the same output.
    virtual int32_t BeginBlock() = 0;
    virtual int32_t EndBlock() = 0;
    virtual DWORD GetId() = 0;
};

struct IOutputLogSystemFactory : IReference {
    // Each returns a new object carrying one reference for the caller.
    virtual ILogIO* CreateIO(LPCWSTR channelName) = 0;
    virtual ILog* CreateLog(DWORD id, ILogIO* output) = 0;
    virtual ILog* CreateErrorLog(ILogIO* output) = 0;
};

struct ILogFilter : IReference {
    // S_OK when the pair passes, E_FAIL otherwise.
    virtual HRESULT IsAllowed(LPCWSTR subject, int32_t level) = 0;
    // S_OK when there is an entry, E_FAIL when the filter is empty.
    virtual HRESULT HasEntries() = 0;
};

// Its implementations count through CReference<ILogSysInfo>, whose three
// operations follow these two.
struct ILogSysInfo {
    // Each with an added reference for the caller.
    virtual IOutputLogSystemFactory* GetFactory() = 0;
    virtual ILogFilter* GetFilter() = 0;

protected:
    ~ILogSysInfo() = default;
};

}  // namespace opLogSys
