// Fixed-width stand-ins for the Windows base types. `long` is 64 bits on this
// platform, so nothing here is ever declared with it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int8_t CHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int32_t BOOL;
typedef int16_t VARIANT_BOOL;
typedef float FLOAT;
typedef double DOUBLE;
typedef double DATE;
typedef uint16_t VARTYPE;
typedef DWORD LCID;

// UTF-16 code units cross every COM boundary; wchar_t is 32 bits here.
typedef char16_t WCHAR;
typedef char16_t OLECHAR;
// So L"..." is a 32-bit string on this platform and never fits an OLECHAR,
// WCHAR or BSTR: write OLESTR("...") (a u"..." literal) where Windows code
// writes L"..." or OLESTR("...").
#define OLESTR(str) u##str
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;

typedef void* HANDLE;
typedef void* HMODULE;
typedef HMODULE HINSTANCE;
typedef void* LPVOID;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFFu; }
constexpr DWORD HRESULT_FACILITY(HRESULT hr) { return (static_cast<DWORD>(hr) >> 16) & 0x1FFFu; }

#if defined(_WIN32)
#error "this header stands in for the Windows platform and is not for Windows builds"
#endif

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// The declaration and definition forms of interface methods.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// A module's entry points: exported here, as its .def file exports them on
// Windows (modules are built with hidden visibility).
#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" __attribute__((visibility("default"))) type STDAPICALLTYPE
#define KVO_API extern "C" __attribute__((visibility("default")))
// The C++ entry points of the platform library (built with hidden visibility).
#define KVO_CXX_API __attribute__((visibility("default")))

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(HRESULT) == 4);
static_assert(sizeof(VARIANT_BOOL) == 2 && sizeof(OLECHAR) == 2);
