// The two line writers: CLog for channels, CErrorLog for the error log.
#pragma once

#include "oplogsys/LogSys.h"

namespace opLogSys {

// Local time now, as the writers stamp it.
SYSTEMTIME LocalNow();

class CLog : public Common::CReference<ILog> {
public:
    // Takes its own reference of the output; a null output writes nothing.
    CLog(DWORD id, ILogIO* output);
    ~CLog() override;

    int32_t Indent() override;
    int32_t Unindent() override;
    int32_t WriteAt(const SYSTEMTIME& time, LPCWSTR text) override;
    int32_t Write(LPCWSTR text) override;
    int32_t BeginBlock() override;
    int32_t EndBlock() override;
    DWORD GetId() override;

    int32_t IndentDepth() const { return m_indentDepth; }
    int32_t BlockDepth() const { return m_blockDepth; }

    // The prefix of one line: "[id][date(time)]" and the indent marks.
    static std::u16string FormatPrefix(DWORD id, const SYSTEMTIME& time, int32_t indentDepth);

private:
    ILogIO* m_pOutput;
    int32_t m_indentDepth = 0;
    int32_t m_blockDepth = 0;
    DWORD m_id;
};

class CErrorLog : public Common::CReference<ILog> {
public:
    explicit CErrorLog(ILogIO* output);
    ~CErrorLog() override;

    int32_t Indent() override { return 1; }
    int32_t Unindent() override { return 1; }
    int32_t WriteAt(const SYSTEMTIME& time, LPCWSTR text) override;
    int32_t Write(LPCWSTR text) override;
    int32_t BeginBlock() override { return 1; }
    int32_t EndBlock() override { return 1; }
    DWORD GetId() override { return 0; }

    // "[date time.ms][pid][tid] ", the prefix of every error-log line.
    static std::u16string FormatPrefix(const SYSTEMTIME& time, DWORD processId, DWORD threadId);

private:
    ILogIO* m_pOutput;
};

}  // namespace opLogSys
