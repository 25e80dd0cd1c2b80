/*
 * Turns each message into one output line: a prefix with the time, the text and a line break,
 * written in three calls under one hold of the output's lock. Write takes the local time and hands
 * over to WriteAt. Channel lines carry an id and indent marks and can be grouped into blocks;
 * error-log lines carry the process and thread ids instead. Both writers keep a reference to their
 * output from constructor to destructor.
 */
#include "oplogsys/Log.h"

#include <algorithm>
#include <cstdio>

#include "oplogsys/SystemHelpers.h"

namespace opLogSys {

const char* const g_logLevelTags[5] = {"[FTL]", "[ERR]", "[WRN]", "[INF]", "[DBG]"};

namespace {

constexpr char16_t kLineBreak[] = u"\r\n";
constexpr char16_t kIndentMark = u'\u2502';
constexpr int32_t kMaxIndentMarks = 63;
// The prefix buffers hold 256 wide characters, 255 of them written.
constexpr size_t kPrefixChars = 255;

}  // namespace

SYSTEMTIME LocalNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now;
}

CLog::CLog(DWORD id, ILogIO* output) : m_pOutput(output), m_id(id) {
    if (m_pOutput) m_pOutput->AddRef();
}

CLog::~CLog() {
    if (m_pOutput) m_pOutput->Release();
}

int32_t CLog::Indent() {
    ++m_indentDepth;
    return 0;
}

int32_t CLog::Unindent() {
    // Stops at zero, so a surplus Unindent does not swallow a later Indent.
    if (m_indentDepth > 0) --m_indentDepth;
    return 0;
}

std::u16string CLog::FormatPrefix(DWORD id, const SYSTEMTIME& t, int32_t indentDepth) {
    char buffer[kPrefixChars + 1];
    const int n = std::snprintf(buffer, sizeof buffer, "[%08X][%04d/%02d/%02d(%02d:%02d:%02d.%03d)]", id, t.wYear, t.wMonth,
                                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    std::u16string prefix = Common::WidenAscii(std::string_view(buffer, n > 0 ? std::min<size_t>(n, kPrefixChars) : 0));
    // The first level shows no mark: depth 0 or 1 gives none, 3 gives two, and 64 or more gives
    // 63.
    const int32_t marks = std::clamp(indentDepth - 1, 0, kMaxIndentMarks);
    prefix.append(std::min<size_t>(marks, kPrefixChars - std::min(prefix.size(), kPrefixChars)), kIndentMark);
    return prefix;
}

int32_t CLog::WriteAt(const SYSTEMTIME& time, LPCWSTR text) {
    if (!m_pOutput) return 0;
    const std::u16string prefix = FormatPrefix(m_id, time, m_indentDepth);
    Common::CLockGuard<ILogIO> line(*m_pOutput);
    m_pOutput->Write(prefix.c_str());
    m_pOutput->Write(text ? text : u"");
    m_pOutput->Write(kLineBreak);
    return 0;
}

int32_t CLog::Write(LPCWSTR text) { return WriteAt(LocalNow(), text); }

int32_t CLog::BeginBlock() {
    ++m_blockDepth;
    if (m_pOutput) m_pOutput->Lock();
    return 0;
}

int32_t CLog::EndBlock() {
    --m_blockDepth;
    if (m_pOutput) {
        // Only the outermost block flushes, and it does so before Unlock, while the output still
        // belongs to this thread.
        if (m_blockDepth <= 0) m_pOutput->Flush();
        m_pOutput->Unlock();
    }
    return 0;
}

DWORD CLog::GetId() { return m_id; }

CErrorLog::CErrorLog(ILogIO* output) : m_pOutput(output) {
    if (m_pOutput) m_pOutput->AddRef();
}

CErrorLog::~CErrorLog() {
    if (m_pOutput) m_pOutput->Release();
}

std::u16string CErrorLog::FormatPrefix(const SYSTEMTIME& t, DWORD processId, DWORD threadId) {
    char buffer[kPrefixChars + 1];
    const int n = std::snprintf(buffer, sizeof buffer, "[%04d/%02d/%02d %02d:%02d:%02d.%03d][%X][%08X] ", t.wYear, t.wMonth,
                                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, processId, threadId);
    return Common::WidenAscii(std::string_view(buffer, n > 0 ? std::min<size_t>(n, kPrefixChars) : 0));
}

int32_t CErrorLog::WriteAt(const SYSTEMTIME& time, LPCWSTR text) {
    if (!m_pOutput) return 0;
    // Holding the lock over all three writes keeps other threads' text out of the line. With
    // COutputErrorLogIO the inner locks only raise the open depth, so the file opens once and its
    // size is checked after the complete line.
    Common::CLockGuard<ILogIO> line(*m_pOutput);
    const std::u16string prefix = FormatPrefix(time, GetCurrentProcessId(), GetCurrentThreadId());
    m_pOutput->Write(prefix.c_str());
    m_pOutput->Write(text ? text : u"");
    m_pOutput->Write(kLineBreak);
    return 0;
}

int32_t CErrorLog::Write(LPCWSTR text) { return WriteAt(LocalNow(), text); }

}  // namespace opLogSys
