// A thin RAII layer over SQLite's C API: connections and statements that are always closed
// and finalised, positional binding with a checked parameter count, strict column reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mx::sqlite {

// The two flag sets the program opens with.
inline constexpr int kReadWriteFlags = 0x8046;  // READWRITE | CREATE | URI | NOMUTEX
inline constexpr int kReadOnlyFlags = 0x8001;   // READONLY | NOMUTEX
inline constexpr int kBusyTimeoutMs = 5000;

inline constexpr const char* kNoRows = "Query returned no rows";

// An owned connection; closed on destruction. Empty when default-constructed.
class Connection {
  public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // SQLite's message for the connection's last error.
    std::string error_text() const;
    // The errno of the last system call that failed under the connection (0 when none).
    int system_errno() const;
    // Whether the last failure was another connection holding the database (SQLITE_BUSY or
    // SQLITE_LOCKED) beyond the busy time-out.
    bool busy() const;
    // How long a statement waits for another connection's lock before it fails as busy.
    void set_busy_timeout(int ms);

  private:
    sqlite3* db_ = nullptr;
};

// A bound value: NULL, a 64-bit integer or UTF-8 text (copied by SQLite when bound).
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// NULL when absent, else the text.
inline Value opt_text(const std::optional<std::string>& s) {
    if (s) return std::string_view(*s);
    return nullptr;
}

// A compiled statement; finalised on destruction.
class Statement {
  public:
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
    // Adopts a compiled statement of `db`.
    Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    bool compiled() const { return st_ != nullptr; }

    // Binds ?1..?n by position; fails before anything runs when n differs from the
    // statement's parameter count.
    Status bind(std::initializer_list<Value> values);

    // true: a row is ready; false: the statement is done.
    Result<bool> step();

    // Strict reads: another storage class fails; plain text/integer also fail on NULL.
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> opt_int64(int col) const;
    // Any storage class as SQLite converts it to text (numbers in their text form, a BLOB's
    // bytes unchanged); none for NULL.
    Result<std::optional<std::string>> converted_text(int col) const;

  private:
    Error type_error(int col, int got, const char* wanted) const;

    sqlite3* db_;
    sqlite3_stmt* st_;
};

// sqlite3_open_v2 with `flags`, then a 5000 ms busy time-out. A plain path, never a URI.
Result<Connection> open_database(const std::filesystem::path& path, int flags);

// Compiles one statement. SQL that holds no statement (blank or comments only) fails too.
Result<Statement> prepare(Connection& conn, std::string_view sql);

// Runs each statement of `sql` in turn, each in its own automatic transaction; rows that a
// statement returns are stepped past. Stops at the first failure.
Status execute_batch(Connection& conn, std::string_view sql);

// Runs one statement with `values`; returns the number of changed rows.
Result<std::int64_t> execute(Connection& conn, std::string_view sql,
                             std::initializer_list<Value> values = {});

// Runs a query and reads its first row with `read(const Statement&) -> Result<T>`;
// kNoRows when there is none.
template <class F>
auto query_row(Connection& conn, std::string_view sql, std::initializer_list<Value> values,
               F&& read) -> decltype(read(std::declval<const Statement&>())) {
    MX_TRY_ASSIGN(Statement st, prepare(conn, sql));
    MX_TRY(st.bind(values));
    MX_TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) return err(kNoRows);
    return read(static_cast<const Statement&>(st));
}

// The first column of the first row as text.
Result<std::string> query_text(Connection& conn, std::string_view sql,
                               std::initializer_list<Value> values = {});

std::int64_t last_insert_rowid(Connection& conn);

// Runs `body(conn) -> Status` inside BEGIN IMMEDIATE ... COMMIT; any failure rolls the whole
// transaction back and is returned.
template <class F>
Status transaction(Connection& conn, F&& body) {
    MX_TRY(execute_batch(conn, "BEGIN IMMEDIATE"));
    Status s = body(conn);
    if (s) s = execute_batch(conn, "COMMIT");
    if (!s) (void)execute_batch(conn, "ROLLBACK");
    return s;
}

}  // namespace mx::sqlite
