/*
 * Looks up header values without regard to case, for requests and answers alike, and works out
 * from them whether a connection ends after its answer. The lookups share one linear search, so
 * the first of several equal names wins and a missing header reads as an empty string.
 */
#include "HttpExchange.h"

#include <cctype>

namespace kvo::host {

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

namespace {

const std::string* Find(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (IEquals(n, name)) return &v;
    return nullptr;
}

}  // namespace

bool HttpRequest::Has(std::string_view name) const { return Find(headers, name) != nullptr; }

std::string HttpRequest::Header(std::string_view name) const {
    const std::string* v = Find(headers, name);
    return v ? *v : std::string();
}

bool HttpRequest::ClosesAfter() const {
    if (Http10()) return true;
    // "Connection" holds a list of tokens.
    const std::string value = Header("Connection");
    size_t start = 0;
    // The <= gives an empty value, or the end after a trailing comma, one last empty token; start
    // then passes size and the loop ends. In "keep-alive, close" the tokens start at 0 and 11, and
    // the space before "close" is trimmed.
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string_view token(value.data() + start, end - start);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (IEquals(token, "close")) return true;
        start = end + 1;
    }
    return false;
}

std::string HttpResponse::Header(std::string_view name) const {
    const std::string* v = Find(headers, name);
    return v ? *v : std::string();
}

}  // namespace kvo::host
