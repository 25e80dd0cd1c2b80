// The logging library's own exception: an HRESULT and nothing else, so that a
// handler can read the code without knowing where it was raised.
#pragma once

#include <win/winerror.h>

namespace log4kivo {

class Exception {
public:
    explicit Exception(HRESULT hr) noexcept : m_hr(hr) {}
    HRESULT Code() const noexcept { return m_hr; }

    HRESULT m_hr;
};

}  // namespace log4kivo
