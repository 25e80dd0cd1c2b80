/*
 * Turns the search and sort texts of a request into SQL over the track table. Parser reads a
 * search by recursive descent into a tree of SearchNode, and Translate walks that tree, appending
 * to one SqlFragment, so that its parameters stand in the order of the question marks. Sorting
 * needs no tree and is built term by term. Both look properties up in kColumns and copy only the
 * SQL written there, so no property name from a request enters the statement.
 */
#include "SearchCriteria.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace kvo::library {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// m_pos is the one cursor the methods share: what they accept they step over, and Fail reports
// where it stands. The text is only viewed, so it must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    // '*' counts only when it is the whole text, and gives a default node of kind All. An empty
    // text fails in ParsePrimary instead, at character 1.
    std::unique_ptr<SearchNode> Parse() {
        SkipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == '*') {
            ++m_pos;
            SkipSpace();
            if (m_pos != m_text.size()) Fail("nothing after '*'");
            return std::make_unique<SearchNode>();
        }
        auto node = ParseOr();
        SkipSpace();
        if (m_pos != m_text.size()) Fail("'and', 'or' or the end");
        return node;
    }

private:
    [[noreturn]] void Fail(const std::string& expected) const {
        throw CriteriaError(CriteriaError::Kind::Search,
                            "malformed search criteria at character " + std::to_string(m_pos + 1) + ": expected " + expected);
    }

    void SkipSpace() {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
    }

    static bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '@' || c == '_' || c == '.' || c == '-'; }

    // A run of word characters, not consumed.
    std::string_view PeekWord() {
        // The space is stepped over for good although the word is not, so that adding the word's
        // size to m_pos lands just behind it.
        SkipSpace();
        size_t end = m_pos;
        while (end < m_text.size() && IsWordChar(m_text[end])) ++end;
        return m_text.substr(m_pos, end - m_pos);
    }

    // Compares the whole run of word characters, so "order" is not taken for "or". After a
    // mismatch the word is still there for the next keyword to be tried.
    bool TakeKeyword(std::string_view keyword) {
        const std::string_view word = PeekWord();
        if (!EqualsNoCase(word, keyword)) return false;
        m_pos += word.size();
        return true;
    }

    // first is already parsed on entry. A combined node is made only at the first keyword, so a
    // lone operand comes back unwrapped, and A and B and C becomes one node with three children,
    // not nested pairs.
    std::unique_ptr<SearchNode> Combine(SearchNode::Kind kind, std::unique_ptr<SearchNode> first, std::string_view keyword,
                                        std::unique_ptr<SearchNode> (Parser::*next)()) {
        std::unique_ptr<SearchNode> combined;
        while (TakeKeyword(keyword)) {
            if (!combined) {
                combined = std::make_unique<SearchNode>();
                combined->kind = kind;
                combined->children.push_back(std::move(first));
            }
            combined->children.push_back((this->*next)());
        }
        return combined ? std::move(combined) : std::move(first);
    }

    // Each operand of 'or' is a whole 'and' chain, which makes 'and' bind tighter: A or B and C is
    // read as A or (B and C).
    std::unique_ptr<SearchNode> ParseOr() { return Combine(SearchNode::Kind::Or, ParseAnd(), "or", &Parser::ParseAnd); }

    std::unique_ptr<SearchNode> ParseAnd() { return Combine(SearchNode::Kind::And, ParsePrimary(), "and", &Parser::ParsePrimary); }

    std::unique_ptr<SearchNode> ParsePrimary() {
        SkipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == '(') {
            ++m_pos;
            auto inner = ParseOr();
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != ')') Fail("')'");
            ++m_pos;
            return inner;
        }
        auto node = std::make_unique<SearchNode>();
        node->kind = SearchNode::Kind::Compare;
        const std::string_view property = PeekWord();
        if (property.empty() || property.find(':') == std::string_view::npos) {
            if (property.empty() || property[0] != '@') Fail("a property such as dc:title or '('");
        }
        node->property = std::string(property);
        m_pos += property.size();
        node->op = ParseOperator();
        SkipSpace();
        if (node->op == SearchNode::Op::Exists) {
            const std::string_view word = PeekWord();
            if (!EqualsNoCase(word, "true") && !EqualsNoCase(word, "false")) Fail("true or false");
            node->value = Lower(word);
            m_pos += word.size();
        } else {
            node->value = ParseQuoted();
        }
        return node;
    }

    SearchNode::Op ParseOperator() {
        SkipSpace();
        using Op = SearchNode::Op;
        // Longer symbols come first: if "<" were tried before "<=", the "=" would be left over and
        // fail where a quoted value is expected.
        static constexpr std::pair<std::string_view, Op> kSymbols[] = {
            {"!=", Op::NotEqual}, {"<=", Op::LessEqual}, {">=", Op::GreaterEqual}, {"=", Op::Equal}, {"<", Op::Less}, {">", Op::Greater}};
        for (const auto& [symbol, op] : kSymbols) {
            if (m_text.substr(m_pos, symbol.size()) == symbol) {
                m_pos += symbol.size();
                return op;
            }
        }
        static constexpr std::pair<std::string_view, Op> kWords[] = {{"contains", Op::Contains},       {"doesNotContain", Op::DoesNotContain},
                                                                     {"derivedfrom", Op::DerivedFrom}, {"startsWith", Op::StartsWith},
                                                                     {"exists", Op::Exists}};
        for (const auto& [word, op] : kWords)
            if (TakeKeyword(word)) return op;
        Fail("an operator (=, !=, <, <=, >, >=, contains, doesNotContain, derivedfrom, startsWith, exists)");
    }

    std::string ParseQuoted() {
        if (m_pos >= m_text.size() || m_text[m_pos] != '"') Fail("a quoted value");
        ++m_pos;
        std::string value;
        while (m_pos < m_text.size() && m_text[m_pos] != '"') {
            // Only a quote or a backslash may follow. The push below then takes that character
            // literally, so an escaped quote does not end the value: "a\"b" gives a"b.
            if (m_text[m_pos] == '\\') {
                ++m_pos;
                if (m_pos >= m_text.size() || (m_text[m_pos] != '"' && m_text[m_pos] != '\\')) Fail("\\\" or \\\\ after a backslash");
            }
            value.push_back(m_text[m_pos++]);
        }
        if (m_pos >= m_text.size()) Fail("the closing quote");
        ++m_pos;
        return value;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// The properties kept, as columns of the track table.
struct Column {
    std::string_view property;
    std::string_view sql;
    bool number;
};

// The sql text is pasted into the statement as it stands, so it must use the alias t. For dc:date,
// %04d pads the year to four digits, which makes text order follow year order; a year of 0 or less
// becomes an empty text.
constexpr Column kColumns[] = {
    {"dc:title", "t.title", false},
    {"dc:creator", "t.artist", false},
    {"upnp:artist", "t.artist", false},
    {"upnp:album", "t.album", false},
    {"upnp:genre", "t.genre", false},
    {"upnp:originalTrackNumber", "t.track_no", true},
    // A date of the year alone, as "2001-01-01": sorted and compared as text.
    {"dc:date", "(CASE WHEN t.year > 0 THEN printf('%04d-01-01', t.year) ELSE '' END)", false},
};

// Names match exactly, letter case included. Null means the property is not kept, which Translate
// turns into a constant condition and SortToSql into an error.
const Column* FindColumn(std::string_view property) {
    for (const Column& c : kColumns)
        if (c.property == property) return &c;
    return nullptr;
}

// The class is the same for all tracks, so the answer does not depend on the row and is settled
// before any SQL runs.
bool ClassMatches(SearchNode::Op op, const std::string& value) {
    const std::string cls = Lower(kTrackClass);
    const std::string v = Lower(value);
    using Op = SearchNode::Op;
    switch (op) {
        case Op::Equal: return cls == v;
        case Op::NotEqual: return cls != v;
        // The match must end at a dot or at the end of the class: "object.item" is followed by '.'
        // and matches, while "object.item.aud" is followed by 'i' and does not.
        case Op::DerivedFrom: return cls.rfind(v, 0) == 0 && (cls.size() == v.size() || cls[v.size()] == '.');
        case Op::Contains: return cls.find(v) != std::string::npos;
        case Op::DoesNotContain: return cls.find(v) == std::string::npos;
        case Op::StartsWith: return cls.rfind(v, 0) == 0;
        case Op::Exists: return v == "true";
        case Op::Less: return cls < v;
        case Op::LessEqual: return cls <= v;
        case Op::Greater: return cls > v;
        case Op::GreaterEqual: return cls >= v;
    }
    return false;
}

std::string_view Comparison(SearchNode::Op op) {
    using Op = SearchNode::Op;
    switch (op) {
        case Op::Equal: return " = ";
        case Op::NotEqual: return " <> ";
        case Op::Less: return " < ";
        case Op::LessEqual: return " <= ";
        case Op::Greater: return " > ";
        case Op::GreaterEqual: return " >= ";
        default: return {};
    }
}

// Appends one complete condition; the brackets round And and Or keep the tree's grouping whatever
// stands around it. Each "?" written needs one value pushed to params, in the same order.
void Translate(const SearchNode& node, SqlFragment& out) {
    using Kind = SearchNode::Kind;
    using Op = SearchNode::Op;
    switch (node.kind) {
        case Kind::All: out.sql += "1"; return;
        case Kind::And:
        case Kind::Or: {
            out.sql += "(";
            for (size_t i = 0; i < node.children.size(); ++i) {
                if (i) out.sql += node.kind == Kind::And ? " AND " : " OR ";
                Translate(*node.children[i], out);
            }
            out.sql += ")";
            return;
        }
        case Kind::Compare: break;
    }
    if (node.property == "upnp:class") {
        out.sql += ClassMatches(node.op, node.value) ? "1" : "0";
        return;
    }
    const Column* column = FindColumn(node.property);
    // Comparisons are all false here, != and doesNotContain included; only exists false holds.
    if (!column) {
        // No item has it.
        out.sql += node.op == Op::Exists && node.value == "false" ? "1" : "0";
        return;
    }
    const std::string sql(column->sql);
    if (node.op == Op::Exists) {
        const bool wanted = node.value == "true";
        out.sql += column->number ? "(" + sql + (wanted ? " > 0)" : " <= 0)") : "(" + sql + (wanted ? " <> '')" : " = '')");
        return;
    }
    if (column->number) {
        int64_t number = 0;
        const char* begin = node.value.data();
        const char* end = begin + node.value.size();
        const auto [ptr, ec] = std::from_chars(begin, end, number);
        const std::string_view compare = Comparison(node.op);
        // The whole value must be a number that fits int64_t: "7" passes, while "7a", " 7" and an
        // empty value throw. The operator is looked at later, so contains "x" throws but contains
        // "7" just matches nothing.
        if (ec != std::errc() || ptr != end) {
            throw CriteriaError(CriteriaError::Kind::Search, node.property + " takes a number, not \"" + node.value + "\"");
        }
        if (compare.empty()) {
            out.sql += "0";
            return;
        }
        out.sql += "(" + sql + std::string(compare) + "?)";
        out.params.emplace_back(number);
        return;
    }
    // instr counts positions from 1, so > 0 means anywhere and = 1 means at the start. Unlike
    // LIKE, it takes % and _ in the value as plain characters.
    switch (node.op) {
        case Op::Contains: out.sql += "(instr(lower(" + sql + "), lower(?)) > 0)"; break;
        case Op::DoesNotContain: out.sql += "(instr(lower(" + sql + "), lower(?)) = 0)"; break;
        case Op::StartsWith: out.sql += "(instr(lower(" + sql + "), lower(?)) = 1)"; break;
        // Returns instead of breaking: "0" has no "?", so no parameter may be pushed.
        case Op::DerivedFrom: out.sql += "0"; return;
        default: out.sql += "(" + sql + std::string(Comparison(node.op)) + "? COLLATE NOCASE)"; break;
    }
    out.params.emplace_back(node.value);
}

}  // namespace

std::unique_ptr<SearchNode> ParseSearchCriteria(std::string_view text) { return Parser(text).Parse(); }

SqlFragment SearchToSql(const SearchNode& node) {
    SqlFragment out;
    Translate(node, out);
    return out;
}

std::string SortToSql(std::string_view text) {
    std::string order;
    size_t pos = 0;
    // After a trailing comma pos equals the size, and <= lets that empty last term be seen, so
    // "dc:title," throws. When no comma is left, pos becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view term = text.substr(pos, comma - pos);
        while (!term.empty() && std::isspace(static_cast<unsigned char>(term.front()))) term.remove_prefix(1);
        while (!term.empty() && std::isspace(static_cast<unsigned char>(term.back()))) term.remove_suffix(1);
        if (term.empty()) {
            if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
            throw CriteriaError(CriteriaError::Kind::Sort, "malformed sort criteria: an empty term");
        }
        bool descending = false;
        if (term.front() == '+' || term.front() == '-') {
            descending = term.front() == '-';
            term.remove_prefix(1);
        }
        // Sorting by a class that all tracks share changes nothing, so the term is dropped;
        // "upnp:class" alone gives an empty order.
        if (term != "upnp:class") {
            const Column* column = FindColumn(term);
            if (!column) throw CriteriaError(CriteriaError::Kind::Sort, "cannot sort by " + std::string(term));
            if (!order.empty()) order += ", ";
            // "+dc:title,-upnp:originalTrackNumber" becomes "t.title COLLATE NOCASE ASC,
            // t.track_no DESC".
            order += std::string(column->sql) + (column->number ? "" : " COLLATE NOCASE") + (descending ? " DESC" : " ASC");
        }
        pos = comma + 1;
    }
    return order;
}

}  // namespace kvo::library
