// The output of the error log: a file shared by processes and modules,
// opened, appended and closed for every line under a mutex named after the
// file's base name and a lock on the file itself, and held under its size
// limit at every close.
#pragma once

#include "oplogsys/LogSys.h"

namespace opLogSys {

class COutputErrorLogIO : public Common::CReference<ILogIO> {
public:
    // trim false renames an oversized file to "<path>.bak"; true drops its oldest lines.
    COutputErrorLogIO(std::u16string path, DWORD sizeLimit, bool trim);
    ~COutputErrorLogIO() override;

    // Takes the mutex and, at the outermost call, opens the file; returns the open depth.
    int32_t Lock() override;
    int32_t Unlock() override;
    // Bytes written, 0 when the file is not open.
    int32_t WriteLine(LPCWSTR text) override;
    int32_t Write(LPCWSTR text) override;
    void Flush() override {}

    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    const std::u16string& MutexName() const { return m_mutex.Name(); }

    // The base name without directory and extension: "kivo" for ".../kivo.log".
    static std::u16string MutexNameFor(const std::u16string& path);

private:
    void Open();
    bool StartOnAFreshLine();
    HANDLE OpenForRewrite() const;
    void Close() noexcept;
    void Trim(HANDLE file, ULONGLONG size);
    int32_t WriteUnlocked(LPCWSTR text);

    std::u16string m_path;
    Common::CMutex m_mutex;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    int32_t m_openDepth = 0;
    // Where the file ends now and after its last whole line: a write that
    // fails part way (a full disk) is cut back to the last whole line.
    ULONGLONG m_position = 0;
    ULONGLONG m_lineEnd = 0;
    bool m_writeFailed = false;
    DWORD m_sizeLimit;
    bool m_trim;
};

}  // namespace opLogSys
