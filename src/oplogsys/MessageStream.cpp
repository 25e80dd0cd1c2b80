/*
 * Composes log messages as UTF-16 text by appending each inserted value to one string, m_text.
 * Narrow and wchar_t text is converted on the way in, while numbers are first rendered as ASCII in
 * a local buffer and then widened onto the end. Integer, bool, double and manipulator insertions
 * share m_flags, so a base or case chosen by one insertion governs the later ones until it is
 * changed.
 */
#include "oplogsys/MessageStream.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include <win/comutil.h>

namespace opLogSys {
namespace {

// Runs a standard manipulator over a bare format state.
class CFormatState : public std::ios_base {
public:
    explicit CFormatState(fmtflags state) { flags(state); }
};

}  // namespace

CMessageStream& CMessageStream::operator<<(const char* text) {
    return text ? *this << std::string_view(text) : *this;
}

CMessageStream& CMessageStream::operator<<(std::string_view text) {
    // Assumes pure ASCII and grows once for the whole text. The first byte of 0x80 or above ends
    // that assumption: the string is cut back to what was widened and the rest is decoded in one
    // go. Each call decodes on its own, so a multi-byte character must arrive whole in one
    // insertion.
    const size_t at = m_text.size();
    m_text.resize(at + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            m_text.resize(at + i);
            m_text += kvo::FromUtf8(text.substr(i));
            break;
        }
        m_text[at + i] = c;
    }
    return *this;
}

CMessageStream& CMessageStream::operator<<(const char16_t* text) {
    if (text) m_text += text;
    return *this;
}

CMessageStream& CMessageStream::operator<<(std::u16string_view text) {
    m_text += text;
    return *this;
}

CMessageStream& CMessageStream::operator<<(char16_t c) {
    m_text += c;
    return *this;
}

CMessageStream& CMessageStream::operator<<(const wchar_t* text) {
    return text ? *this << std::wstring_view(text) : *this;
}

CMessageStream& CMessageStream::operator<<(std::wstring_view text) {
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        // Lone surrogates and values past the Unicode range become U+FFFD, so this path appends
        // only well-formed UTF-16. The unsigned cast above turns a negative wchar_t into a huge
        // value that is caught here too.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x10000) {
            m_text += static_cast<char16_t>(c);
        } else {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give 0xD83D
            // and lower ten bits 0xDE00.
            c -= 0x10000;
            m_text += static_cast<char16_t>(0xD800 + (c >> 10));
            m_text += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return *this;
}

CMessageStream& CMessageStream::operator<<(bool value) {
    if (m_flags & std::ios_base::boolalpha) return *this << (value ? "true" : "false");
    AppendUnsigned(value ? 1 : 0);
    return *this;
}

CMessageStream& CMessageStream::operator<<(double value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, (m_flags & std::ios_base::uppercase) ? "%G" : "%g", value);
    // snprintf returns the length it wanted, not what it stored, so the count is capped at the
    // buffer less its terminator.
    if (n > 0) AppendAscii(buffer, std::min<size_t>(n, sizeof buffer - 1));
    return *this;
}

CMessageStream& CMessageStream::operator<<(const void* pointer) {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%p", pointer);
    if (n > 0) AppendAscii(buffer, std::min<size_t>(n, sizeof buffer - 1));
    return *this;
}

CMessageStream& CMessageStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    // The base switches of every message go straight to the flags; any other
    // manipulator runs over a format state of its own.
    if (manipulator == &std::hex) {
        setf(std::ios_base::hex, std::ios_base::basefield);
    } else if (manipulator == &std::dec) {
        setf(std::ios_base::dec, std::ios_base::basefield);
    } else if (manipulator == &std::oct) {
        setf(std::ios_base::oct, std::ios_base::basefield);
    } else if (manipulator) {
        CFormatState state(m_flags);
        manipulator(state);
        // Only the flags are carried back; anything else the manipulator sets on the temporary
        // state is dropped.
        m_flags = state.flags();
    }
    return *this;
}

void CMessageStream::AppendAscii(const char* text, size_t count) {
    const size_t at = m_text.size();
    m_text.resize(at + count);
    for (size_t i = 0; i < count; ++i) m_text[at + i] = static_cast<unsigned char>(text[i]);
}

void CMessageStream::AppendUnsigned(unsigned long long value) {
    char buffer[40];
    char* p = buffer;
    const fmtflags base = m_flags & std::ios_base::basefield;
    // No base bit, or more than one, means decimal. With hex, showbase and uppercase set, 255
    // becomes "0XFF"; zero gets no prefix.
    const int radix = base == std::ios_base::hex ? 16 : base == std::ios_base::oct ? 8 : 10;
    if (radix == 10 && (m_flags & std::ios_base::showpos)) *p++ = '+';
    if ((m_flags & std::ios_base::showbase) && value != 0) {
        if (radix == 16) {
            *p++ = '0';
            *p++ = (m_flags & std::ios_base::uppercase) ? 'X' : 'x';
        } else if (radix == 8) {
            *p++ = '0';
        }
    }
    // Marks where the digits start, after any sign or prefix, so the uppercase pass touches only
    // them.
    char* digits = p;
    p = std::to_chars(p, buffer + sizeof buffer, value, radix).ptr;
    if (m_flags & std::ios_base::uppercase) {
        for (char* c = digits; c < p; ++c)
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    }
    AppendAscii(buffer, static_cast<size_t>(p - buffer));
}

void CMessageStream::AppendSigned(long long value, unsigned long long asBits) {
    const fmtflags base = m_flags & std::ios_base::basefield;
    if (base == std::ios_base::hex || base == std::ios_base::oct) {
        // asBits keeps the width of the original type: an int32_t of -1 prints ffffffff in hex,
        // not sixteen digits.
        AppendUnsigned(asBits);
        return;
    }
    if (value >= 0) {
        AppendUnsigned(static_cast<unsigned long long>(value));
        return;
    }
    char buffer[32];
    // to_chars writes the minus sign itself, so the smallest value needs no negation, which would
    // overflow.
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    AppendAscii(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace opLogSys
