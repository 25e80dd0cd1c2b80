/*
 * Builds a zero-based, one-dimensional SAFEARRAY of VARIANTs one element at a time and owns it
 * until Detach or a move. The count matches the array's length between calls; with the array gone,
 * Append raises E_UNEXPECTED.
 */
#include "info/VariantArray.h"

#include <utility>
#include <win/comutil.h>

CVariantArray::CVariantArray() {
    SAFEARRAYBOUND bound{0, 0};
    m_psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!m_psa) AtlThrow(E_OUTOFMEMORY);
}

CVariantArray::~CVariantArray() {
    if (m_psa) SafeArrayDestroy(m_psa);
}

CVariantArray::CVariantArray(CVariantArray&& other) noexcept
    : m_psa(std::exchange(other.m_psa, nullptr)), m_ulCount(std::exchange(other.m_ulCount, 0)) {}

CVariantArray& CVariantArray::operator=(CVariantArray&& other) noexcept {
    if (this != &other) {
        if (m_psa) SafeArrayDestroy(m_psa);
        m_psa = std::exchange(other.m_psa, nullptr);
        m_ulCount = std::exchange(other.m_ulCount, 0);
    }
    return *this;
}

void CVariantArray::Append(IUnknown* element) {
    if (!m_psa) AtlThrow(E_UNEXPECTED);
    SAFEARRAYBOUND grown{m_ulCount + 1, 0};
    HRESULT hr = SafeArrayRedim(m_psa, &grown);
    if (FAILED(hr)) AtlThrow(hr);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UNKNOWN;
    // The local variant only borrows the pointer: SafeArrayPutElement stores a copy with its own
    // reference, so nothing is cleared here.
    value.punkVal = element;
    LONG index = static_cast<LONG>(m_ulCount);
    hr = SafeArrayPutElement(m_psa, &index, &value);
    if (FAILED(hr)) {
        // An empty slot at the end would be a half-built element.
        SAFEARRAYBOUND previous{m_ulCount, 0};
        SafeArrayRedim(m_psa, &previous);
        AtlThrow(hr);
    }
    ++m_ulCount;
}

SAFEARRAY* CVariantArray::Detach() noexcept {
    m_ulCount = 0;
    // The caller now has to destroy the array; the destructor sees null and does nothing.
    return std::exchange(m_psa, nullptr);
}
