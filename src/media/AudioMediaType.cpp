/*
 * Tests file paths by their last four characters and parses linear-PCM media types into sample
 * rate, channel count and sample size. The constructor splits the string with NextToken, first at
 * semicolons and then at equals signs inside a parameter, and converts the two known values with
 * ToLong. It sets its members last, once the type has been recognised, and throws a plain HRESULT
 * otherwise. IsAcceptedPcmMediaType builds a temporary object and turns that exception into false.
 */
#include "media/AudioMediaType.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <win/winerror.h>

namespace {

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// The next token after pos, leading delimiters skipped, as the C library's
// tokenizer gives it; nothing when only delimiters are left.
std::optional<std::u16string_view> NextToken(std::u16string_view s, size_t& pos, char16_t delimiter) {
    while (pos < s.size() && s[pos] == delimiter) ++pos;
    if (pos >= s.size()) return std::nullopt;
    const size_t start = pos;
    while (pos < s.size() && s[pos] != delimiter) ++pos;
    const std::u16string_view token = s.substr(start, pos - start);
    if (pos < s.size()) ++pos;
    return token;
}

bool IsCSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The C library's conversion to a 32-bit long: white space, sign, digits up
// to the first non-digit, 0 without digits, saturated at the limits instead
// of wrapping (so that no huge value aliases an accepted rate).
LONG ToLong(std::u16string_view s) {
    size_t i = 0;
    while (i < s.size() && IsCSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    int64_t value = 0;
    // One above the largest LONG, so that -2147483648 comes out exact while a positive 2147483648
    // is cut to 2147483647 at the end. Clamping after each digit also keeps the 64-bit product far
    // from overflow.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<LONG>::max()} + 1;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        value = value * 10 + (s[i] - u'0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<LONG>(-value);
    return value > std::numeric_limits<LONG>::max() ? std::numeric_limits<LONG>::max() : static_cast<LONG>(value);
}

}  // namespace

bool IsAcceptedExtension(std::u16string_view path) {
    // The size test keeps size() - 4 from wrapping around on a short path.
    const std::u16string_view last = path.size() > 4 ? path.substr(path.size() - 4) : path;
    return EqualsIgnoreCase(last, u".mp3") || EqualsIgnoreCase(last, u".wav") || EqualsIgnoreCase(last, u".rmp");
}

CAudioMediaType::CAudioMediaType(std::u16string_view mediaType) {
    size_t pos = 0;
    const std::u16string_view type = NextToken(mediaType, pos, u';').value_or(mediaType);
    // Still starts with the semicolon, which NextToken skips: "audio/L16;rate=48000" leaves
    // ";rate=48000".
    const std::u16string_view parameters = mediaType.substr(type.size());

    std::map<std::u16string, std::u16string, std::less<>> values;
    pos = 0;
    while (const auto parameter = NextToken(parameters, pos, u';')) {
        size_t at = 0;
        const auto key = NextToken(*parameter, at, u'=');
        if (!key) continue;
        const auto value = NextToken(*parameter, at, u'=');
        // A key without a value is stored with empty text, so "rate" alone gives 0 and not the
        // default. Keys keep their letter case: "Rate=48000" is not found below and 44,100
        // applies.
        values.emplace(std::u16string(*key), std::u16string(value.value_or(std::u16string_view())));
    }

    const auto rate = values.find(std::u16string_view(u"rate"));
    const auto channels = values.find(std::u16string_view(u"channels"));
    const LONG sampleRate = rate == values.end() ? 44100 : ToLong(rate->second);
    const LONG channelCount = channels == values.end() ? 1 : ToLong(channels->second);

    const std::u16string_view head = mediaType.substr(0, 9);
    LONG bits;
    if (EqualsIgnoreCase(head, u"audio/L16"))
        bits = 16;
    else if (EqualsIgnoreCase(head, u"audio/L24"))
        bits = 24;
    else
        throw HRESULT(E_INVALIDARG);

    m_lSampleRate = sampleRate;
    m_lChannelCount = channelCount;
    m_lBitsPerSample = bits;
}

bool IsAcceptedPcmMediaType(std::u16string_view mediaType) {
    try {
        const CAudioMediaType type(mediaType);
        // A type that names no channels counts as mono and is therefore refused here.
        return (type.GetSampleRate() == 44100 || type.GetSampleRate() == 48000) && type.GetChannelCount() == 2 &&
               type.GetBitsPerSample() == 16;
    } catch (HRESULT) {
        return false;
    }
}
