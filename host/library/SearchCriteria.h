// The search and sort criteria of a ContentDirectory request, parsed into a
// tree and turned into SQL over the track table (alias "t") with every value
// a bound parameter.
//
//   searchCrit  := '*' | orExp
//   orExp       := andExp ('or' andExp)*
//   andExp      := primary ('and' primary)*
//   primary     := '(' orExp ')' | property op "quoted value" | property 'exists' ('true'|'false')
//   op          := '=' | '!=' | '<' | '<=' | '>' | '>=' | 'contains' | 'doesNotContain' | 'derivedfrom' | 'startsWith'
//
// String comparisons ignore letter case. A well-formed property the library
// does not keep is a property no item has.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvo::library {

// The class every track is.
inline constexpr std::string_view kTrackClass = "object.item.audioItem.musicTrack";

class CriteriaError : public std::runtime_error {
public:
    enum class Kind { Search, Sort };
    CriteriaError(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct SearchNode {
    enum class Kind { All, And, Or, Compare };
    enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Contains, DoesNotContain, DerivedFrom, StartsWith, Exists };
    Kind kind = Kind::All;
    std::vector<std::unique_ptr<SearchNode>> children;  // And, Or
    std::string property;                              // Compare
    Op op = Op::Equal;
    std::string value;  // unquoted; "true"/"false" for Exists
};

// Throws CriteriaError (Search) with the position and what was expected.
std::unique_ptr<SearchNode> ParseSearchCriteria(std::string_view text);

using SqlValue = std::variant<int64_t, std::string>;

struct SqlFragment {
    std::string sql;
    std::vector<SqlValue> params;
};

// The WHERE condition of a parsed tree.
SqlFragment SearchToSql(const SearchNode& node);

// "+dc:title,-upnp:artist": the ORDER BY terms (without the keyword), empty
// for an empty text. Throws CriteriaError (Sort) for an unknown property or a
// malformed list.
std::string SortToSql(std::string_view text);

}  // namespace kvo::library
