// Reads the whole registry through its public calls into lines, one per key
// ("K path") and per value ("V path name=data"), checking the size
// protocol on the way.
#pragma once

#include <string>
#include <vector>
#include <win/registry.h>

#include "FuzzSupport.h"

namespace kvo::fuzz {

struct RegistryDump {
    LONG error = ERROR_SUCCESS;  // the first failure met
    std::vector<std::string> lines;
};

namespace detail {

// `name` holds the longest value name (16,383 characters): made once per
// dump, as filling it for every key cost more than the rest of a run.
inline void DumpValues(HKEY key, const std::string& path, std::vector<char16_t>& name, RegistryDump& out) {
    for (DWORD i = 0;; ++i) {
        DWORD nameChars = static_cast<DWORD>(name.size());
        DWORD type = 0, bytes = 0;
        const LONG rc = RegEnumValueW(key, i, name.data(), &nameChars, nullptr, &type, nullptr, &bytes);
        if (rc == ERROR_NO_MORE_ITEMS) return;
        if (rc != ERROR_SUCCESS) {
            out.error = rc;
            return;
        }
        FUZZ_CHECK(type == REG_SZ);
        FUZZ_CHECK(bytes % 2 == 0 && bytes >= 2);
        const std::u16string valueName(name.data(), nameChars);
        std::u16string text(bytes / 2, u'\0');
        DWORD got = bytes;
        const LONG q = RegQueryValueExW(key, valueName.empty() ? nullptr : valueName.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(text.data()), &got);
        if (q != ERROR_SUCCESS) {
            out.error = q;
            return;
        }
        FUZZ_CHECK(got == bytes);
        FUZZ_CHECK(text.back() == u'\0');
        // One byte short of the size asks again for it.
        if (bytes >= 2) {
            DWORD small = bytes - 2;
            std::u16string shorter(bytes / 2, u'\0');
            FUZZ_CHECK(RegQueryValueExW(key, valueName.empty() ? nullptr : valueName.c_str(), nullptr, &type,
                                        reinterpret_cast<BYTE*>(shorter.data()), &small) == ERROR_MORE_DATA);
            FUZZ_CHECK(small == bytes);
        }
        out.lines.push_back("V " + path + " " + kvo::ToUtf8(valueName) + "=" + kvo::ToUtf8(text));
    }
}

inline void DumpKey(HKEY key, const std::string& path, int depth, std::vector<char16_t>& valueName, RegistryDump& out) {
    DumpValues(key, path, valueName, out);
    if (out.error != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD nameChars = 256;
        const LONG rc = RegEnumKeyExW(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return;
        if (rc != ERROR_SUCCESS) {
            out.error = rc;
            return;
        }
        FUZZ_CHECK(nameChars > 0 && nameChars < 256);
        const std::u16string subName(name, nameChars);
        HKEY sub = nullptr;
        const LONG o = RegOpenKeyExW(key, subName.c_str(), 0, KEY_READ, &sub);
        if (o != ERROR_SUCCESS) {
            out.error = o;
            return;
        }
        const std::string subPath = path + "\\" + kvo::ToUtf8(subName);
        out.lines.push_back("K " + subPath);
        // The registry never holds a tree deeper than 512 keys.
        FUZZ_CHECK(depth < 512);
        DumpKey(sub, subPath, depth + 1, valueName, out);
        FUZZ_CHECK(RegCloseKey(sub) == ERROR_SUCCESS);
        if (out.error != ERROR_SUCCESS) return;
    }
}

}  // namespace detail

inline RegistryDump DumpRegistry() {
    RegistryDump out;
    std::vector<char16_t> valueName(16384);
    detail::DumpKey(HKEY_CLASSES_ROOT, "", 0, valueName, out);
    return out;
}

}  // namespace kvo::fuzz
