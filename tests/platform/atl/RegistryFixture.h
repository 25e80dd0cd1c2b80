// A registry of its own for each test, and the whole of HKCR as text so that
// a test compares registry states line by line.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <win/comutil.h>
#include <win/registry.h>

#include "support/TestFiles.h"

namespace kvo::test {

// Points KVO_REGISTRY at a fresh file for the scope's life.
class ScopedRegistry {
public:
    // Only names the file; it does not create it. The path is built from m_dir, which therefore
    // has to be declared before m_file. The old setting is copied into a string because the
    // pointer from getenv may not survive the setenv that follows.
    ScopedRegistry() : m_file(m_dir.path() / "registry") {
        if (const char* old = std::getenv("KVO_REGISTRY")) m_saved = old;
        setenv("KVO_REGISTRY", m_file.c_str(), 1);
    }
    // Scopes may nest if they end in reverse order, since each one restores what it found. A
    // variable that was unset is unset again, not left empty.
    ~ScopedRegistry() {
        if (m_saved)
            setenv("KVO_REGISTRY", m_saved->c_str(), 1);
        else
            unsetenv("KVO_REGISTRY");
    }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    const std::filesystem::path& file() const { return m_file; }

private:
    TempDir m_dir;
    std::filesystem::path m_file;
    std::optional<std::string> m_saved;
};

namespace detail {
// Walks depth first, a key's values before its subkeys. The root has an empty path, so its
// children get no leading backslash.
inline void DumpKey(HKEY key, const std::string& path, std::vector<std::string>& lines) {
    std::vector<char16_t> name(16384);
    for (DWORD i = 0;; ++i) {
        // The size goes in as the buffer's capacity and comes back as the name's length, so it
        // must be reset on every round.
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD type = 0;
        std::vector<BYTE> data(1 << 16);
        DWORD bytes = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, data.data(), &bytes) != ERROR_SUCCESS) break;
        // The byte count becomes UTF-16 units and includes the stored terminator, which is then
        // trimmed: "a" arrives as 4 bytes, 2 units, and ends as 1.
        std::u16string text(reinterpret_cast<const char16_t*>(data.data()), bytes / 2);
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        const std::string valueName = nameSize ? kvo::ToUtf8(std::u16string_view(name.data(), nameSize)) : "@";
        lines.push_back(path + ": " + valueName + " = " + kvo::ToUtf8(text));
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::u16string sub(name.data(), nameSize);
        const std::string subPath = (path.empty() ? "" : path + "\\") + kvo::ToUtf8(sub);
        lines.push_back(subPath);
        HKEY child = nullptr;
        // A key that cannot be opened still has its own line, just no contents.
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        DumpKey(child, subPath, lines);
        RegCloseKey(child);
    }
}
}  // namespace detail

// Sorted lines: "path" for a key, "path: name = text" for a value, "@" naming
// the default value.
inline std::vector<std::string> DumpRegistry() {
    std::vector<std::string> lines;
    detail::DumpKey(HKEY_CLASSES_ROOT, "", lines);
    // Makes the result independent of the order of enumeration.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Creates the key if needed, and a null name sets its default value. The size passed on counts the
// terminator: "old" is (3 + 1) * 2 = 8 bytes.
inline LONG WriteString(const std::u16string& path, const char16_t* name, const std::u16string& text) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc;
}

}  // namespace kvo::test
