// Configuration of a log system: the output factory and the subject/level
// filter, with defaults (null output, empty filter) or read from an XML file.
#pragma once

#include <string>
#include <vector>

#include "oplogsys/LogSys.h"

struct _xmlNode;

namespace opLogSys {

class CLogSysInfo : public Common::CReference<ILogSysInfo> {
public:
    class COutputLogState : public Common::CReference<ILogFilter> {
    public:
        struct FilterEntry {
            std::u16string subject;
            int32_t minLevel;
            int32_t maxLevel;
        };

        HRESULT IsAllowed(LPCWSTR subject, int32_t level) override;
        HRESULT HasEntries() override;
        // Overwrites the entry that admits the subject at maxLevel, else appends one.
        int32_t AddFilter(LPCWSTR subject, int32_t minLevel, int32_t maxLevel);

        std::vector<FilterEntry> Entries();

    private:
        // Under the lock; the index of the first match, or -1.
        ptrdiff_t FindEntry(std::u16string_view subject, int32_t level);

        std::vector<FilterEntry> m_entries;
        Common::CCriticalSection m_lock;
    };

    CLogSysInfo();
    ~CLogSysInfo() override;

    IOutputLogSystemFactory* GetFactory() override;
    ILogFilter* GetFilter() override;

    // Borrowed; the configuration keeps its reference.
    COutputLogState* Filter() const { return m_pFilter; }
    // Releases the held factory and keeps the given one with its own reference.
    void SetFactory(IOutputLogSystemFactory* factory);

private:
    COutputLogState* m_pFilter;
    IOutputLogSystemFactory* m_pFactory;
};

// Reads the configuration with libxml2, a conforming parser: a file that is
// not well-formed XML leaves the defaults, and the debugger channel (standard
// error) tells why. The declared encoding is honoured. Internal entities are
// expanded where a value is read, within the parser's bound on amplification;
// nothing external is ever fetched (no external subset or entity, no network).
// Only the root's child elements are read, in document order.
class CLogSysInfoFromXML : public Common::CReference<ILogSysInfo> {
public:
    // Reads the file when the path names an existing entry.
    explicit CLogSysInfoFromXML(LPCWSTR path);
    ~CLogSysInfoFromXML() override;

    IOutputLogSystemFactory* GetFactory() override;
    ILogFilter* GetFilter() override;

    virtual HRESULT ReadFactory(const _xmlNode* node);
    virtual HRESULT ReadFilter(const _xmlNode* node);
    virtual HRESULT ReadFilterList(const _xmlNode* node);
    virtual HRESULT ReadElement(const _xmlNode* node);
    virtual HRESULT Load();

    CLogSysInfo* Info() const { return m_pInfo; }

private:
    HRESULT Refuse(const std::string& reason);

    std::u16string m_path;
    CLogSysInfo* m_pInfo;
};

}  // namespace opLogSys
