/*
 * Implements the RAII wrappers over SQLite's C API. Connection and Statement own their handles and
 * release them with sqlite3_close_v2 and sqlite3_finalize; a moved-from object holds null and
 * releases nothing. Each query goes through prepare, bind and step, then column reads, and every
 * reader checks the storage class before it touches the value. prepare_first is the shared
 * compiler: prepare keeps only the first statement, while execute_batch walks the tail one
 * statement at a time. Errors carry SQLite's message for the connection, so they are read straight
 * after the failing call.
 */
#include "db/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace mx::sqlite {

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The handle this object already owns is closed before the other's is taken, so it is not
        // leaked.
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

std::string Connection::error_text() const {
    return db_ ? sqlite3_errmsg(db_) : "database connection is not open";
}

int Connection::system_errno() const { return db_ ? sqlite3_system_errno(db_) : 0; }

bool Connection::busy() const {
    if (!db_) return false;
    // sqlite3_errcode reflects the latest call on the connection, so the answer is meaningful only
    // straight after the call that failed.
    const int code = sqlite3_errcode(db_);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void Connection::set_busy_timeout(int ms) {
    if (db_) sqlite3_busy_timeout(db_, ms);
}

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}

Statement::~Statement() {
    if (st_) sqlite3_finalize(st_);
}

Status Statement::bind(std::initializer_list<Value> values) {
    // The count is checked before anything is bound. For example, a statement with ?1 and ?2 given
    // three values fails with "Got 3, needed 2".
    int expected = sqlite3_bind_parameter_count(st_);
    if (expected != static_cast<int>(values.size()))
        return err(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                               values.size(), expected));
    int i = 1;
    for (const Value& v : values) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(st_, i);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(st_, i, *n);
        } else {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only needs to live until
            // the bind call returns.
            auto s = std::get<std::string_view>(v);
            // SQLite binds a null pointer as NULL; an empty view is still the empty text.
            rc = sqlite3_bind_text64(st_, i, s.data() ? s.data() : "", s.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return err(sqlite3_errmsg(db_));
        ++i;
    }
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, busy included, becomes an error carrying the connection's message;
    // Connection::busy can still identify it afterwards.
    return err(sqlite3_errmsg(db_));
}

static const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

Error Statement::type_error(int col, int got, const char* wanted) const {
    const char* name = sqlite3_column_name(st_, col);
    // sqlite3_column_name can return null, for example when out of memory; it is then shown as
    // "?".
    return err(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                           storage_class_name(got), col, name ? name : "?", wanted));
}

static Result<int> column_type(sqlite3_stmt* st, int col) {
    // An index outside the result's columns fails with that index before it reaches SQLite.
    if (col < 0 || col >= sqlite3_column_count(st))
        return err(fmt::format("Invalid column index: {}", col));
    return sqlite3_column_type(st, col);
}

Result<std::string> Statement::text(int col) const {
    MX_TRY_ASSIGN(int type, column_type(st_, col));
    // Only TEXT passes: an INTEGER 5 fails with "Invalid column type Integer ..." instead of
    // becoming "5".
    if (type != SQLITE_TEXT) return type_error(col, type, "Text");
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    // The byte count, not a terminator, gives the length, so text that holds NUL bytes is kept
    // whole.
    return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
    MX_TRY_ASSIGN(int type, column_type(st_, col));
    if (type == SQLITE_NULL) return std::optional<std::string>();
    MX_TRY_ASSIGN(std::string s, text(col));
    return std::optional<std::string>(std::move(s));
}

Result<std::int64_t> Statement::int64(int col) const {
    MX_TRY_ASSIGN(int type, column_type(st_, col));
    if (type != SQLITE_INTEGER) return type_error(col, type, "Integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
    MX_TRY_ASSIGN(int type, column_type(st_, col));
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    MX_TRY_ASSIGN(std::int64_t n, int64(col));
    return std::optional<std::int64_t>(n);
}

Result<std::optional<std::string>> Statement::converted_text(int col) const {
    // The storage class is read before sqlite3_column_text, because that call may convert the
    // value, and the type SQLite reports after a conversion is undefined.
    MX_TRY_ASSIGN(int type, column_type(st_, col));
    if (type == SQLITE_NULL) return std::optional<std::string>();
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return err(sqlite3_errmsg(db_));  // out of memory while converting
    int n = sqlite3_column_bytes(st_, col);
    return std::optional<std::string>(std::string(p, static_cast<size_t>(n)));
}

Result<Connection> open_database(const std::filesystem::path& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw);  // closes a half-opened handle on every path
    if (rc != SQLITE_OK) {
        // Without a handle there is no connection message, so the generic text for the result code
        // is used.
        if (!raw) return err(sqlite3_errstr(rc));
        return err(conn.error_text());
    }
    // With the time-out set, a statement retries for up to kBusyTimeoutMs while another connection
    // holds a lock, and only then fails as busy.
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return err(conn.error_text());
    return conn;
}

// Compiles the first statement of `sql`; *tail gets the rest. A null statement means the
// text held none.
static Result<Statement> prepare_first(Connection& conn, std::string_view sql,
                                       std::string_view* tail) {
    sqlite3_stmt* st = nullptr;
    const char* rest = nullptr;
    int rc =
        sqlite3_prepare_v3(conn.get(), sql.data(), static_cast<int>(sql.size()), 0, &st, &rest);
    if (rc != SQLITE_OK) {
        if (st) sqlite3_finalize(st);
        return err(conn.error_text());
    }
    // The tail is the unparsed rest. For "SELECT 1; SELECT 2" it is " SELECT 2"; at the end it is
    // empty, which ends execute_batch's loop.
    if (tail) *tail = rest ? sql.substr(static_cast<size_t>(rest - sql.data())) : "";
    return Statement(conn.get(), st);
}

Result<Statement> prepare(Connection& conn, std::string_view sql) {
    MX_TRY_ASSIGN(Statement st, prepare_first(conn, sql, nullptr));
    if (!st.compiled()) return err("SQL holds no statement");
    return st;
}

Status execute_batch(Connection& conn, std::string_view sql) {
    while (!sql.empty()) {
        // sql is replaced by its own tail, so each pass compiles the next statement.
        MX_TRY_ASSIGN(Statement st, prepare_first(conn, sql, &sql));
        if (!st.compiled()) continue;  // blanks or comments only
        for (;;) {
            MX_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
        }
    }
    return {};
}

Result<std::int64_t> execute(Connection& conn, std::string_view sql,
                             std::initializer_list<Value> values) {
    MX_TRY_ASSIGN(Statement st, prepare(conn, sql));
    MX_TRY(st.bind(values));
    MX_TRY_ASSIGN(bool row, st.step());
    // A statement that yields a row is refused; the Statement destructor finalises it without
    // stepping further.
    if (row) return err("Execute returned results");
    // sqlite3_changes64 counts the rows changed by the latest completed INSERT, UPDATE or DELETE,
    // so after any other statement it repeats an earlier count.
    return static_cast<std::int64_t>(sqlite3_changes64(conn.get()));
}

Result<std::string> query_text(Connection& conn, std::string_view sql,
                               std::initializer_list<Value> values) {
    return query_row(conn, sql, values, [](const Statement& st) { return st.text(0); });
}

std::int64_t last_insert_rowid(Connection& conn) {
    // This is the rowid of the connection's latest successful INSERT, or 0 when there has been
    // none.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.get()));
}

}  // namespace mx::sqlite
