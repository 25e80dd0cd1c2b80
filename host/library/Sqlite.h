// The few SQLite calls the index makes, behind owners that finalise and
// close, and a failure that carries SQLite's own message. Values reach SQL
// only as bound parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "SearchCriteria.h"

namespace kvo::library::sql {

class Failure : public std::runtime_error {
public:
    Failure(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    // The primary result code (SQLITE_CORRUPT, SQLITE_NOTADB, ...).
    int code() const { return m_code & 0xff; }

private:
    int m_code;
};

class Database;

class Statement {
public:
    Statement(Database& db, std::string_view text);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds in order from the first parameter on, after a reset.
    Statement& Reset();
    Statement& Bind(int64_t value);
    Statement& Bind(std::string_view text);
    // Text that stays unchanged until the statement is next reset: SQLite
    // reads it where it is instead of copying it.
    Statement& BindKept(std::string_view text);
    Statement& Bind(std::span<const uint8_t> blob);
    // Bound in place: the bytes must live until the statement is reset.
    Statement& BindKept(std::span<const uint8_t> blob);
    Statement& BindNull();
    Statement& Bind(const SqlValue& value);
    Statement& Bind(const std::vector<SqlValue>& values);
    // True while a row is there.
    bool Step();
    // Steps once and resets: for statements without rows.
    void Run();

    int64_t Int(int column) const;
    std::string Text(int column) const;
    std::vector<uint8_t> Blob(int column) const;
    // The column's bytes in place, good until the statement steps or resets.
    std::string_view Bytes(int column) const;
    bool IsNull(int column) const;

private:
    Database& m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_next = 1;
};

class Database {
public:
    // Opens (creating) a database file; throws Failure.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* get() const { return m_db; }
    // Statements without parameters; throws Failure.
    void Exec(std::string_view text);
    int64_t QueryInt(std::string_view text);
    // The rowid of the last row an INSERT made on this connection.
    int64_t LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }
    [[noreturn]] void Throw(int code, std::string_view what) const;

private:
    sqlite3* m_db = nullptr;
};

// BEGIN IMMEDIATE until Commit; rolled back when left without one.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    void Commit();

private:
    Database& m_db;
    bool m_done = false;
};

}  // namespace kvo::library::sql
