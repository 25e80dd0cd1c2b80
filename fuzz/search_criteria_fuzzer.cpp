// The library's search and sort criteria, as a control point sends them: the
// text is parsed; accepted criteria must become SQL that SQLite prepares
// against the index's track columns with exactly as many parameters as
// values bound, and no value may reach the SQL text itself. The same text is
// also tried as sort criteria.
#include <sqlite3.h>

#include <algorithm>

#include "FuzzSupport.h"
#include "SearchCriteria.h"

namespace {

sqlite3* Db() {
    static sqlite3* db = [] {
        sqlite3* d = nullptr;
        sqlite3_open(":memory:", &d);
        sqlite3_exec(d,
                     "CREATE TABLE tracks(id INTEGER PRIMARY KEY, title TEXT, artist TEXT, album TEXT, genre TEXT, "
                     "track_no INTEGER, year INTEGER)",
                     nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

void CheckPrepares(const std::string& sql, int parameters) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(Db(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) kvo::fuzz::Report("SQLite refuses: " + sql + ": " + sqlite3_errmsg(Db()));
    FUZZ_CHECK(rc == SQLITE_OK);
    FUZZ_CHECK(sqlite3_bind_parameter_count(stmt) == parameters);
    sqlite3_finalize(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using kvo::library::CriteriaError;
    try {
        const auto tree = kvo::library::ParseSearchCriteria(text);
        FUZZ_CHECK(tree != nullptr);
        try {
            const kvo::library::SqlFragment where = kvo::library::SearchToSql(*tree);
            // Only the fixed fragments make the text: quotes never appear in it.
            FUZZ_CHECK(where.sql.find('"') == std::string::npos);
            FUZZ_CHECK(std::count(where.sql.begin(), where.sql.end(), '?') == static_cast<long>(where.params.size()));
            CheckPrepares("SELECT t.id FROM tracks t WHERE " + where.sql, static_cast<int>(where.params.size()));
        } catch (const CriteriaError& e) {
            FUZZ_CHECK(e.kind() == CriteriaError::Kind::Search);
        }
    } catch (const CriteriaError& e) {
        FUZZ_CHECK(e.kind() == CriteriaError::Kind::Search);
        FUZZ_CHECK(std::string_view(e.what()).find("expected") != std::string_view::npos);
    }
    try {
        const std::string order = kvo::library::SortToSql(text);
        if (!order.empty()) CheckPrepares("SELECT t.id FROM tracks t ORDER BY " + order, 0);
    } catch (const CriteriaError& e) {
        FUZZ_CHECK(e.kind() == CriteriaError::Kind::Sort);
    }
    return 0;
}
