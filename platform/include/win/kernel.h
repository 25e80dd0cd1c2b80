// Kernel calls: last error, files, modules, named mutexes, time, process and
// thread ids, code-page conversion and the debugger string.
// Paths cross as UTF-16 and are converted to UTF-8; '/' separates directories.
#pragma once

#include <win/winerror.h>

// --- last error (thread-local; file calls map errno to Win32 codes)
KVO_API DWORD GetLastError();
KVO_API void SetLastError(DWORD dwErrCode);
// errno → ERROR_* (ENOENT → ERROR_FILE_NOT_FOUND, EACCES → ERROR_ACCESS_DENIED, ...).
KVO_API DWORD KvoWin32ErrorFromErrno(int err);

KVO_API BOOL CloseHandle(HANDLE hObject);

// --- files
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_READ_DATA = 0x1;
constexpr DWORD FILE_WRITE_DATA = 0x2;
// Without FILE_WRITE_DATA or GENERIC_WRITE: every write goes to the end of the
// file as it is at that moment, whoever else writes it.
constexpr DWORD FILE_APPEND_DATA = 0x4;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};

// Opens only regular files (never blocks on a FIFO or device; a directory or
// other kind fails with ERROR_ACCESS_DENIED). Share modes are accepted and not
// enforced: writers that share a file serialise through LockFileEx or named
// mutexes, and append with FILE_APPEND_DATA.
KVO_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                           DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
KVO_API BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, void* lpOverlapped);
KVO_API BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
                       void* lpOverlapped);
// Windows semantics: INVALID_SET_FILE_POINTER with GetLastError() != 0 is a failure,
// a negative resulting position fails with ERROR_NEGATIVE_SEEK.
KVO_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod);
KVO_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer, DWORD dwMoveMethod);
KVO_API DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
KVO_API BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize);
KVO_API BOOL FlushFileBuffers(HANDLE hFile);
KVO_API BOOL SetEndOfFile(HANDLE hFile);
KVO_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
KVO_API BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
KVO_API BOOL DeleteFileW(LPCWSTR lpFileName);
KVO_API BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
KVO_API BOOL CreateDirectoryW(LPCWSTR lpPathName, void* lpSecurityAttributes);

struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;
// Byte-range locks of one open file, shared by every process that opens the
// file, whatever its user; the kernel drops them when their holder dies.
// Advisory: they exclude only writers that lock too. The range starts at
// lpOverlapped's offset and may lie beyond the end of the file. A held range
// fails LOCKFILE_FAIL_IMMEDIATELY with ERROR_LOCK_VIOLATION; without it the
// call waits. Other handles of the file, in this process too, are excluded.
KVO_API BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                        DWORD nNumberOfBytesToLockHigh, OVERLAPPED* lpOverlapped);
KVO_API BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh,
                          OVERLAPPED* lpOverlapped);

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
// The volume serial number and the file index together name one file.
KVO_API BOOL GetFileInformationByHandle(HANDLE hFile, BY_HANDLE_FILE_INFORMATION* lpFileInformation);

// --- modules
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
constexpr DWORD MAX_PATH = 260;
typedef void (*FARPROC)();

// dlopen by path (RTLD_NOW | RTLD_LOCAL); the module finds its dependencies
// beside itself through its $ORIGIN run path.
KVO_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
KVO_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// Called by a module's load-time code (its entry notification) to make the
// LoadLibrary that is loading it fail with ERROR_DLL_INIT_FAILED, as a
// DllMain returning FALSE does.
KVO_API void KvoRefuseModuleLoad();
KVO_API BOOL FreeLibrary(HMODULE hLibModule);
KVO_API FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
// Null names the executable (/proc/self/exe). Returns the characters copied;
// when the name does not fit it is cut to nSize - 1 characters and the call
// returns nSize with ERROR_INSUFFICIENT_BUFFER, as on Windows.
KVO_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Null gives the executable's handle.
KVO_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// The reasons a module's entry notification (DllMain) is called with.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
// The handle of the loaded module that contains the address (dladdr).
KVO_API HMODULE KvoModuleFromAddress(const void* address);

// --- synchronisation: named mutexes, shared by the processes of one user
// session as a Windows session's names are (a holder that dies releases it;
// the next waiter then acquires it, as an abandoned mutex is acquired).
// Writers of different users or environments meet at LockFileEx instead.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Sets ERROR_ALREADY_EXISTS when a mutex of that name existed (in any process).
KVO_API HANDLE CreateMutexW(void* lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
KVO_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
KVO_API BOOL ReleaseMutex(HANDLE hMutex);

// --- interlocked counters on 32-bit LONGs: full barriers, as on Windows.
// Increment and Decrement return the value they leave, the others the value
// they found.
inline LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// --- time, process and thread
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

KVO_API void GetLocalTime(SYSTEMTIME* lpSystemTime);
KVO_API void GetSystemTime(SYSTEMTIME* lpSystemTime);
KVO_API HANDLE GetCurrentProcess();
KVO_API DWORD GetCurrentProcessId();
KVO_API DWORD GetCurrentThreadId();
// Only the current process. Creation time from /proc, kernel and user time
// from getrusage; the exit time is zero.
KVO_API BOOL GetProcessTimes(HANDLE hProcess, FILETIME* lpCreationTime, FILETIME* lpExitTime, FILETIME* lpKernelTime,
                             FILETIME* lpUserTime);
KVO_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);
KVO_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);

// --- text
constexpr UINT CP_ACP = 0;   // the C library's locale encoding (UTF-8 here)
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Windows semantics; a conversion into a buffer too small is cut on a
// character boundary and fails with ERROR_INSUFFICIENT_BUFFER.
KVO_API INT WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, INT cchWideChar, char* lpMultiByteStr,
                                INT cbMultiByte, const char* lpDefaultChar, BOOL* lpUsedDefaultChar);
KVO_API INT MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, INT cbMultiByte, LPWSTR lpWideCharStr,
                                INT cchWideChar);

// Writes as many whole characters of s (cch units, -1: up to its zero) as fit
// in outSize - 1 bytes of the ANSI code page, then a terminating zero; returns
// the bytes written before the zero. Never fails; an unpaired surrogate
// becomes '?'.
KVO_API INT KvoWideToAnsiTruncate(LPCWSTR s, INT cch, char* out, INT outSize);

// Written whole to standard error, one write per call.
KVO_API void OutputDebugStringW(LPCWSTR lpOutputString);

// --- thread locale (uselocale); LOCALE_SYSTEM_DEFAULT stands for the global locale.
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
KVO_API LCID GetThreadLocale();
KVO_API BOOL SetThreadLocale(LCID Locale);

// --- message table (FORMAT_MESSAGE_FROM_SYSTEM only): the project's own texts
// for the codes the system uses, ending in "\r\n" as the system's do.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
// With ALLOCATE_BUFFER, lpBuffer receives a WCHAR* to free with LocalFree.
KVO_API DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                             DWORD nSize, void* Arguments);
KVO_API void* LocalFree(void* hMem);
