// The system message table: this platform's own texts for the codes the
// system meets. Win32 codes and their HRESULT_FROM_WIN32 forms share one text.
// The texts carry no inserts, so FORMAT_MESSAGE_IGNORE_INSERTS changes nothing,
// and there is one language, given whatever language is asked for.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <win/kernel.h>

namespace {

// One row of a message table. The text is a string literal, so it is never freed, and its closing
// CR LF counts towards the length FormatMessageW returns.
struct Message {
    // A bare Win32 code in the first table, a whole HRESULT in the second. HRESULT is signed,
    // hence the casts to DWORD in those rows.
    DWORD code;
    const char16_t* text;
};

// Keyed by the bare code. Lookup searches here only with values up to 0xFFFF, so a row with a
// larger code would never be found. Zero has a row too, so asking for ERROR_SUCCESS gives a text
// and not a failure.
constexpr Message kWin32Messages[] = {
    {ERROR_SUCCESS, u"Done without error.\r\n"},
    {ERROR_INVALID_FUNCTION, u"The function is not valid for this object.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The file cannot be found.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The path cannot be found.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access was refused.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"There is not enough memory for this operation.\r\n"},
    {ERROR_BAD_FORMAT, u"The module's format is not valid.\r\n"},
    {ERROR_INVALID_DATA, u"The data is not valid.\r\n"},
    {ERROR_OUTOFMEMORY, u"Memory ran out before the operation could complete.\r\n"},
    {ERROR_NOT_SAME_DEVICE, u"The file cannot be moved to a different disk.\r\n"},
    {ERROR_WRITE_PROTECT, u"The medium is write-protected.\r\n"},
    {ERROR_NOT_READY, u"The device cannot take requests yet.\r\n"},
    {ERROR_SEEK, u"The position in the file could not be set.\r\n"},
    {ERROR_WRITE_FAULT, u"Writing to the device failed.\r\n"},
    {ERROR_READ_FAULT, u"Reading from the device failed.\r\n"},
    {ERROR_GEN_FAILURE, u"The device does not work.\r\n"},
    {ERROR_SHARING_VIOLATION, u"Another process uses the file in a way that prevents this access.\r\n"},
    {ERROR_LOCK_VIOLATION, u"Part of the file is locked by another process.\r\n"},
    {ERROR_HANDLE_EOF, u"The end of the file has been reached.\r\n"},
    {ERROR_NOT_SUPPORTED, u"This operation is not available here.\r\n"},
    {ERROR_FILE_EXISTS, u"The file already exists.\r\n"},
    {ERROR_INVALID_PARAMETER, u"An argument is not valid.\r\n"},
    {ERROR_BROKEN_PIPE, u"The other end of the pipe has been closed.\r\n"},
    {ERROR_DISK_FULL, u"The disk has no space left.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer is too small for the data.\r\n"},
    {ERROR_INVALID_NAME, u"The file, directory or volume name is not valid.\r\n"},
    {ERROR_MOD_NOT_FOUND, u"The module or one of its dependencies cannot be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, u"The module does not export the requested function.\r\n"},
    {ERROR_NEGATIVE_SEEK, u"A file position before the start of the file was requested.\r\n"},
    {ERROR_DIR_NOT_EMPTY, u"The directory still holds entries.\r\n"},
    {ERROR_BAD_PATHNAME, u"The path is not valid.\r\n"},
    {ERROR_ALREADY_EXISTS, u"The object cannot be created because it already exists.\r\n"},
    {ERROR_BAD_EXE_FORMAT, u"The file is not a module this system can run.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, u"The file name or extension is too long.\r\n"},
    {ERROR_FILE_TOO_LARGE, u"The file is too large for this operation.\r\n"},
    {ERROR_MORE_DATA, u"More data is available than the buffer holds.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"There are no more items.\r\n"},
    {ERROR_DIRECTORY, u"The name is not a valid directory.\r\n"},
    {ERROR_NOT_OWNER, u"The calling thread does not own the mutex.\r\n"},
    {ERROR_PARTIAL_COPY, u"Only part of the request was completed.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, u"The message table has no text for this code.\r\n"},
    {ERROR_NOACCESS, u"The memory location cannot be accessed.\r\n"},
    {ERROR_INVALID_FLAGS, u"The flags are not valid.\r\n"},
    {ERROR_BADKEY, u"The registry key is not valid.\r\n"},
    {ERROR_CANTOPEN, u"The registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, u"The registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, u"The registry key could not be written.\r\n"},
    {ERROR_REGISTRY_CORRUPT, u"The registry file is damaged and could not be read.\r\n"},
    {ERROR_KEY_DELETED, u"The registry key has been marked for deletion.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION, u"The text has characters that have no equivalent in the target code page.\r\n"},
    {ERROR_DLL_INIT_FAILED, u"The module refused to load: its start-up could not complete.\r\n"},
    {ERROR_TIMEOUT, u"The wait timed out before the operation completed.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, u"The file name cannot be resolved.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, u"The resource has no entry in the requested language.\r\n"},
};

// HRESULTs of other facilities. DirectShow's VFW_E_* codes have no text: the
// system table does not carry them either, so they print as IDispatch errors.
constexpr Message kHresultMessages[] = {
    {static_cast<DWORD>(E_NOTIMPL), u"The requested operation is not implemented.\r\n"},
    {static_cast<DWORD>(E_NOINTERFACE), u"The object does not offer the requested interface.\r\n"},
    {static_cast<DWORD>(E_POINTER), u"A required pointer is null or not valid.\r\n"},
    {static_cast<DWORD>(E_ABORT), u"The operation was cancelled before it completed.\r\n"},
    {static_cast<DWORD>(E_PENDING), u"The data is not yet available.\r\n"},
    {static_cast<DWORD>(E_FAIL), u"The operation failed for an unspecified reason.\r\n"},
    {static_cast<DWORD>(E_UNEXPECTED), u"An unexpected failure occurred.\r\n"},
    {static_cast<DWORD>(DISP_E_TYPEMISMATCH), u"A value has a type that cannot be used here.\r\n"},
    {static_cast<DWORD>(DISP_E_BADVARTYPE), u"The variant type is not valid.\r\n"},
    {static_cast<DWORD>(DISP_E_EXCEPTION), u"An exception occurred; its error information says more.\r\n"},
    {static_cast<DWORD>(DISP_E_OVERFLOW), u"The value is out of range for its type.\r\n"},
    {static_cast<DWORD>(DISP_E_BADINDEX), u"An index or dimension is out of range.\r\n"},
    {static_cast<DWORD>(DISP_E_ARRAYISLOCKED), u"The array is locked and cannot be changed or destroyed.\r\n"},
    {static_cast<DWORD>(TYPE_E_TYPEMISMATCH), u"The types do not match.\r\n"},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), u"This class cannot be created as part of an aggregate.\r\n"},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), u"The class object cannot create objects of the requested class.\r\n"},
    {static_cast<DWORD>(CLASS_E_NOTLICENSED), u"No valid licence exists for creating this class.\r\n"},
    {static_cast<DWORD>(REGDB_E_READREGDB), u"The registry could not be read.\r\n"},
    {static_cast<DWORD>(REGDB_E_WRITEREGDB), u"The registry could not be written.\r\n"},
    {static_cast<DWORD>(REGDB_E_KEYMISSING), u"A required registry key is missing.\r\n"},
    {static_cast<DWORD>(REGDB_E_INVALIDVALUE), u"A registry value is not valid.\r\n"},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), u"The class is not registered.\r\n"},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), u"COM has not been initialised on this thread.\r\n"},
    {static_cast<DWORD>(CO_E_CLASSSTRING), u"The text is not a valid class identifier.\r\n"},
    {static_cast<DWORD>(CO_E_OBJNOTREG), u"The object is not registered.\r\n"},
    {static_cast<DWORD>(CO_E_DLLNOTFOUND), u"The module registered for this class cannot be found.\r\n"},
    {static_cast<DWORD>(CO_E_ERRORINDLL), u"The module registered for this class cannot be loaded or lacks an entry point.\r\n"},
};

// The table is taken by reference so that N comes from the array itself, and adding a row needs no
// count changed elsewhere. The scan is linear and the first match wins, so rows may stand in any
// order, but a second row for the same code would be dead.
template <size_t N>
const char16_t* Find(const Message (&table)[N], DWORD code) {
    for (const Message& m : table)
        if (m.code == code) return m.text;
    // Null means the code has no text; FormatMessageW reports that as ERROR_MR_MID_NOT_FOUND.
    return nullptr;
}

// Picks the table by the shape of the code. For example, 5 is searched as it stands; 0x80070005
// has the upper half 0x8007, so its low half, again 5, finds the same row; 0x80004005 has the
// upper half 0x8000 and is searched whole among the HRESULTs.
const char16_t* Lookup(DWORD code) {
    if (code <= 0xFFFF) return Find(kWin32Messages, code);
    // The whole upper half must match, severity bit included, so 0x00070005 is not taken for a
    // wrapped Win32 code. Because of this branch, a row for an HRESULT such as E_INVALIDARG
    // (0x80070057) would never be reached in kHresultMessages; its text belongs under the Win32
    // code.
    if ((code & 0xFFFF0000u) == (0x80000000u | (FACILITY_WIN32 << 16))) return Find(kWin32Messages, code & 0xFFFF);
    return Find(kHresultMessages, code);
}

// Counts UTF-16 units without the terminator, so callers add one when they size or copy.
size_t Length(const char16_t* s) { return std::char_traits<char16_t>::length(s); }

// The largest buffer FORMAT_MESSAGE_ALLOCATE_BUFFER may be asked for: 64 KiB.
constexpr DWORD kMaxAllocChars = 0x10000 / sizeof(WCHAR);

}  // namespace

// Returns the number of characters written without the terminator, or 0 with the last error set.
// lpBuffer has two meanings: normally it is the destination, but with
// FORMAT_MESSAGE_ALLOCATE_BUFFER it is really the address of a pointer that receives a new block,
// which the caller gives back through LocalFree.
KVO_API DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                             DWORD nSize, void* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    const bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    // The system table is the only source, so a call without FORMAT_MESSAGE_FROM_SYSTEM is refused
    // even if it names another one. The size limit applies only when allocating, where nSize
    // decides how much memory is taken.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer || (allocate && nSize > kMaxAllocChars)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared before anything else can fail, so a caller that ignores the result holds null and
    // not a stray pointer. It has to follow the null check on lpBuffer.
    if (allocate) *reinterpret_cast<LPWSTR*>(lpBuffer) = nullptr;
    const char16_t* text = Lookup(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const size_t len = Length(text);
    if (allocate) {
        // When allocating, nSize is a minimum and not a limit. A text of 21 characters with nSize
        // 0 gets 22, and with nSize 100 gets 100. The template argument is spelled out because
        // size_t and DWORD may differ, and std::max could not then deduce one type.
        const size_t chars = std::max<size_t>(len + 1, nSize);
        // Must stay paired with the std::free in LocalFree.
        auto* buf = static_cast<LPWSTR>(std::malloc(chars * sizeof(WCHAR)));
        if (!buf) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // Copies the terminator along with the text; any extra room the caller asked for stays
        // uninitialised.
        std::memcpy(buf, text, (len + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(lpBuffer) = buf;
    } else {
        // Here nSize is the capacity in characters, terminator included: a 21-character text fails
        // with 21 and fits with 22. Nothing is truncated; on failure the caller's buffer is left
        // untouched.
        if (nSize < len + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpBuffer, text, (len + 1) * sizeof(WCHAR));
    }
    // The last error is not reset on success, so callers must judge by the return value.
    return static_cast<DWORD>(len);
}

// Frees what FormatMessageW allocated; null on success, as the original.
KVO_API void* LocalFree(void* hMem) {
    // std::free accepts null, so a caller may release its pointer even after FormatMessageW failed
    // and left it null.
    std::free(hMem);
    return nullptr;
}
