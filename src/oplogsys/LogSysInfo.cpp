/*
 * Supplies the log system with a filter of subjects and level ranges and with a factory for its
 * outputs, and fills both from an XML configuration. Construction starts with an empty filter and
 * the Null factory; Load then reads the file into memory, parses it completely and walks the
 * root's children, which add filter entries or replace the factory. A refused file therefore
 * changes neither part. The getters add a reference that the caller must release, and the filter
 * entries have a lock of their own.
 */
#include "oplogsys/LogSysInfo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <win/comutil.h>

#include "oplogsys/Outputs.h"

namespace opLogSys {

using Common::CLockGuard;
using Common::CCriticalSection;

HRESULT CLogSysInfo::COutputLogState::IsAllowed(LPCWSTR subject, int32_t level) {
    return FindEntry(subject ? subject : u"", level) >= 0 ? S_OK : E_FAIL;
}

HRESULT CLogSysInfo::COutputLogState::HasEntries() {
    CLockGuard<CCriticalSection> guard(m_lock);
    return m_entries.empty() ? E_FAIL : S_OK;
}

ptrdiff_t CLogSysInfo::COutputLogState::FindEntry(std::u16string_view subject, int32_t level) {
    CLockGuard<CCriticalSection> guard(m_lock);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const FilterEntry& entry = m_entries[i];
        // Both bounds are included and the subject must match exactly: an entry with levels 0 to 3
        // admits 3 (INF) and refuses 4 (DBG). With no entries nothing matches, so an empty filter
        // refuses every message.
        if (entry.subject == subject && entry.minLevel <= level && level <= entry.maxLevel) return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

int32_t CLogSysInfo::COutputLogState::AddFilter(LPCWSTR subject, int32_t minLevel, int32_t maxLevel) {
    const std::u16string_view name = subject ? subject : u"";
    CLockGuard<CCriticalSection> guard(m_lock);
    // The lookup uses the new maximum only. With 0 to 2 on record for a subject, adding 1 to 2
    // finds that entry and replaces its range, while adding 0 to 4 finds nothing and appends a
    // second entry. The lock is held from lookup to change so that the index stays valid;
    // FindEntry takes it again, so the same thread must be able to re-enter it.
    const ptrdiff_t match = FindEntry(name, maxLevel);
    if (match >= 0) {
        m_entries[match].minLevel = minLevel;
        m_entries[match].maxLevel = maxLevel;
    } else {
        m_entries.push_back({std::u16string(name), minLevel, maxLevel});
    }
    return 0;
}

std::vector<CLogSysInfo::COutputLogState::FilterEntry> CLogSysInfo::COutputLogState::Entries() {
    CLockGuard<CCriticalSection> guard(m_lock);
    return m_entries;
}

CLogSysInfo::CLogSysInfo() : m_pFilter(new COutputLogState), m_pFactory(new Null::COutputLogSystemFactory) {}

CLogSysInfo::~CLogSysInfo() {
    m_pFactory->Release();
    m_pFilter->Release();
}

IOutputLogSystemFactory* CLogSysInfo::GetFactory() {
    m_pFactory->AddRef();
    return m_pFactory;
}

ILogFilter* CLogSysInfo::GetFilter() {
    m_pFilter->AddRef();
    return m_pFilter;
}

void CLogSysInfo::SetFactory(IOutputLogSystemFactory* factory) {
    if (!factory) return;
    // The new reference is taken before the old one is dropped, so passing the factory already
    // held cannot destroy it in between.
    factory->AddRef();
    m_pFactory->Release();
    m_pFactory = factory;
}

namespace {

// As _wtoi: leading white space and one sign, digits up to the first other
// character, 0 when there are none; out-of-range values saturate.
int32_t ToLevel(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        // Capping after each digit keeps the 64-bit value from overflowing, and the one above
        // INT32_MAX lets a negative number reach INT32_MIN. "9999999999" ends as 2147483647; text
        // without leading digits, such as "DBG", gives 0.
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Attribute values come expanded (character and internal entity references
// replaced) and in UTF-8 whatever the file's encoding.
std::u16string Attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return {};
    std::u16string text = kvo::FromUtf8(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

bool NameIs(const xmlNode* node, const char* name) {
    // The type is checked first because white space and comments between elements are nodes in the
    // list too.
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The file's bytes through the platform's file calls; null, or why they cannot be had.
const char* ReadConfigurationFile(const std::u16string& path, std::vector<char>& bytes) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "it cannot be opened";
    const char* problem = nullptr;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        problem = "its size cannot be read";
    } else if (static_cast<ULONGLONG>(size.QuadPart) > static_cast<ULONGLONG>(INT_MAX)) {
        problem = "it is larger than the XML parser reads (2 GiB)";
    } else {
        try {
            bytes.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            problem = "there is no memory to read it";
        }
        size_t done = 0;
        while (!problem && done < bytes.size()) {
            DWORD got = 0;
            // A read may return fewer bytes than asked for, hence the loop. Zero bytes before the
            // recorded size is reached counts as a failure, because the loop would otherwise never
            // end.
            if (!ReadFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr) || got == 0) {
                problem = "it cannot be read";
            }
            done += got;
        }
    }
    CloseHandle(h);
    return problem;
}

// What the parser may do: nothing is fetched from the network or loaded from
// a file (no external subset, no external entity: a non-validating parser
// need not read them), internal entities keep their references in the tree
// and are expanded only where a value is asked for, within the parser's
// bound on amplification; no report of its own.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ParserContextDeleter {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct DocumentDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

CLogSysInfoFromXML::CLogSysInfoFromXML(LPCWSTR path) : m_path(path ? path : u""), m_pInfo(new CLogSysInfo) {
    // An empty path or an absent file keeps the defaults without any message; only a file that was
    // found can reach Refuse.
    if (!m_path.empty() && GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) Load();
}

CLogSysInfoFromXML::~CLogSysInfoFromXML() { m_pInfo->Release(); }

IOutputLogSystemFactory* CLogSysInfoFromXML::GetFactory() { return m_pInfo->GetFactory(); }
ILogFilter* CLogSysInfoFromXML::GetFilter() { return m_pInfo->GetFilter(); }

// A refused file leaves the defaults, and nothing is reported to the caller;
// the debugger channel says why, so that whoever wrote the file can see it.
HRESULT CLogSysInfoFromXML::Refuse(const std::string& reason) {
    const std::u16string message = u"opLogSys: configuration " + m_path + u" not read: " + kvo::FromUtf8(reason) + u"\n";
    OutputDebugStringW(message.c_str());
    return E_FAIL;
}

HRESULT CLogSysInfoFromXML::Load() {
    std::vector<char> bytes;
    if (const char* problem = ReadConfigurationFile(m_path, bytes)) return Refuse(problem);

    xmlInitParser();
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> ctxt(xmlNewParserCtxt());
    if (!ctxt) return Refuse("there is no memory to parse it");
    // No external subset is ever asked for, whatever the options say.
    ctxt->sax->externalSubset = nullptr;
    std::unique_ptr<xmlDoc, DocumentDeleter> document(
        xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kParseOptions));
    if (!document || !ctxt->wellFormed) {
        // The error record belongs to the parser context, so its text is copied here. The message
        // can end in a line break, which is removed so that it fits inside the sentence.
        const xmlError* error = xmlCtxtGetLastError(ctxt.get());
        std::string why = error && error->message ? error->message : "no document";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        if (error && error->line > 0) why += " at line " + std::to_string(error->line);
        return Refuse("it is not well-formed XML (" + why + ")");
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root) return Refuse("it is not well-formed XML (no root element)");
    // The root's own name is not checked and the results are ignored, so unknown elements are
    // skipped and the rest still count. Document order matters: the last FACTORY wins, while the
    // entries of several FILTERLIST elements go into the same filter.
    for (const xmlNode* child = root->children; child; child = child->next) ReadElement(child);
    return S_OK;
}

HRESULT CLogSysInfoFromXML::ReadElement(const xmlNode* node) {
    if (NameIs(node, "FACTORY")) return ReadFactory(node);
    if (NameIs(node, "FILTERLIST")) return ReadFilterList(node);
    return S_FALSE;
}

HRESULT CLogSysInfoFromXML::ReadFilterList(const xmlNode* node) {
    for (const xmlNode* child = node->children; child; child = child->next) ReadFilter(child);
    return S_OK;
}

HRESULT CLogSysInfoFromXML::ReadFilter(const xmlNode* node) {
    if (!NameIs(node, "FILTER")) return E_FAIL;
    const std::u16string subject = Attribute(node, "subject");
    // A missing level attribute reads as 0, so a FILTER with neither bound asks for level 0 (FTL)
    // alone.
    const int32_t minLevel = ToLevel(Attribute(node, "minLevel"));
    const int32_t maxLevel = ToLevel(Attribute(node, "maxLevel"));
    return m_pInfo->Filter()->AddFilter(subject.c_str(), minLevel, maxLevel);
}

HRESULT CLogSysInfoFromXML::ReadFactory(const xmlNode* node) {
    const std::u16string name = Attribute(node, "name");
    const std::u16string className = Attribute(node, "class");
    const std::u16string autoFlush = Attribute(node, "autoflush");
    const std::u16string location = Attribute(node, "location");
    IOutputLogSystemFactory* factory = nullptr;
    // Names are compared as plain text, case included. Any other pair of name and class installs
    // the Null factory, even over one set by an earlier FACTORY element. Auto-flush is on only for
    // exactly "true".
    if (name == u"IOutputLogSystemFactory" && className == u"opLogSys::File::COutputLogSystemFactory") {
        factory = new File::COutputLogSystemFactory(autoFlush == u"true", location);
    } else if (name == u"IOutputLogSystemFactory" && className == u"opLogSys::Ods::COutputLogSystemFactory") {
        factory = new Ods::COutputLogSystemFactory;
    } else {
        factory = new Null::COutputLogSystemFactory;
    }
    m_pInfo->SetFactory(factory);
    // SetFactory took its own reference, so the one that came with new is given up here.
    factory->Release();
    return S_OK;
}

}  // namespace opLogSys
