// The three channel outputs and their factories: null, debugger string, dated files.
#pragma once

#include "oplogsys/LogSys.h"

namespace opLogSys {

namespace Null {

class COutputLogSystemFactory : public Common::CReference<IOutputLogSystemFactory> {
public:
    class CNullIO : public Common::CReference<ILogIO> {
    public:
        int32_t Lock() override { return 0; }
        int32_t Unlock() override { return 0; }
        int32_t WriteLine(LPCWSTR) override { return 0; }
        int32_t Write(LPCWSTR) override { return 0; }
        void Flush() override {}
    };

    ILogIO* CreateIO(LPCWSTR channelName) override;
    ILog* CreateLog(DWORD id, ILogIO* output) override;
    ILog* CreateErrorLog(ILogIO* output) override;
};

}  // namespace Null

namespace Ods {

// The debugger channel here is standard error; each string arrives whole.
class COutputLogSystemFactory : public Common::CReference<IOutputLogSystemFactory> {
public:
    class COutputDebugStringIO : public Common::CReference<ILogIO> {
    public:
        int32_t Lock() override { return 0; }
        int32_t Unlock() override { return 0; }
        int32_t WriteLine(LPCWSTR text) override;
        int32_t Write(LPCWSTR text) override;
        void Flush() override {}
    };

    ILogIO* CreateIO(LPCWSTR channelName) override;
    ILog* CreateLog(DWORD id, ILogIO* output) override;
    ILog* CreateErrorLog(ILogIO* output) override;
};

}  // namespace Ods

namespace File {

// The directory a configured location names, ending with '/': "desktop",
// "current" or empty, a path starting with "." under the executable's
// directory (created when missing), or any other existing directory or file;
// the executable's directory when none of these works out.
std::u16string ResolveDirectory(const std::u16string& location);

// Writes one dated file per channel, "<channel>-YYYY-MM-DD [hh-mm-ss].log",
// created at the first write; a name already taken gets [01] .. [99].
class CFileIO : public Common::CReference<ILogIO> {
public:
    CFileIO(LPCWSTR channelName, bool autoFlush, const std::u16string& location);
    ~CFileIO() override;

    int32_t Lock() override;
    int32_t Unlock() override;
    // Returns the bytes written, or -1 when the file cannot be opened.
    int32_t WriteLine(LPCWSTR text) override;
    int32_t Write(LPCWSTR text) override;
    void Flush() override;

    // The path of the file: the dated name until the first opening chooses a free one.
    std::u16string Path();
    bool AutoFlush() const { return m_autoFlush; }
    const std::u16string& Location() const { return m_location; }

private:
    bool Open();
    int32_t WriteUnlocked(LPCWSTR text);

    std::u16string m_path;
    // The dated name that numbered names are formed from.
    std::u16string m_basePath;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    Common::CCriticalSection m_lock;
    bool m_autoFlush;
    std::u16string m_location;
};

class COutputLogSystemFactory : public Common::CReference<IOutputLogSystemFactory> {
public:
    COutputLogSystemFactory(bool autoFlush, std::u16string location)
        : m_autoFlush(autoFlush), m_location(std::move(location)) {}

    ILogIO* CreateIO(LPCWSTR channelName) override;
    ILog* CreateLog(DWORD id, ILogIO* output) override;
    ILog* CreateErrorLog(ILogIO* output) override;

    bool AutoFlush() const { return m_autoFlush; }
    const std::u16string& Location() const { return m_location; }

private:
    bool m_autoFlush;
    std::u16string m_location;
};

}  // namespace File
}  // namespace opLogSys
