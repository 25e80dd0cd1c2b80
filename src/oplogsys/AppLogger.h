// The application logger: the one face of the logging library the rest of
// the module sees. It finds its configuration beside the host program at the
// first message, creates the log system from it and writes each message its
// filter admits into the error log beside the host program.
#pragma once

#include <string>

#include "oplogsys/Exception.h"
#include "oplogsys/LogSys.h"
#include "oplogsys/MessageStream.h"
#include "oplogsys/OutputLogSystem.h"

class CAppLogger {
public:
    static constexpr char16_t kOwnConfigurationSuffix[] = u".applog.xml";
    static constexpr char16_t kSharedConfigurationName[] = u"l4k.applog.xml";
    static constexpr char16_t kErrorLogName[] = u"kivo.log";
    static constexpr char16_t kChannelName[] = u"kivo.debug";
    static constexpr DWORD kErrorLogSizeLimit = 0xA00000;
    static constexpr bool kErrorLogTrim = false;

    // Copies the names and nothing more: no file is read before the first message.
    // hostDirectory, when given, stands for the executable's directory (with
    // its trailing '/'), for hosts whose files lie elsewhere.
    CAppLogger(std::u16string subject, std::u16string applicationName, std::u16string hostDirectory = {});
    ~CAppLogger();
    CAppLogger(const CAppLogger&) = delete;
    CAppLogger& operator=(const CAppLogger&) = delete;

    // Created at the first call, exactly once however many threads ask; owned by the logger.
    opLogSys::COutputLogSystem* GetLogSystem();

    // Completes the message with " {file,line}" (the line in decimal whatever
    // base the stream was left in) and writes it to the error log when the
    // filter admits the logger's subject at the level. Reports nothing and
    // never throws: a message that cannot be composed or written is dropped.
    static void Log(CAppLogger** ppLogger, opLogSys::CMessageStream& message, int32_t level, const char* file,
                    int32_t line) noexcept;

    const std::u16string& Subject() const { return m_subject; }
    const std::u16string& ApplicationName() const { return m_applicationName; }

private:
    std::u16string m_subject;
    std::u16string m_applicationName;
    opLogSys::COutputLogSystem* m_pLogSystem = nullptr;
    opLogSys::Common::CCriticalSection m_lock;
    std::u16string m_hostDirectory;
};

// The module's one logger; the module creates it at load and destroys it at unload.
extern CAppLogger* g_pAppLogger;
