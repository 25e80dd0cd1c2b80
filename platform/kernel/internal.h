// Shared by the kernel stand-ins: the handle table, path conversion and the
// errno translation with the path-aware refinements Windows callers expect.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <win/kernel.h>

namespace kvo::kernel {

enum class ObjectKind { File, Mutex };

struct KernelObject {
    explicit KernelObject(ObjectKind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const ObjectKind kind;
};

// Handle values are never reused, so a stale handle fails instead of reaching
// an object opened later.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h, ObjectKind kind);

template <class T>
std::shared_ptr<T> Lookup(HANDLE h, ObjectKind kind) {
    return std::static_pointer_cast<T>(LookupHandle(h, kind));
}

// Sets the last error and returns the given failure value.
template <class R>
R Fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

// UTF-16 path → UTF-8. Refuses (with the last error set) a null path, an empty
// one, one longer than the system allows and one holding an unpaired
// surrogate: converting that would name another file.
bool PathFromWide(LPCWSTR path, std::string& out);

// The errno of a failed path call, refined the way Windows reports it: a
// missing parent directory is ERROR_PATH_NOT_FOUND, a missing leaf
// ERROR_FILE_NOT_FOUND.
DWORD PathError(const std::string& path, int err);

// True when the UTF-16 text holds no unpaired surrogate.
bool IsWellFormedUtf16(const char16_t* s, size_t n);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view s);

}  // namespace kvo::kernel
