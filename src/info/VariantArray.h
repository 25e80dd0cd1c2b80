// A one-dimensional SAFEARRAY of VARIANT with lower bound 0, owned until it
// is handed to the caller: on every other way out it is destroyed together
// with the references its elements hold, so no failure leaves a partial list
// behind.
#pragma once

#include <win/oleauto.h>

class CVariantArray {
public:
    // Empty. Raises CAtlException(E_OUTOFMEMORY) when it cannot be created.
    CVariantArray();
    ~CVariantArray();
    CVariantArray(CVariantArray&& other) noexcept;
    CVariantArray& operator=(CVariantArray&& other) noexcept;
    CVariantArray(const CVariantArray&) = delete;
    CVariantArray& operator=(const CVariantArray&) = delete;

    // Grows by one VT_UNKNOWN element holding its own reference on element.
    // A failure raises CAtlException and leaves the array as it was.
    void Append(IUnknown* element);
    ULONG Count() const noexcept { return m_ulCount; }
    SAFEARRAY* Get() const noexcept { return m_psa; }
    // Hands the array over; this object is empty afterwards.
    SAFEARRAY* Detach() noexcept;

private:
    SAFEARRAY* m_psa = nullptr;
    ULONG m_ulCount = 0;
};
