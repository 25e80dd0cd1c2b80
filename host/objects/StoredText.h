// A string property of a host object: a get hands out a copy the caller
// frees, a never-put string reads as a null BSTR, and a put that cannot copy
// keeps the old value.
#pragma once

#include <win/comutil.h>

class CStoredText {
public:
    HRESULT CopyTo(BSTR* out) const noexcept {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!m_text.get()) return S_OK;
        *out = SysAllocStringLen(m_text.get(), m_text.length());
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT Assign(BSTR value) noexcept {
        if (!value) {
            m_text = kvo::Bstr();
            return S_OK;
        }
        BSTR copy = SysAllocStringLen(value, SysStringLen(value));
        if (!copy) return E_OUTOFMEMORY;
        m_text = kvo::Bstr::Attach(copy);
        return S_OK;
    }

private:
    kvo::Bstr m_text;
};
