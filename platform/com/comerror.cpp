// _com_error and the functions that raise it.
#include <cstdio>
#include <win/comutil.h>
#include <win/kernel.h>

namespace {
// The neutral language with its default sublanguage: the table's own language.
constexpr DWORD kLangNeutralDefault = 0x0400;
}  // namespace

// With fAddRef false the object takes over the caller's reference; with true it adds its own. The
// destructor releases one either way.
_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) noexcept : m_hresult(hr), m_perrinfo(perrinfo) {
    if (m_perrinfo && fAddRef) m_perrinfo->AddRef();
}

_com_error::_com_error(const _com_error& that) noexcept : m_hresult(that.m_hresult), m_perrinfo(that.m_perrinfo) {
    if (m_perrinfo) m_perrinfo->AddRef();
}

_com_error& _com_error::operator=(const _com_error& that) noexcept {
    if (this != &that) {
        // AddRef comes before Release because both sides may hold the same error object, and
        // releasing first could destroy it.
        if (that.m_perrinfo) that.m_perrinfo->AddRef();
        if (m_perrinfo) m_perrinfo->Release();
        m_hresult = that.m_hresult;
        m_perrinfo = that.m_perrinfo;
        m_message.clear();
    }
    return *this;
}

_com_error::~_com_error() {
    if (m_perrinfo) m_perrinfo->Release();
}

// The caller receives its own reference and must release it; the result is null when no error
// object is attached.
IErrorInfo* _com_error::ErrorInfo() const noexcept {
    if (m_perrinfo) m_perrinfo->AddRef();
    return m_perrinfo;
}

// The text is built on the first call and kept in m_message, so the returned pointer lasts only
// until this object is assigned to or destroyed.
const OLECHAR* _com_error::ErrorMessage() const noexcept {
    if (!m_message.empty()) return m_message.c_str();
    try {
        WCHAR* text = nullptr;
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(m_hresult), kLangNeutralDefault,
                                       reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        if (n != 0 && text) {
            std::u16string s(text, n);
            LocalFree(text);
            // System messages usually end in a line break; one trailing "\n" or "\r\n" is dropped.
            if (!s.empty() && s.back() == u'\n') {
                s.pop_back();
                if (!s.empty() && s.back() == u'\r') s.pop_back();
            }
            m_message = std::move(s);
        } else {
            if (text) LocalFree(text);
            const uint32_t code = static_cast<uint32_t>(m_hresult);
            char buf[64];
            // For example, 0x80040201 gives "IDispatch error #1", while 0x80040200 falls outside
            // the range and is printed as unknown.
            if (code >= 0x80040201u && code <= 0x8004FFFFu)
                std::snprintf(buf, sizeof buf, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
            else
                std::snprintf(buf, sizeof buf, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
            m_message = kvo::FromUtf8(buf);
        }
    } catch (...) {
        // Nothing may escape a noexcept function, so running out of memory yields an empty string,
        // and the next call tries again.
        m_message.clear();
    }
    return m_message.c_str();
}

kvo::Bstr _com_error::Source() const {
    kvo::Bstr s;
    if (m_perrinfo) m_perrinfo->GetSource(s.put());
    return s;
}

kvo::Bstr _com_error::Description() const {
    kvo::Bstr s;
    if (m_perrinfo) m_perrinfo->GetDescription(s.put());
    return s;
}

void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
    IErrorInfo* info = nullptr;
    if (punk) {
        kvo::ComPtr<ISupportErrorInfo> support;
        // The thread's error object is fetched only if punk vouches for riid. GetErrorInfo empties
        // the thread's slot, so asking without that check would consume an unrelated error.
        if (SUCCEEDED(punk->QueryInterface(IID_ISupportErrorInfo, support.put_void())) && support &&
            support->InterfaceSupportsErrorInfo(riid) == S_OK) {
            if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
        }
    }
    throw _com_error(hr, info);
}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
