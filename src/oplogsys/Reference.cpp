#include "oplogsys/Reference.h"

namespace opLogSys::Common {

LONG CMutex::Lock() {
    if (m_depth++ == 0) {
        m_hMutex = CreateMutexW(nullptr, FALSE, m_name.c_str());
        if (m_hMutex) {
            // Abandoned by a holder that died counts as acquired, so the result is not examined.
            WaitForSingleObject(m_hMutex, INFINITE);
        }
    }
    return 1;
}

LONG CMutex::Unlock() {
    if (!m_hMutex) {
        // The creation failed: no exclusion was had, but the nesting still
        // unwinds, so that the next outermost Lock tries to create it again
        // instead of running unguarded for the rest of this object's life.
        if (m_depth > 0) --m_depth;
        return -1;
    }
    if (m_depth-- == 1) {
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    return 0;
}

}  // namespace opLogSys::Common
