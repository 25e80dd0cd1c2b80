// The wide output string stream a log message is composed in.
//
// The system's text is UTF-16 while wchar_t is 32 bits here, and the standard
// wide streams refuse char16_t text, so messages are composed in this small
// stream instead of a std::wostringstream. It takes, with <<:
//   - narrow text (const char*, std::string_view), read in the ANSI code page
//     (the locale encoding, UTF-8 here), so ASCII is simply widened;
//   - UTF-16 text (const char16_t*, BSTR, std::u16string_view) unchanged;
//   - wchar_t text, converted from UTF-32;
//   - integers, formatted as std::ostream formats them: in the base the
//     manipulators chose (std::hex, std::dec, std::oct; std::uppercase,
//     std::showbase, std::showpos), signed values in hex or octal as their
//     unsigned bit pattern (an HRESULT in hex gives "80070057");
//   - bool, floating point, pointers and any manipulator of std::ios_base.
// The format state sticks until changed, as in a standard stream.
#pragma once

#include <concepts>
#include <ios>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace opLogSys {

class CMessageStream {
public:
    using fmtflags = std::ios_base::fmtflags;

    // Room for a usual message from the start, so composing it allocates once.
    CMessageStream() { m_text.reserve(kUsualLength); }
    CMessageStream(const CMessageStream&) = delete;
    CMessageStream& operator=(const CMessageStream&) = delete;

    CMessageStream& operator<<(const char* text);
    CMessageStream& operator<<(std::string_view text);
    CMessageStream& operator<<(const std::string& text) { return *this << std::string_view(text); }
    CMessageStream& operator<<(char c) { return *this << std::string_view(&c, 1); }
    CMessageStream& operator<<(const char16_t* text);
    CMessageStream& operator<<(std::u16string_view text);
    CMessageStream& operator<<(const std::u16string& text) { return *this << std::u16string_view(text); }
    CMessageStream& operator<<(char16_t c);
    CMessageStream& operator<<(const wchar_t* text);
    CMessageStream& operator<<(std::wstring_view text);
    CMessageStream& operator<<(wchar_t c) { return *this << std::wstring_view(&c, 1); }
    CMessageStream& operator<<(bool value);
    CMessageStream& operator<<(double value);
    CMessageStream& operator<<(const void* pointer);
    CMessageStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

    template <std::integral T>
    CMessageStream& operator<<(T value) {
        if constexpr (std::is_signed_v<T>) {
            AppendSigned(static_cast<long long>(value), static_cast<unsigned long long>(static_cast<std::make_unsigned_t<T>>(value)));
        } else {
            AppendUnsigned(static_cast<unsigned long long>(value));
        }
        return *this;
    }

    const std::u16string& str() const { return m_text; }
    void str(std::u16string text) { m_text = std::move(text); }

    fmtflags flags() const { return m_flags; }
    fmtflags flags(fmtflags flags) { return std::exchange(m_flags, flags); }
    fmtflags setf(fmtflags flags) { return std::exchange(m_flags, m_flags | flags); }
    fmtflags setf(fmtflags flags, fmtflags mask) { return std::exchange(m_flags, (m_flags & ~mask) | (flags & mask)); }
    void unsetf(fmtflags mask) { m_flags &= ~mask; }

private:
    static constexpr size_t kUsualLength = 160;

    // asBits: the value as its unsigned pattern, printed in hex and octal.
    void AppendSigned(long long value, unsigned long long asBits);
    void AppendUnsigned(unsigned long long value);
    void AppendAscii(const char* text, size_t count);

    std::u16string m_text;
    fmtflags m_flags = std::ios_base::dec | std::ios_base::skipws;
};

}  // namespace opLogSys
