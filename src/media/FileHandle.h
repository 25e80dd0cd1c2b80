// Owner of one file handle opened through the platform's kernel calls, so
// that its semantics and fault injection apply to every media read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <win/kernel.h>

class CFileHandle {
public:
    CFileHandle() = default;
    explicit CFileHandle(HANDLE h) : m_h(h) {}
    CFileHandle(CFileHandle&& o) noexcept : m_h(std::exchange(o.m_h, INVALID_HANDLE_VALUE)) {}
    CFileHandle& operator=(CFileHandle&& o) noexcept {
        if (this != &o) {
            Close();
            m_h = std::exchange(o.m_h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    ~CFileHandle() { Close(); }

    // Read access with read sharing, existing files only. A path holding a NUL
    // character would name another file and is refused.
    static CFileHandle OpenForReading(const std::u16string& path) {
        if (path.find(u'\0') != std::u16string::npos) return CFileHandle();
        return CFileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    }

    bool IsOpen() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    HANDLE Get() const { return m_h; }

    void Close() {
        if (IsOpen()) CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }

    bool Size(ULONGLONG& size) const {
        LARGE_INTEGER li{};
        if (!GetFileSizeEx(m_h, &li) || li.QuadPart < 0) return false;
        size = static_cast<ULONGLONG>(li.QuadPart);
        return true;
    }

    bool Seek(LONGLONG offset, DWORD method = FILE_BEGIN) const {
        LARGE_INTEGER li{};
        li.QuadPart = offset;
        return SetFilePointerEx(m_h, li, nullptr, method) != FALSE;
    }

    // One read of up to size bytes (fewer only at the end of the file);
    // false when the read fails.
    bool Read(void* buffer, size_t size, size_t& got) const {
        got = 0;
        DWORD n = 0;
        if (!ReadFile(m_h, buffer, static_cast<DWORD>(std::min<size_t>(size, 0x40000000u)), &n, nullptr)) return false;
        got = n;
        return true;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};
