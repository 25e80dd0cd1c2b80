// The criteria parser: the tree it builds, precedence, quoting, and a clear
// error for every malformed text.
#include <gtest/gtest.h>

#include "SearchCriteria.h"

namespace kvo::library {
namespace {

// The tree in a compact text form: (and a b), (or a b), property op "value".
std::string Show(const SearchNode& n) {
    // Writes And and Or by calling itself for each child; a Compare leaves the switch for the
    // common ending below. Brackets show the grouping, so two trees that differ only in precedence
    // give different texts.
    switch (n.kind) {
        case SearchNode::Kind::All: return "*";
        case SearchNode::Kind::And:
        case SearchNode::Kind::Or: {
            std::string out = n.kind == SearchNode::Kind::And ? "(and" : "(or";
            for (const auto& c : n.children) out += " " + Show(*c);
            return out + ")";
        }
        case SearchNode::Kind::Compare: break;
    }
    // Indexed by the operator's enum value, so the order here must follow that of the enum. An
    // operator added there needs its text at the same place.
    static const char* kOps[] = {"=", "!=", "<", "<=", ">", ">=", "contains", "doesNotContain", "derivedfrom", "startsWith", "exists"};
    // The value is printed as stored, without escaping it again, so the expected texts show what
    // the parser made of the backslashes.
    return n.property + " " + kOps[static_cast<int>(n.op)] + " \"" + n.value + "\"";
}

struct ParseCase {
    const char* text;
    const char* tree;
};

class Parses : public testing::TestWithParam<ParseCase> {};

// The parser throws on bad text, and that would fail the case, so the result is used without a
// check.
TEST_P(Parses, IntoTheTree) { EXPECT_EQ(Show(*ParseSearchCriteria(GetParam().text)), GetParam().tree); }

INSTANTIATE_TEST_SUITE_P(
    Library, Parses,
    testing::Values(ParseCase{"*", "*"}, ParseCase{"  *  ", "*"},
                    ParseCase{"upnp:class derivedfrom \"object.item.audioItem\"", "upnp:class derivedfrom \"object.item.audioItem\""},
                    ParseCase{"dc:title contains \"x\" and upnp:artist = \"y\" or upnp:album = \"z\"",
                              "(or (and dc:title contains \"x\" upnp:artist = \"y\") upnp:album = \"z\")"},
                    ParseCase{"dc:title contains \"x\" and (upnp:artist = \"y\" or upnp:album = \"z\")",
                              "(and dc:title contains \"x\" (or upnp:artist = \"y\" upnp:album = \"z\"))"},
                    ParseCase{"a:b=\"1\" AND a:c!=\"2\" and a:d>=\"3\"", "(and a:b = \"1\" a:c != \"2\" a:d >= \"3\")"},
                    ParseCase{"dc:title = \"say \\\"hi\\\" \\\\ bye\"", "dc:title = \"say \"hi\" \\ bye\""},
                    ParseCase{"@refID exists false", "@refID exists \"false\""},
                    ParseCase{"((dc:title doesNotContain \"a\"))", "dc:title doesNotContain \"a\""},
                    ParseCase{"upnp:genre startsWith \"Ja\"", "upnp:genre startsWith \"Ja\""}));

class Rejects : public testing::TestWithParam<const char*> {};

// Caught by hand and not with EXPECT_THROW, because the kind and the message are checked too. The
// message has to say what was expected.
TEST_P(Rejects, WithASearchError) {
    try {
        ParseSearchCriteria(GetParam());
        FAIL() << "accepted: " << GetParam();
    } catch (const CriteriaError& e) {
        EXPECT_EQ(e.kind(), CriteriaError::Kind::Search);
        EXPECT_NE(std::string(e.what()).find("expected"), std::string::npos) << e.what();
    }
}

// Some near misses: "*" can't be combined with anything, a property needs its prefix, a value
// needs both quotes, and \q is no known escape. A complete comparison followed by a stray bracket
// is refused as well, so the whole text must be used up.
INSTANTIATE_TEST_SUITE_P(Library, Rejects,
                         testing::Values("", "dc:title", "dc:title = x", "dc:title = \"x", "dc:title ~ \"x\"", "dc:title = \"x\" and",
                                         "(dc:title = \"x\"", "dc:title = \"x\")", "dc:title = \"x\" nor dc:title = \"y\"",
                                         "dc:title exists maybe", "* and dc:title = \"x\"", "title = \"x\"", "dc:title = \"a\\q\""));

TEST(SearchSql, ValuesAreBoundNeverSpliced) {
    const auto tree = ParseSearchCriteria("dc:title contains \"'; DROP TABLE tracks; --\" or upnp:originalTrackNumber > \"3\"");
    const SqlFragment sql = SearchToSql(*tree);
    EXPECT_EQ(sql.sql.find("DROP"), std::string::npos);
    ASSERT_EQ(sql.params.size(), 2u);
    EXPECT_EQ(std::get<std::string>(sql.params[0]), "'; DROP TABLE tracks; --");
    // The track number is bound as an integer, so 10 compares as greater than 3, which it would
    // not as text. The parameters come in the order of the criteria.
    EXPECT_EQ(std::get<int64_t>(sql.params[1]), 3);
}

TEST(SearchSql, ANumberPropertyTakesNumbersOnly) {
    // The parser takes this text, since it doesn't know the types of properties. The error comes
    // only when the tree is turned into SQL.
    const auto tree = ParseSearchCriteria("upnp:originalTrackNumber = \"three\"");
    EXPECT_THROW(SearchToSql(*tree), CriteriaError);
}

TEST(SortSql, KnownPropertiesInOrder) {
    // No criteria give an empty text, so a caller must leave out the ORDER BY in that case.
    EXPECT_EQ(SortToSql(""), "");
    EXPECT_EQ(SortToSql("+dc:title,-upnp:artist"), "t.title COLLATE NOCASE ASC, t.artist COLLATE NOCASE DESC");
    EXPECT_EQ(SortToSql("upnp:originalTrackNumber"), "t.track_no ASC");
    // Spaces around a name are dropped and a missing sign means ascending. upnp:class is accepted
    // but adds no column, so it leaves no stray comma behind.
    EXPECT_EQ(SortToSql(" upnp:album , +upnp:class"), "t.album COLLATE NOCASE ASC");
}

TEST(SortSql, UnknownOrMalformedIsASortError) {
    // An empty item between commas or a sign without a name is an error, though a wholly empty
    // text is not. In the last one everything up to the end counts as the name, so nothing after
    // the semicolon gets into the SQL.
    for (const char* text : {"+dc:nothing", "dc:title,,upnp:album", "+", "dc:title;DROP"}) {
        try {
            SortToSql(text);
            // Reports and goes on with the next text, where FAIL would leave the test.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const CriteriaError& e) {
            EXPECT_EQ(e.kind(), CriteriaError::Kind::Sort) << text;
        }
    }
}

}  // namespace
}  // namespace kvo::library
