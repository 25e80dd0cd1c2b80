// A module with its own copy of the logging library, as every module of a
// host process has: it writes one line into the error log it is given.
#include <win/types.h>

#include "oplogsys/LogSysInfo.h"
#include "oplogsys/OutputLogSystem.h"

KVO_API int OplogsysModuleWriteError(const char16_t* errorLogPath, const char16_t* text) {
    auto* info = new opLogSys::CLogSysInfo;
    opLogSys::COutputLogSystem system(u"kivo.debug", info, errorLogPath, 0xA00000, false);
    info->Release();
    return system.WriteError(text);
}
