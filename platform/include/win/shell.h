// Shell and path helpers the logging library calls.
#pragma once

#include <win/kernel.h>

constexpr INT CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr INT CSIDL_DESKTOP = 0x0000;

// The XDG desktop directory (XDG_DESKTOP_DIR, else ~/Desktop), created when fCreate.
KVO_API BOOL SHGetSpecialFolderPathW(void* hwnd, LPWSTR pszPath, INT csidl, BOOL fCreate);
// Creates the directory and every missing parent (a full path only, else
// ERROR_BAD_PATHNAME); ERROR_SUCCESS, ERROR_ALREADY_EXISTS when the directory
// was there, ERROR_FILE_EXISTS when a file has the name, or the failure.
KVO_API INT SHCreateDirectoryExW(void* hwnd, LPCWSTR pszPath, void* psa);
KVO_API BOOL PathFileExistsW(LPCWSTR pszPath);
// Joins with one '/' between; pszPath holds MAX_PATH characters.
KVO_API BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
// Splits at the last '/': drive is always empty here, dir keeps its trailing '/'.
// Any output may be null; sizes are in characters including the terminator.
KVO_API INT _wsplitpath_s(LPCWSTR path, LPWSTR drive, size_t driveSize, LPWSTR dir, size_t dirSize, LPWSTR fname,
                          size_t fnameSize, LPWSTR ext, size_t extSize);
