// The registry: HKEY_CLASSES_ROOT as a file-backed tree of keys and string
// values, in the file KvoRegistryPath names. Every write rewrites it
// atomically (temporary file and rename, under an exclusive lock); a damaged
// file is reported (ERROR_REGISTRY_CORRUPT) and never replaced.
#pragma once

#include <string>
#include <win/kernel.h>

// The registry file in use: the environment variable KVO_REGISTRY; else the
// user's own ($XDG_DATA_HOME/kvo/registry, ~/.local/share/kvo/registry) when
// it exists; else the machine's (/var/lib/kvo/registry, where an installed
// package registers its modules) when that exists; else the user's, which the
// first write makes. Empty when there is no home to put the user's in.
KVO_CXX_API std::string KvoRegistryPath();

struct HKEY__;
typedef HKEY__* HKEY;
typedef DWORD REGSAM;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr REGSAM KEY_QUERY_VALUE = 0x1;
constexpr REGSAM KEY_SET_VALUE = 0x2;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x4;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Key names are '\'-separated and compared without regard to ASCII letter
// case, as on Windows. Results are Win32 error codes.
KVO_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                             void* lpSecurityAttributes, HKEY* phkResult, DWORD* lpdwDisposition);
KVO_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
KVO_API LONG RegCloseKey(HKEY hKey);
// Only REG_SZ; cbData counts bytes including the terminator (an odd count is
// refused; a missing terminator is added). A null name is the default value.
KVO_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
KVO_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
KVO_API LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
KVO_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the key and everything below it; a null subkey empties hKey itself.
KVO_API LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// In stored order. A name buffer too small gives ERROR_MORE_DATA with the
// length the name needs in *lpcchName; the last-write time is not kept (zero).
KVO_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                           DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
KVO_API LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved, DWORD* lpType,
                           BYTE* lpData, DWORD* lpcbData);
