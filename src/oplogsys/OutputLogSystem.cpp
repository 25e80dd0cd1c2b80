#include "oplogsys/OutputLogSystem.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "oplogsys/ErrorLogIO.h"
#include "oplogsys/Log.h"
#include "oplogsys/SystemHelpers.h"
#include "oplogsys/WideFormat.h"

namespace opLogSys {

using Common::CLockGuard;
using Common::CCriticalSection;
using Common::CRef;

namespace {

// The process-header markers of this module: the one record of which error
// logs this process has headed. The library is linked into each module on its
// own, so every module has its own table; the named objects they hold are
// visible to all modules of the process. One marker per error log, so that a
// module writing two error logs heads each of them.
class CHeaderMarkers {
public:
    ~CHeaderMarkers() {
        for (const auto& marker : m_markers) CloseHandle(marker.second);
    }
    // Marks the error log as headed; true when the header is due, that is when
    // no module of the process had marked it. Without a marker the header stays
    // due, and is written again before the next line, until one can be made.
    bool Mark(const std::u16string& name) {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& marker : m_markers)
            if (marker.first == name) return false;
        SetLastError(ERROR_SUCCESS);
        const HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!handle) return true;
        const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        m_markers.emplace_back(name, handle);
        return !existed;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::u16string, HANDLE>> m_markers;
};

CHeaderMarkers g_headerMarkers;

constexpr size_t kHeaderRuleLength = 79;
constexpr DWORD kMaxDumpLineSize = 64;

// Ends a block on every way out of a function that began one.
// The variable arguments of a caller formatted; va_end must follow in the
// caller whatever happens, so a failure waits here until Take.
class CFormatted {
public:
    CFormatted(LPCWSTR format, va_list args) noexcept {
        try {
            m_text = Common::FormatWideV(format, args, kMaxFormattedChars);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
    std::u16string Take() {
        if (m_failure) std::rethrow_exception(m_failure);
        return std::move(m_text);
    }

private:
    std::u16string m_text;
    std::exception_ptr m_failure;
};

class CBlockGuard {
public:
    explicit CBlockGuard(COutputLogSystem& system) : m_system(system) { m_system.BeginBlock(); }
    ~CBlockGuard() { m_system.EndBlock(); }
    CBlockGuard(const CBlockGuard&) = delete;
    CBlockGuard& operator=(const CBlockGuard&) = delete;

private:
    COutputLogSystem& m_system;
};

}  // namespace

COutputChannel::~COutputChannel() {
    for (auto& writer : m_writers) writer.second->Release();
    m_writers.clear();
    if (m_pOutput) m_pOutput->Release();
}

COutputLogSystem::COutputLogSystem(LPCWSTR channelName, ILogSysInfo* info, LPCWSTR errorLogPath, DWORD errorLogSizeLimit,
                                   bool errorLogTrim)
    : m_channelName(channelName ? channelName : u""),
      m_errorLogPath(errorLogPath ? errorLogPath : u""),
      m_errorLogSizeLimit(errorLogSizeLimit),
      m_errorLogTrim(errorLogTrim),
      m_pFactory(info ? info->GetFactory() : nullptr),
      m_pFilter(info ? info->GetFilter() : nullptr) {}

COutputLogSystem::~COutputLogSystem() {
    if (m_hErrorLogMutexKeeper) CloseHandle(m_hErrorLogMutexKeeper);
    if (m_pFilter) m_pFilter->Release();
    if (m_pFactory) m_pFactory->Release();
    m_channels.clear();
}

COutputChannel& COutputLogSystem::GetChannel(const std::u16string& channelName) {
    CLockGuard<CCriticalSection> guard(m_lock);
    auto found = m_channels.find(channelName);
    if (found == m_channels.end()) {
        CRef<ILogIO> output(m_pFactory ? m_pFactory->CreateIO(channelName.c_str()) : nullptr);
        auto channel = std::make_unique<COutputChannel>(channelName, output.Get());
        output.Detach();
        found = m_channels.emplace(channelName, std::move(channel)).first;
    }
    return *found->second;
}

ILog* COutputLogSystem::GetLog(const std::u16string& channelName) {
    CLockGuard<CCriticalSection> guard(m_lock);
    const DWORD threadId = GetCurrentThreadId();
    COutputChannel& channel = GetChannel(channelName);
    auto& writers = channel.Writers();
    const auto found = writers.find(threadId);
    if (found != writers.end()) return found->second;
    if (!m_pFactory) return nullptr;
    CRef<ILog> writer(m_pFactory->CreateLog(threadId, channel.Output()));
    if (!writer) return nullptr;
    const auto inserted = writers.emplace(writer->GetId(), writer.Get());
    if (inserted.second) writer->AddRef();
    return inserted.first->second;
}

int32_t COutputLogSystem::Write(LPCWSTR text) {
    if (ILog* writer = GetLog(m_channelName)) writer->Write(text);
    return 0;
}

int32_t COutputLogSystem::WriteSubject(LPCWSTR subject, int32_t level, LPCWSTR text) {
    if (Allowed(subject, level)) Write(text);
    return 0;
}

int32_t COutputLogSystem::Print(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CFormatted text(format, args);
    va_end(args);
    return Write(text.Take().c_str());
}

int32_t COutputLogSystem::PrintSubject(LPCWSTR subject, int32_t level, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CFormatted text(format, args);
    va_end(args);
    return WriteSubject(subject, level, text.Take().c_str());
}

HRESULT COutputLogSystem::Dump(LPCWSTR title, const void* data, DWORD size, DWORD lineSize) {
    const char16_t* caption = title ? title : u"";
    const auto framed = [&](const char16_t* message) {
        CBlockGuard block(*this);
        Write(u"\u2530");
        Print(u"\u2503[%s]", caption);
        Write(message);
        Write(u"\u2538");
    };
    if (Common::IsBadReadPtr(data, size)) {
        framed(u"\u2503Bad read Pointer.");
        return E_POINTER;
    }
    if (lineSize == 0 || lineSize > kMaxDumpLineSize) {
        framed(u"\u2503Invalided Parameter : nLineSize == 0 || nLineSize > 64");
        return E_INVALIDARG;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    CBlockGuard block(*this);
    Write(u"\u2530");
    Print(u"\u2503[%s]", caption);
    std::u16string header;
    std::u16string rule;
    for (DWORD i = 0; i < lineSize; ++i) {
        if (i % 8 == 0) {
            header += u' ';
            rule += u' ';
        }
        header += static_cast<char16_t>(kHex[i >> 4]);
        header += static_cast<char16_t>(kHex[i & 15]);
        header += u' ';
        rule += u"---";
    }
    Write(u"\u2503");
    Print(u"\u2503%s", header.c_str());
    Print(u"\u2503%s", rule.c_str());
    const auto* bytes = static_cast<const uint8_t*>(data);
    DWORD at = 0;
    while (at < size) {
        std::u16string hex;
        std::string characters;
        for (DWORD i = 0; i < lineSize; ++i) {
            if (i % 8 == 0) hex += u' ';
            if (at < size) {
                const uint8_t b = bytes[at++];
                hex += static_cast<char16_t>(kHex[b >> 4]);
                hex += static_cast<char16_t>(kHex[b & 15]);
                hex += u' ';
                const bool blank = b == 0 || b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13;
                characters += blank ? ' ' : static_cast<char>(b);
            } else {
                hex += u"   ";
                characters += ' ';
            }
        }
        const std::u16string shown = Common::FromAnsi(characters.data(), characters.size(), Common::kAnsiBufferBytes);
        Print(u"\u2503%s    %s", hex.c_str(), shown.c_str());
    }
    Write(u"\u2538");
    return S_OK;
}

int32_t COutputLogSystem::DumpSubject(LPCWSTR subject, int32_t level, LPCWSTR title, const void* data, DWORD size,
                                      DWORD lineSize) {
    if (Allowed(subject, level)) Dump(title, data, size, lineSize);
    return 0;
}

int32_t COutputLogSystem::ErrorPrintCode(int32_t code, LPCWSTR tag, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CFormatted text(format, args);
    va_end(args);
    return WriteErrorCode(code, tag, text.Take().c_str());
}

int32_t COutputLogSystem::ErrorPrint(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    CFormatted text(format, args);
    va_end(args);
    return WriteError(text.Take().c_str());
}

int32_t COutputLogSystem::ErrorPrintCodeV(int32_t code, LPCWSTR tag, LPCWSTR format, va_list args) {
    const std::u16string text = Common::FormatWideV(format, args, kMaxFormattedChars);
    return WriteErrorCode(code, tag, text.c_str());
}

int32_t COutputLogSystem::WriteErrorCode(int32_t code, LPCWSTR tag, LPCWSTR text) {
    return ErrorPrint(u"%05d:[%s] %s", code, tag ? tag : u"", text ? text : u"");
}

// A digest of the path, not the path itself: the name stays within the
// platform's limit on names however long the path is.
std::u16string COutputLogSystem::HeaderMarkerName(DWORD processId, const std::u16string& errorLogPath) {
    // Two independent 64-bit FNV-1a hashes: distinct paths of one process never meet.
    uint64_t first = 0xcbf29ce484222325ull, second = 0x6c62272e07bb0142ull;
    for (const char16_t c : errorLogPath) {
        for (const unsigned byte : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
            first = (first ^ byte) * 0x100000001b3ull;
            second = (second ^ byte) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "OPLOGSYS_ERRORLOG_%08X_%016llX%016llX", processId, static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return Common::WidenAscii(name);
}

void COutputLogSystem::WriteProcessHeader(ILog& writer) {
    if (!g_headerMarkers.Mark(HeaderMarkerName(GetCurrentProcessId(), m_errorLogPath))) return;
    SYSTEMTIME started{};
    FILETIME creation{}, exit{}, kernel{}, user{}, local{};
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user) || !FileTimeToLocalFileTime(&creation, &local) ||
        !FileTimeToSystemTime(&local, &started)) {
        started = LocalNow();
    }
    const std::u16string rule(kHeaderRuleLength, u'-');
    const std::u16string program = Common::ExecutablePath();
    writer.WriteAt(started, rule.c_str());
    writer.WriteAt(started, program.c_str());
    writer.WriteAt(started, rule.c_str());
}

// The header and the line go in under one hold of the output, so the file is
// opened and closed once for both and no other writer's line comes between
// the header and the process's first line.
int32_t COutputLogSystem::WriteError(LPCWSTR text) {
    CLockGuard<CCriticalSection> guard(m_lock);
    if (m_errorLogPath.empty() || !m_pFactory) return 0;
    CRef<COutputErrorLogIO> output(new COutputErrorLogIO(m_errorLogPath, m_errorLogSizeLimit, m_errorLogTrim));
    if (!m_hErrorLogMutexKeeper) m_hErrorLogMutexKeeper = CreateMutexW(nullptr, FALSE, output->MutexName().c_str());
    CRef<ILog> writer(m_pFactory->CreateErrorLog(output.Get()));
    if (!writer) return 0;
    CLockGuard<ILogIO> hold(*output.Get());
    // A file that cannot be opened loses this line only; the header waits for a line that arrives.
    if (!output->IsOpen()) return 0;
    WriteProcessHeader(*writer.Get());
    writer->Write(text);
    return 0;
}

int32_t COutputLogSystem::BeginBlock() {
    ILog* writer = GetLog(m_channelName);
    return writer ? writer->BeginBlock() : 0;
}

int32_t COutputLogSystem::EndBlock() {
    ILog* writer = GetLog(m_channelName);
    return writer ? writer->EndBlock() : 0;
}

}  // namespace opLogSys
