/*
 * Cleans and escapes text for the XML answers in a single pass. Each destination has a table that
 * gives every byte value a kind and, where needed, its replacement; For picks the table and Append
 * does the work. Append collects runs of bytes that need no change and copies each run at once,
 * stopping only for a byte to drop, replace or escape. With SSE2 it skips ordinary ASCII sixteen
 * bytes at a time, with the same result as the byte loop. The tables are built on first use and
 * only read afterwards.
 */
#include "XmlText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>

namespace kvo::host::upnp {

namespace {

enum Kind : unsigned char {
    kPlain,      // copied as it is
    kDrop,       // a control character XML 1.0 cannot carry
    kReference,  // written as its reference
    kNonAscii,   // the first byte of a UTF-8 sequence, or a stray one
};

// Replacements are held for ASCII only, so a byte from 0x80 on must not be given the kind
// kReference. The views point at string literals, which live as long as the program.
struct Escapes {
    std::array<Kind, 256> kind{};
    std::array<std::string_view, 128> reference{};
};

Escapes Make(std::initializer_list<std::pair<char, std::string_view>> references) {
    Escapes e;
    // Sets a kind for all 256 values first; the references below then override some of them.
    // Carriage return, for instance, starts as plain and becomes a reference where a table asks
    // for it.
    for (int c = 0; c < 256; ++c) e.kind[c] = c >= 0x80 ? kNonAscii : c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? kDrop : kPlain;
    for (const auto& [c, text] : references) {
        e.kind[static_cast<unsigned char>(c)] = kReference;
        e.reference[static_cast<unsigned char>(c)] = text;
    }
    return e;
}

// XmlText's own: nothing escaped.
const Escapes& Unescaped() {
    static const Escapes e = Make({});
    return e;
}

const Escapes& For(XmlEscape where) {
    static const Escapes content = Make({{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}});
    static const Escapes attribute =
        Make({{'&', "&amp;"}, {'<', "&lt;"}, {'"', "&quot;"}, {'\t', "&#09;"}, {'\n', "&#10;"}, {'\r', "&#13;"}});
    static const Escapes argument = Make({{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\r', "&#13;"}});
    // Each entry is the Content form escaped again as Argument: & becomes "&amp;" and then
    // "&amp;amp;". Content leaves the quote and carriage return alone, so those two are escaped
    // only once.
    static const Escapes contentInArgument =
        Make({{'&', "&amp;amp;"}, {'<', "&amp;lt;"}, {'>', "&amp;gt;"}, {'"', "&quot;"}, {'\r', "&#13;"}});
    // Here > is the one escaped once, since Attribute leaves it plain. Carriage return becomes
    // "&#13;" first, and then its ampersand is escaped.
    static const Escapes attributeInArgument = Make({{'&', "&amp;amp;"}, {'<', "&amp;lt;"}, {'>', "&gt;"}, {'"', "&amp;quot;"},
                                                     {'\t', "&amp;#09;"}, {'\n', "&amp;#10;"}, {'\r', "&amp;#13;"}});
    switch (where) {
        case XmlEscape::Content: return content;
        case XmlEscape::Attribute: return attribute;
        case XmlEscape::Argument: return argument;
        case XmlEscape::ContentInArgument: return contentInArgument;
        case XmlEscape::AttributeInArgument: break;
    }
    return attributeInArgument;
}

// The length of the valid UTF-8 sequence at s, 0 when there is none: not
// overlong, no surrogate, nothing beyond U+10FFFF.
size_t Utf8Length(const unsigned char* s, size_t left) {
    // Reads the first byte without a check, so left must be at least 1.
    const unsigned char c = s[0];
    size_t n = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
    // Refuses a byte that cannot start a sequence, and a sequence cut off by the end of the input,
    // before any later byte is read.
    if (n == 0 || n > left) return 0;
    // Takes the payload bits of the first byte; each following byte adds six. E2 82 AC gives 0x2,
    // then 0x82, then 0x20AC.
    uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused as overlong; ED A0 80
    // gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void Append(std::string& out, std::string_view bytes, const Escapes& e) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    size_t copied = 0;  // bytes[copied, i) are plain, not yet appended
#if defined(__SSE2__)
    // These must cover every printable character that any table escapes. One added to a table but
    // not here, such as an apostrophe, would be skipped unescaped in long text and escaped only
    // near its end.
    const __m128i space = _mm_set1_epi8(0x20), amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                  quote = _mm_set1_epi8('"');
#endif
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen at a time past what cannot need a look: printable ASCII
        // but for the characters some place escapes.
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            // Signed: bytes from 0x80 on count as below the space too.
            const __m128i look = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, amp)),
                                              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, quote)));
            // Bit k stands for byte k, so the lowest set bit is the first byte to look at.
            // "Folders & tracks" gives 0x100, and i moves on by 8. A zero mask must not reach
            // __builtin_ctz, whose result is then undefined.
            const int mask = _mm_movemask_epi8(look);
            if (mask) {
                i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            i += 16;
        }
#endif
        if (i >= n) break;
        // The table still decides, because the vector test flags bytes that this destination may
        // leave plain, such as a quote in Content.
        const Kind k = e.kind[s[i]];
        if (k == kPlain) {
            ++i;
            continue;
        }
        size_t length = 0;
        // A valid sequence stays in the pending run and is copied along with its neighbours.
        if (k == kNonAscii && (length = Utf8Length(s + i, n - i)) != 0) {
            i += length;
            continue;
        }
        // The pending run goes out before the replacement to keep the order. A dropped byte writes
        // nothing after it.
        out.append(bytes.data() + copied, i - copied);
        if (k == kReference) out.append(e.reference[s[i]]);
        else if (k == kNonAscii) out.append("\xEF\xBF\xBD");
        // Moves on by a single byte even after a broken sequence, so what follows is examined
        // afresh: E2 82 41 gives two U+FFFD and then "A".
        copied = ++i;
    }
    out.append(bytes.data() + copied, n - copied);
}

}  // namespace

std::string XmlText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    Append(out, bytes, Unescaped());
    return out;
}

// bytes must not point into out, which may reallocate while it is being appended to.
void AppendXml(std::string& out, std::string_view bytes, XmlEscape where) {
    Append(out, bytes, For(where));
}

void AppendXmlElement(std::string& out, std::string_view name, std::string_view text, XmlEscape where) {
    // Only ContentInArgument escapes the brackets; the other places get real markup. The name is
    // written as given in both cases, so it must need no escaping.
    const bool nested = where == XmlEscape::ContentInArgument;
    out += nested ? "&lt;" : "<";
    out += name;
    out += nested ? "&gt;" : ">";
    AppendXml(out, text, where);
    out += nested ? "&lt;/" : "</";
    out += name;
    out += nested ? "&gt;" : ">";
}

}  // namespace kvo::host::upnp
