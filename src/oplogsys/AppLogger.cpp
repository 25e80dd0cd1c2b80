/*
 * Filters messages for the application and writes them to a log system that is built on first use.
 * Log adds the source position, obtains the system from GetLogSystem, and writes only if the
 * filter allows the subject and level. The configuration is looked for in the given directory or,
 * failing that, beside the host program.
 */
#include "oplogsys/AppLogger.h"

#include <win/shell.h>

#include "oplogsys/LogSysInfo.h"
#include "oplogsys/SystemHelpers.h"

// Null until the module creates its logger; Log ignores messages while it is.
CAppLogger* g_pAppLogger = nullptr;

using opLogSys::Common::CCriticalSection;
using opLogSys::Common::CLockGuard;

// Only stores the names; no file is looked up before GetLogSystem runs.
CAppLogger::CAppLogger(std::u16string subject, std::u16string applicationName, std::u16string hostDirectory)
    : m_subject(std::move(subject)), m_applicationName(std::move(applicationName)), m_hostDirectory(std::move(hostDirectory)) {}

// The pointer is still null if nothing was ever logged, and deleting null does nothing.
CAppLogger::~CAppLogger() { delete m_pLogSystem; }

opLogSys::COutputLogSystem* CAppLogger::GetLogSystem() {
    // Held through the whole build, so two threads logging their first message share one system.
    // If the build throws, m_pLogSystem stays null and the next message tries again.
    CLockGuard<CCriticalSection> guard(m_lock);
    if (m_pLogSystem) return m_pLogSystem;
    std::u16string directory = m_hostDirectory;
    if (directory.empty()) {
        // The host program's directory, not this module's; its full length, however long.
        const opLogSys::Common::PathParts parts = opLogSys::Common::SplitPath(opLogSys::Common::ExecutablePath());
        directory = parts.drive + parts.dir;
    } else if (!opLogSys::Common::IsSlash(directory.back())) {
        // File names are simply appended below, so "/opt/app" must become "/opt/app/".
        directory += u'/';
    }
    std::u16string configuration;
    std::u16string errorLog;
    if (!directory.empty()) {
        const std::u16string own = directory + m_applicationName + kOwnConfigurationSuffix;
        const std::u16string shared = directory + kSharedConfigurationName;
        // The application's own file wins over the shared one. With neither, configuration and
        // errorLog are both passed on as empty strings.
        if (PathFileExistsW(own.c_str())) {
            configuration = own;
        } else if (PathFileExistsW(shared.c_str())) {
            configuration = shared;
        }
        if (!configuration.empty()) errorLog = directory + kErrorLogName;
    }
    opLogSys::Common::CRef<opLogSys::CLogSysInfoFromXML> info(new opLogSys::CLogSysInfoFromXML(configuration.c_str()));
    m_pLogSystem = new opLogSys::COutputLogSystem(kChannelName, info.Get(), errorLog.c_str(), kErrorLogSizeLimit, kErrorLogTrim);
    return m_pLogSystem;
}

void CAppLogger::Log(CAppLogger** ppLogger, opLogSys::CMessageStream& message, int32_t level, const char* file,
                     int32_t line) noexcept {
    if (!ppLogger || !*ppLogger) return;
    try {
        CAppLogger& logger = **ppLogger;
        // Changes the caller's stream, giving for example " {.\Mp3Converter,120}" at the end;
        // std::dec keeps the line number decimal if the stream was left in hex.
        message << " {" << (file ? file : "") << "," << std::dec << line << "}";
        const std::u16string& text = message.str();
        opLogSys::COutputLogSystem* system = logger.GetLogSystem();
        // Only S_OK lets the message through; another success code such as S_FALSE blocks it.
        if (system && system->Filter() && system->Filter()->IsAllowed(logger.m_subject.c_str(), level) == S_OK) {
            system->WriteError(text.c_str());
        }
    } catch (...) {
        // A logger must not turn a failure it reports into another one.
    }
}
