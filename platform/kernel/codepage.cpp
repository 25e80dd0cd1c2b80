// Code-page conversion and the debugger string.
//
// CP_ACP stands for the C library's locale encoding. Every machine this runs
// on uses UTF-8 locales, and the ANSI text the system writes (log files) is
// read back by tools of the same machine, so CP_ACP is converted as UTF-8
// whatever the current locale says; converting through the locale would make
// a log's bytes depend on the environment of whichever process wrote a line.
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <win/comutil.h>

#include "kernel/internal.h"

using kvo::kernel::Fail;

namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

size_t Length(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// UTF-16 → UTF-8. An unpaired surrogate becomes the replacement character
// (UTF-8) or the default character (ANSI), or fails the conversion when
// failOnInvalid; well-formed runs go through the platform's one converter.
bool Narrow(std::u16string_view s, bool ansi, bool failOnInvalid, char defaultChar, BOOL* usedDefault, std::string& out) {
    size_t runStart = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            ++i;
            continue;
        }
        if (!IsHighSurrogate(s[i]) && !IsLowSurrogate(s[i])) continue;
        if (failOnInvalid) return false;
        out += kvo::ToUtf8(s.substr(runStart, i - runStart));
        if (ansi) {
            out.push_back(defaultChar);
            if (usedDefault) *usedDefault = TRUE;
        } else {
            out += kReplacementUtf8;
        }
        runStart = i + 1;
    }
    out += kvo::ToUtf8(s.substr(runStart));
    return true;
}

// The longest prefix of at most limit bytes that ends on a character boundary.
size_t CutUtf8(const std::string& s, size_t limit) {
    if (limit >= s.size()) return s.size();
    size_t k = limit;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    return k;
}

bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_UTF8; }

}  // namespace

namespace kvo::kernel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + static_cast<size_t>(need) >= s.size()) return false;
        for (int k = 1; k <= need; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return false;
        }
        i += static_cast<size_t>(need) + 1;
    }
    return true;
}

}  // namespace kvo::kernel

KVO_API INT WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, INT cchWideChar, char* lpMultiByteStr,
                                INT cbMultiByte, const char* lpDefaultChar, BOOL* lpUsedDefaultChar) {
    if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr))
        return Fail(ERROR_INVALID_PARAMETER, 0);
    if (CodePage == CP_UTF8) {
        // Windows takes no default character for UTF-8: there is always a replacement.
        if (lpDefaultChar || lpUsedDefaultChar) return Fail(ERROR_INVALID_PARAMETER, 0);
        if (dwFlags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS, 0);
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    const size_t n = cchWideChar == -1 ? Length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    // A multibyte default would not be one character of the output; '?' stands in for it.
    const char defaultChar =
        lpDefaultChar && static_cast<unsigned char>(lpDefaultChar[0]) < 0x80 && lpDefaultChar[0] ? lpDefaultChar[0] : '?';
    std::string out;
    try {
        if (!Narrow(std::u16string_view(lpWideCharStr, n), CodePage == CP_ACP, (dwFlags & WC_ERR_INVALID_CHARS) != 0, defaultChar,
                    lpUsedDefaultChar, out))
            return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    if (out.size() > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (cbMultiByte == 0) return static_cast<INT>(out.size());
    if (out.size() <= static_cast<size_t>(cbMultiByte)) {
        memcpy(lpMultiByteStr, out.data(), out.size());
        return static_cast<INT>(out.size());
    }
    // What fits is written in whole characters; the call still fails, as on Windows.
    memcpy(lpMultiByteStr, out.data(), CutUtf8(out, static_cast<size_t>(cbMultiByte)));
    return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
}

KVO_API INT MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, INT cbMultiByte, LPWSTR lpWideCharStr,
                                INT cchWideChar) {
    if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER, 0);
    if (CodePage == CP_UTF8 && (dwFlags & ~MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS, 0);
    const size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const std::string_view in(lpMultiByteStr, n);
    if ((dwFlags & MB_ERR_INVALID_CHARS) && !kvo::kernel::IsWellFormedUtf8(in)) return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    std::u16string out;
    try {
        out = kvo::FromUtf8(in);
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    if (out.size() > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (cchWideChar == 0) return static_cast<INT>(out.size());
    if (out.size() <= static_cast<size_t>(cchWideChar)) {
        out.copy(lpWideCharStr, out.size());
        return static_cast<INT>(out.size());
    }
    size_t k = static_cast<size_t>(cchWideChar);
    if (IsHighSurrogate(out[k - 1])) --k;
    out.copy(lpWideCharStr, k);
    return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
}

KVO_API INT KvoWideToAnsiTruncate(LPCWSTR s, INT cch, char* out, INT outSize) {
    if (!out || outSize <= 0) return 0;
    out[0] = '\0';
    if (!s || cch < -1) return 0;
    const size_t n = cch == -1 ? Length(s) : static_cast<size_t>(cch);
    std::string text;
    try {
        Narrow(std::u16string_view(s, n), true, false, '?', nullptr, text);
    } catch (...) {
        return 0;
    }
    const size_t k = CutUtf8(text, static_cast<size_t>(outSize) - 1);
    memcpy(out, text.data(), k);
    out[k] = '\0';
    return static_cast<INT>(k);
}

KVO_API void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (!lpOutputString) return;
    const int savedErrno = errno;
    try {
        const std::string text = kvo::ToUtf8(std::u16string_view(lpOutputString));
        // One write keeps the string whole among other writers of the stream.
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    } catch (...) {
        // Debugger output is best effort, as on Windows without a debugger.
    }
    errno = savedErrno;
}
