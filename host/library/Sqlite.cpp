/*
 * Wraps SQLite's C interface so that connections, prepared statements and transactions are
 * released by destructors, and failures to open, prepare, run or commit become Failure exceptions.
 * A Statement is compiled once, then goes round a cycle: Reset, Bind calls in parameter order,
 * Step with column reads, or Run when no rows are wanted. A Transaction left by an exception
 * before Commit is rolled back.
 */
#include "Sqlite.h"

namespace kvo::library::sql {

Database::Database(const std::filesystem::path& file) {
    // No count of SQLite's memory is kept: it took a process-wide mutex at
    // every allocation. Only possible before SQLite first starts, so once.
    static const int unused = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)unused;
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one Database at
    // the same time.
    const int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, which owns the message: the text is copied
        // first, then the handle closed here, as a throwing constructor gets no destructor call.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw Failure(rc, file.string() + ": " + message);
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Another connection of this process may hold the write lock briefly.
    sqlite3_busy_timeout(m_db, 5000);
}

Database::~Database() { sqlite3_close_v2(m_db); }

void Database::Throw(int code, std::string_view what) const {
    throw Failure(code, std::string(what) + ": " + sqlite3_errmsg(m_db));
}

void Database::Exec(std::string_view text) {
    const std::string statement(text);
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, statement.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw Failure(rc, message);
    }
}

int64_t Database::QueryInt(std::string_view text) {
    Statement s(*this, text);
    // Gives 0 for no row as well as for a NULL.
    return s.Step() ? s.Int(0) : 0;
}

Statement::Statement(Database& db, std::string_view text) : m_db(db) {
    const int rc = sqlite3_prepare_v3(db.get(), text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    if (rc != SQLITE_OK) db.Throw(rc, "preparing a statement");
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Statement& Statement::Reset() {
    // sqlite3_reset keeps the bound values, so they are cleared separately; parameters count from
    // 1.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    m_next = 1;
    return *this;
}

Statement& Statement::Bind(int64_t value) {
    sqlite3_bind_int64(m_stmt, m_next++, value);
    return *this;
}

Statement& Statement::Bind(std::string_view text) {
    // An empty view may have no data; SQLite would take that for NULL.
    sqlite3_bind_text64(m_stmt, m_next++, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::BindKept(std::string_view text) {
    // SQLITE_STATIC makes no copy: the caller's bytes must stay unchanged until the parameter is
    // bound anew or Reset.
    sqlite3_bind_text64(m_stmt, m_next++, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

Statement& Statement::Bind(std::span<const uint8_t> blob) {
    sqlite3_bind_blob64(m_stmt, m_next++, blob.data(), blob.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindKept(std::span<const uint8_t> blob) {
    sqlite3_bind_blob64(m_stmt, m_next++, blob.data(), blob.size(), SQLITE_STATIC);
    return *this;
}

Statement& Statement::BindNull() {
    sqlite3_bind_null(m_stmt, m_next++);
    return *this;
}

Statement& Statement::Bind(const SqlValue& value) {
    if (const auto* n = std::get_if<int64_t>(&value)) return Bind(*n);
    return Bind(std::string_view(std::get<std::string>(value)));
}

Statement& Statement::Bind(const std::vector<SqlValue>& values) {
    // Continues from the next free parameter: after one earlier Bind, two values fill parameters 2
    // and 3.
    for (const SqlValue& v : values) Bind(v);
    return *this;
}

bool Statement::Step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Ends the failed run so that it holds no locks; the connection still has the error text for
    // Throw.
    sqlite3_reset(m_stmt);
    m_db.Throw(rc, "running a statement");
}

void Statement::Run() {
    while (Step()) {
    }
    // Ends the run but leaves bindings and m_next alone, so Reset must come before binding again.
    sqlite3_reset(m_stmt);
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::string Statement::Text(int column) const {
    // Fetched before the length, since conversion to text can change the byte count.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
}

std::vector<uint8_t> Statement::Blob(int column) const {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
    return data ? std::vector<uint8_t>(data, data + sqlite3_column_bytes(m_stmt, column)) : std::vector<uint8_t>();
}

// The view points into SQLite's memory and dies with the next Step or Reset, or a conversion of
// that column.
std::string_view Statement::Bytes(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return data ? std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string_view();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock now, waiting up to the busy timeout, rather than at the first
// write.
Transaction::Transaction(Database& db) : m_db(db) { m_db.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!m_done) sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
    m_db.Exec("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
    m_done = true;
}

}  // namespace kvo::library::sql
