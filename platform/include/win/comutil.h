// C++ support over the COM stand-in: the one smart pointer, the one BSTR
// owner, _com_error with its checking wrapper, and CAtlException.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <win/objbase.h>

namespace kvo {

// Owns one reference. put() requires emptiness so an out-parameter never leaks.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    explicit ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(const ComPtr& o) {
        if (this != &o) { ComPtr(o).swap(*this); }
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) { reset(); return *this; }

    static ComPtr Attach(T* p) { ComPtr r; r.p_ = p; return r; }
    void attach(T* p) { reset(); p_ = p; }
    T* detach() { return std::exchange(p_, nullptr); }
    void reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // For an out-parameter; the pointer must be empty.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    template <class Q>
    ComPtr<Q> as() const {
        ComPtr<Q> q;
        if (p_) p_->QueryInterface(uuidof<Q>(), q.put_void());
        return q;
    }
    template <class Q>
    HRESULT as(ComPtr<Q>& q) const {
        q.reset();
        return p_ ? p_->QueryInterface(uuidof<Q>(), q.put_void()) : E_POINTER;
    }

private:
    T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const OLECHAR* s) : b_(s ? SysAllocString(s) : nullptr) {}
    explicit Bstr(std::u16string_view s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    Bstr(const Bstr& o) : b_(o.b_ ? SysAllocStringLen(o.b_, SysStringLen(o.b_)) : nullptr) {}
    Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr& operator=(Bstr o) noexcept { std::swap(b_, o.b_); return *this; }

    static Bstr Attach(BSTR b) { Bstr r; r.b_ = b; return r; }
    BSTR detach() { return std::exchange(b_, nullptr); }
    BSTR* put() { SysFreeString(std::exchange(b_, nullptr)); return &b_; }
    BSTR get() const { return b_; }
    UINT length() const { return SysStringLen(b_); }
    std::u16string_view view() const { return b_ ? std::u16string_view(b_, SysStringLen(b_)) : std::u16string_view(); }
    bool empty() const { return length() == 0; }

private:
    BSTR b_ = nullptr;
};

KVO_CXX_API std::string ToUtf8(std::u16string_view s);
KVO_CXX_API std::u16string FromUtf8(std::string_view s);

}  // namespace kvo

// Carries an HRESULT and, optionally, the callee's error information.
class KVO_CXX_API _com_error {
public:
    explicit _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept;
    _com_error(const _com_error& that) noexcept;
    _com_error& operator=(const _com_error& that) noexcept;
    virtual ~_com_error();

    HRESULT Error() const noexcept { return m_hresult; }
    // With an added reference; null when there is none.
    IErrorInfo* ErrorInfo() const noexcept;
    // The text of the code: the platform message table without its final line
    // break, else "IDispatch error #%d" for 0x80040201..0x8004FFFF, else
    // "Unknown error 0x%0lX". Owned by this object.
    const OLECHAR* ErrorMessage() const noexcept;
    kvo::Bstr Source() const;
    kvo::Bstr Description() const;

private:
    HRESULT m_hresult;
    IErrorInfo* m_perrinfo;
    mutable std::u16string m_message;
};

// Raises _com_error(hr) carrying the callee's error information when the callee
// answers ISupportErrorInfo for iid with S_OK and the thread has an error object.
[[noreturn]] KVO_CXX_API void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);
[[noreturn]] KVO_CXX_API void _com_issue_error(HRESULT hr);

// The checking wrapper around a call on another COM object.
template <class I>
inline HRESULT ComCheck(HRESULT hr, I* callee) {
    if (FAILED(hr)) _com_issue_errorex(hr, callee, uuidof<I>());
    return hr;
}

// Raised by library code with an HRESULT.
class KVO_CXX_API CAtlException {
public:
    CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }
