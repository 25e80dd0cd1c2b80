// Fault injection for tests: makes the Nth platform call of the armed kinds
// fail as the real call would on that resource shortage. Disarmed it costs one
// relaxed atomic load per call.
#pragma once

#include <win/types.h>

enum KvoFaultSite : uint32_t {
    KVO_FAULT_FILE_OPEN = 0x01,     // CreateFileW
    KVO_FAULT_FILE_READ = 0x02,     // ReadFile
    KVO_FAULT_FILE_SEEK = 0x04,     // SetFilePointer, SetFilePointerEx
    KVO_FAULT_ALLOC = 0x08,         // CoTaskMemAlloc/Realloc, SysAlloc*, SafeArrayCreate*
    KVO_FAULT_MODULE_LOAD = 0x10,   // LoadLibraryExW
    KVO_FAULT_CLASS_CREATE = 0x20,  // CoCreateInstance, CoGetClassObject
    KVO_FAULT_ALL = 0x3F,
};

// Counting starts now: the nth (1-based) call among the sites of siteMask fails,
// only that one. nth 0 disarms.
KVO_API void KvoFaultArm(uint32_t siteMask, uint64_t nth);
KVO_API void KvoFaultDisarm();
// Calls of armed kinds counted since the last KvoFaultArm.
KVO_API uint64_t KvoFaultCallCount();
// True when the fault has fired since the last KvoFaultArm.
KVO_API bool KvoFaultFired();
// The thread the fault fired on, 0 before it fired: tells a failure on a
// caller's own thread from one on a worker thread (a media graph's streaming thread).
KVO_API DWORD KvoFaultFiredThreadId();
// Called by the platform at each site; true means fail this call.
KVO_API bool KvoFaultHit(uint32_t site);

// Bytes ReadFile has delivered in this process, on every thread: tells a
// test or a benchmark how much of a file an operation read.
KVO_API uint64_t KvoFileBytesRead();
// Called by ReadFile with what each call delivered.
KVO_API void KvoCountFileBytesRead(uint64_t bytes);
