#include "oplogsys/LogSysInfo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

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
        if (entry.subject == subject && entry.minLevel <= level && level <= entry.maxLevel) return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

int32_t CLogSysInfo::COutputLogState::AddFilter(LPCWSTR subject, int32_t minLevel, int32_t maxLevel) {
    const std::u16string_view name = subject ? subject : u"";
    CLockGuard<CCriticalSection> guard(m_lock);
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
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::u16string Attribute(const pugi::xml_node& node, const char* name) {
    return kvo::FromUtf8(node.attribute(name).value());
}

bool NameIs(const pugi::xml_node& node, const char* name) {
    return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

bool DeeperThan(const pugi::xml_node& root, int limit) {
    int depth = 0;
    pugi::xml_node node = root.first_child();
    if (!node) return false;
    depth = 1;
    while (node) {
        if (depth > limit) return true;
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == root) return false;
        }
        if (node) node = node.next_sibling();
    }
    return false;
}

// The file's bytes through the platform's file calls; null, or why they cannot be had.
const char* ReadConfigurationFile(const std::u16string& path, std::vector<char>& bytes) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "it cannot be opened";
    const char* problem = nullptr;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        problem = "its size cannot be read";
    } else if (static_cast<ULONGLONG>(size.QuadPart) > CLogSysInfoFromXML::kMaxFileBytes) {
        problem = "it is larger than a configuration can be (1048576 bytes)";
    } else {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        while (!problem && done < bytes.size()) {
            DWORD got = 0;
            if (!ReadFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr) || got == 0) {
                problem = "it cannot be read";
            }
            done += got;
        }
    }
    CloseHandle(h);
    return problem;
}

}  // namespace

CLogSysInfoFromXML::CLogSysInfoFromXML(LPCWSTR path) : m_path(path ? path : u""), m_pInfo(new CLogSysInfo) {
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
    pugi::xml_document document;
    // parse_doctype keeps the document type as a node so that its entity
    // declarations can be seen and refused; nothing is ever expanded or fetched.
    const pugi::xml_parse_result parsed =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_auto);
    if (!parsed) {
        return Refuse(std::string("it is not well-formed XML (") + parsed.description() + " at byte " + std::to_string(parsed.offset) +
                      ")");
    }
    // The reader accepts several top-level elements; a well-formed document has one.
    int roots = 0;
    for (const pugi::xml_node& child : document.children()) {
        if (child.type() == pugi::node_doctype && std::strstr(child.value(), "ENTITY")) return Refuse("it declares entities");
        if (child.type() == pugi::node_element) ++roots;
    }
    if (roots != 1) return Refuse("it is not well-formed XML (" + std::to_string(roots) + " root elements)");
    if (DeeperThan(document, kMaxDepth)) return Refuse("its elements nest deeper than " + std::to_string(kMaxDepth) + " levels");
    const pugi::xml_node root = document.document_element();
    for (const pugi::xml_node& child : root.children()) ReadElement(child);
    return S_OK;
}

HRESULT CLogSysInfoFromXML::ReadElement(const pugi::xml_node& node) {
    if (NameIs(node, "FACTORY")) return ReadFactory(node);
    if (NameIs(node, "FILTERLIST")) return ReadFilterList(node);
    return S_FALSE;
}

HRESULT CLogSysInfoFromXML::ReadFilterList(const pugi::xml_node& node) {
    for (const pugi::xml_node& child : node.children()) ReadFilter(child);
    return S_OK;
}

HRESULT CLogSysInfoFromXML::ReadFilter(const pugi::xml_node& node) {
    if (!NameIs(node, "FILTER")) return E_FAIL;
    const std::u16string subject = Attribute(node, "subject");
    const int32_t minLevel = ToLevel(Attribute(node, "minLevel"));
    const int32_t maxLevel = ToLevel(Attribute(node, "maxLevel"));
    return m_pInfo->Filter()->AddFilter(subject.c_str(), minLevel, maxLevel);
}

HRESULT CLogSysInfoFromXML::ReadFactory(const pugi::xml_node& node) {
    const std::u16string name = Attribute(node, "name");
    const std::u16string className = Attribute(node, "class");
    const std::u16string autoFlush = Attribute(node, "autoflush");
    const std::u16string location = Attribute(node, "location");
    IOutputLogSystemFactory* factory = nullptr;
    if (name == u"IOutputLogSystemFactory" && className == u"opLogSys::File::COutputLogSystemFactory") {
        factory = new File::COutputLogSystemFactory(autoFlush == u"true", location);
    } else if (name == u"IOutputLogSystemFactory" && className == u"opLogSys::Ods::COutputLogSystemFactory") {
        factory = new Ods::COutputLogSystemFactory;
    } else {
        factory = new Null::COutputLogSystemFactory;
    }
    m_pInfo->SetFactory(factory);
    factory->Release();
    return S_OK;
}

}  // namespace opLogSys
