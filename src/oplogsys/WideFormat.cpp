/*
 * Expands a UTF-16 printf format into a string of limited length. FormatWideV parses each
 * conversion into a Spec, takes its arguments from one shared va_list and writes the result to a
 * Sink, which enforces the limit. Numbers are rendered by snprintf from a rebuilt narrow format,
 * while strings, characters and pointers are padded here. Parsing stops once the Sink has refused
 * a unit. Each conversion must take exactly the argument its length calls for, or the ones after
 * it are read wrongly.
 */
#include "oplogsys/WideFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <win/comutil.h>

namespace opLogSys::Common {
namespace {

// Widths and precisions beyond this cannot matter: no result is longer.
constexpr int kMaxField = 4096;

// L is kept apart from None because it makes %C and %S wide; for integers both mean 32 bits. Wide,
// from the 'w' prefix, likewise matters only to characters and strings.
enum class Length { None, Hh, H, L, Ll, Size, IntMax, PtrDiff, LongDouble, Wide };

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    // For width and precision -1 means not given, which differs from 0: %.0s prints nothing, while
    // %s prints the whole string.
    int width = -1;
    int precision = -1;
    Length length = Length::None;
};

// Collects at most m_cap units. m_cut is set by the first unit refused, not by the last one
// accepted, so a result of exactly m_cap units does not count as cut.
class Sink {
public:
    // The reservation stops at 256 units, so a large cap costs no memory until the text really
    // grows.
    explicit Sink(size_t cap) : m_cap(cap) { m_text.reserve(std::min<size_t>(cap, 256)); }

    void Put(char16_t c) {
        if (m_text.size() < m_cap) {
            m_text.push_back(c);
        } else {
            m_cut = true;
        }
    }
    void PutAscii(const char* s, size_t n) {
        // Stopping at the cut spares the rest of a long number or padding that would be refused
        // unit by unit.
        for (size_t i = 0; i < n && !m_cut; ++i) Put(static_cast<unsigned char>(s[i]));
    }
    void Pad(size_t n, char16_t c) {
        for (size_t i = 0; i < n && !m_cut; ++i) Put(c);
    }
    bool Full() const { return m_cut; }
    bool Cut() const { return m_cut; }
    std::u16string Take() {
        // A pair cut in half would turn into a replacement character in the file.
        if (m_cut && !m_text.empty() && m_text.back() >= 0xD800 && m_text.back() <= 0xDBFF) m_text.pop_back();
        return std::move(m_text);
    }

private:
    std::u16string m_text;
    size_t m_cap;
    bool m_cut = false;
};

// Width counts UTF-16 units: "abc" with width 5 gets two units of padding, in front, or behind
// when left is set. Zeros are used only in front, since behind the text they would read as part of
// it.
void PutPadded(Sink& sink, const Spec& spec, std::u16string_view text) {
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    const size_t pad = width > text.size() ? width - text.size() : 0;
    if (!spec.left) sink.Pad(pad, spec.zero ? u'0' : u' ');
    for (char16_t c : text) {
        if (sink.Full()) return;
        sink.Put(c);
    }
    if (spec.left) sink.Pad(pad, u' ');
}

void PutWideString(Sink& sink, const Spec& spec, const char16_t* s) {
    if (!s) s = u"(null)";
    size_t n = 0;
    // The limit is tested before s[n] is read, so with a precision the string needs no terminating
    // zero within that many units.
    const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
    while (n < limit && s[n]) ++n;
    PutPadded(sink, spec, std::u16string_view(s, n));
}

void PutNarrowString(Sink& sink, const Spec& spec, const char* s) {
    if (!s) s = "(null)";
    size_t n = 0;
    const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
    while (n < limit && s[n]) ++n;
    // Precision has counted bytes up to here, while the padding counts the converted units: a
    // two-byte character with width 4 gets three spaces.
    const std::u16string wide = kvo::FromUtf8(std::string_view(s, n));
    PutPadded(sink, spec, wide);
}

// Numbers go through the C library with a rebuilt narrow conversion string.
std::string NarrowSpec(const Spec& spec, const char* lengthModifier, char conversion) {
    // Width and precision are written out as digits even where the format had '*', so snprintf
    // needs only the value. Zero flag, width 8, "ll" and 'x' give "%08llx".
    std::string f = "%";
    if (spec.left) f += '-';
    if (spec.plus) f += '+';
    if (spec.space) f += ' ';
    if (spec.alt) f += '#';
    if (spec.zero) f += '0';
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += lengthModifier;
    f += conversion;
    return f;
}

template <class T>
void PutNumber(Sink& sink, const Spec& spec, const char* lengthModifier, char conversion, T value) {
    // Room for the widest field plus sign and prefix. A huge floating value with a large precision
    // can still be longer; snprintf then returns the full length, and the min below keeps to the
    // characters really stored.
    char buffer[kMaxField + 64];
    const std::string f = NarrowSpec(spec, lengthModifier, conversion);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(buffer, sizeof buffer, f.c_str(), value);
#pragma GCC diagnostic pop
    if (n > 0) sink.PutAscii(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// Reads a width or precision and moves p past it. The list is taken by reference, so that a '*'
// argument is used up for the caller too. A negative argument comes back as its absolute value
// with *negative set.
int ReadField(const char16_t*& p, va_list& args, bool star, bool* negative) {
    if (star) {
        ++p;
        const int v = va_arg(args, int);
        if (v < 0) {
            *negative = true;
            // INT32_MIN has no positive counterpart in an int, so it is not negated.
            return v == INT32_MIN ? kMaxField : std::min(-v, kMaxField);
        }
        return std::min(v, kMaxField);
    }
    int v = 0;
    while (*p >= u'0' && *p <= u'9') {
        // Capping at every digit keeps the product from overflowing: "99999" goes 9, 99, 999,
        // 4096, 4096. With no digits the result is 0, which makes "%.f" a precision of zero.
        v = std::min(v * 10 + (*p - u'0'), kMaxField);
        ++p;
    }
    return v;
}

// Short types arrive promoted to int, so they are read as int and cut back by the cast: %hhd with
// 300 prints 44. The conversion string then needs no length of its own.
void PutSigned(Sink& sink, const Spec& spec, char conversion, va_list& args) {
    switch (spec.length) {
    case Length::Hh: PutNumber(sink, spec, "", conversion, static_cast<int>(static_cast<signed char>(va_arg(args, int)))); break;
    case Length::H: PutNumber(sink, spec, "", conversion, static_cast<int>(static_cast<short>(va_arg(args, int)))); break;
    case Length::Ll:
    case Length::IntMax: PutNumber(sink, spec, "ll", conversion, va_arg(args, long long)); break;
    case Length::Size:
    case Length::PtrDiff: PutNumber(sink, spec, "ll", conversion, static_cast<long long>(va_arg(args, ptrdiff_t))); break;
    // Also serves 'l', which reads 32 bits here; a 64-bit value needs ll, I64, j, z or t.
    default: PutNumber(sink, spec, "", conversion, va_arg(args, int)); break;
    }
}

void PutUnsigned(Sink& sink, const Spec& spec, char conversion, va_list& args) {
    switch (spec.length) {
    case Length::Hh: PutNumber(sink, spec, "", conversion, static_cast<unsigned>(static_cast<unsigned char>(va_arg(args, unsigned)))); break;
    // The cast removes the sign extension of a promoted argument: -1 with %hx prints ffff, not
    // ffffffff.
    case Length::H: PutNumber(sink, spec, "", conversion, static_cast<unsigned>(static_cast<unsigned short>(va_arg(args, unsigned)))); break;
    case Length::Ll:
    case Length::IntMax: PutNumber(sink, spec, "ll", conversion, va_arg(args, unsigned long long)); break;
    case Length::Size:
    case Length::PtrDiff: PutNumber(sink, spec, "ll", conversion, static_cast<unsigned long long>(va_arg(args, size_t))); break;
    default: PutNumber(sink, spec, "", conversion, va_arg(args, unsigned)); break;
    }
}

}  // namespace

std::u16string FormatWideV(LPCWSTR format, va_list argsIn, size_t maxChars, bool* cut) {
    Sink sink(maxChars);
    va_list args;
    // Reading from a copy leaves the caller's list where it was, so it can be used for a second
    // pass.
    va_copy(args, argsIn);
    const char16_t* p = format ? format : u"";
    while (*p && !sink.Full()) {
        if (*p != u'%') {
            sink.Put(*p++);
            continue;
        }
        ++p;
        Spec spec;
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" is the zero
        // flag and width 5.
        for (;; ++p) {
            if (*p == u'-') spec.left = true;
            else if (*p == u'+') spec.plus = true;
            else if (*p == u' ') spec.space = true;
            else if (*p == u'#') spec.alt = true;
            else if (*p == u'0') spec.zero = true;
            else break;
        }
        if (*p == u'*' || (*p >= u'0' && *p <= u'9')) {
            bool negative = false;
            spec.width = ReadField(p, args, *p == u'*', &negative);
            // A negative '*' width means left alignment: -6 acts like "%-6".
            if (negative) spec.left = true;
        }
        if (*p == u'.') {
            ++p;
            bool negative = false;
            spec.precision = ReadField(p, args, *p == u'*', &negative);
            // A negative '*' precision counts as none given.
            if (negative) spec.precision = -1;
        }
        // Longer prefixes are tested before their own beginnings; otherwise "hh" would be read as
        // 'h' and the second 'h' taken for the conversion.
        if (p[0] == u'h' && p[1] == u'h') { spec.length = Length::Hh; p += 2; }
        else if (p[0] == u'h') { spec.length = Length::H; ++p; }
        else if (p[0] == u'l' && p[1] == u'l') { spec.length = Length::Ll; p += 2; }
        else if (p[0] == u'l') { spec.length = Length::L; ++p; }
        else if (p[0] == u'w') { spec.length = Length::Wide; ++p; }
        else if (p[0] == u'z') { spec.length = Length::Size; ++p; }
        else if (p[0] == u'j') { spec.length = Length::IntMax; ++p; }
        else if (p[0] == u't') { spec.length = Length::PtrDiff; ++p; }
        else if (p[0] == u'L') { spec.length = Length::LongDouble; ++p; }
        else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { spec.length = Length::Ll; p += 3; }
        else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { spec.length = Length::None; p += 3; }
        else if (p[0] == u'I') { spec.length = Length::Size; ++p; }

        const char16_t conversion = *p;
        // The format ended inside a conversion, which prints nothing: "50%" gives "50".
        if (!conversion) break;
        ++p;
        switch (conversion) {
        case u'd':
        case u'i': PutSigned(sink, spec, static_cast<char>(conversion), args); break;
        case u'u':
        case u'o':
        case u'x':
        case u'X': PutUnsigned(sink, spec, static_cast<char>(conversion), args); break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (spec.length == Length::LongDouble) {
                PutNumber(sink, spec, "L", static_cast<char>(conversion), va_arg(args, long double));
            } else {
                // A float argument arrives here promoted to double, and "%lf" takes this way as
                // well.
                PutNumber(sink, spec, "", static_cast<char>(conversion), va_arg(args, double));
            }
            break;
        case u'c':
        case u'C': {
            // Lower case is wide unless 'h' is given; upper case is narrow unless 'l' or 'w' is
            // given. Strings follow the same rule below.
            const bool narrow = conversion == u'c' ? spec.length == Length::H : spec.length != Length::L && spec.length != Length::Wide;
            const int value = va_arg(args, int);
            if (narrow) {
                const char c[2] = {static_cast<char>(value), 0};
                // The fresh Spec drops precision and the zero flag, as "%.0c" would otherwise lose
                // the character. A character of value zero ends the string at once and leaves only
                // its padding.
                PutNarrowString(sink, Spec{.left = spec.left, .width = spec.width}, c);
            } else {
                const char16_t c[2] = {static_cast<char16_t>(value), 0};
                PutWideString(sink, Spec{.left = spec.left, .width = spec.width}, c);
            }
            break;
        }
        case u's':
        case u'S': {
            const bool narrow = conversion == u's' ? spec.length == Length::H : spec.length != Length::L && spec.length != Length::Wide;
            if (narrow) {
                PutNarrowString(sink, spec, va_arg(args, const char*));
            } else {
                PutWideString(sink, spec, va_arg(args, const char16_t*));
            }
            break;
        }
        case u'p': {
            char buffer[32];
            // Always 16 upper-case digits without a prefix: 0x1A gives 000000000000001A.
            const int n = std::snprintf(buffer, sizeof buffer, "%016llX",
                                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
            std::u16string text;
            for (int i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(buffer[i]));
            PutPadded(sink, Spec{.left = spec.left, .width = spec.width}, text);
            break;
        }
        // The argument is still taken, so that later conversions read their own.
        case u'n':
            // Writing through a caller's pointer from a format is never wanted in a log.
            (void)va_arg(args, void*);
            break;
        default:
            // Takes no argument: "%%" puts one '%', and an unknown "%y" puts "y".
            sink.Put(conversion);
            break;
        }
    }
    va_end(args);
    if (cut) *cut = sink.Cut();
    return sink.Take();
}

std::u16string FormatWide(size_t maxChars, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string text = FormatWideV(format, args, maxChars);
    va_end(args);
    return text;
}

}  // namespace opLogSys::Common
