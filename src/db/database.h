// The settings and history database ~/.murmelix/murmelix.db: opening at start (schema,
// defaults, column migrations), the shared connection, and single-setting reads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace mx {

using sqlite::open_database;

// The process-wide state: the one read-write connection, used only under its lock.
struct Database {
    explicit Database(sqlite::Connection c) : conn(std::move(c)) {}
    Guarded<sqlite::Connection> conn;
};

// ~/.murmelix/murmelix.db (nothing created).
Result<std::filesystem::path> database_path();

// Opens (creating when missing) the database, switches to write-ahead logging, runs the
// schema batch and the column migrations. The error is the fatal start-up message, e.g.
// "could not open SQLite database: <SQLite's text>".
Result<std::unique_ptr<Database>> try_init_database();

// try_init_database(), ending the process with its message on failure: through the function
// set here (which must not return; the program also shows the message on screen), else
// fatal_exit.
std::unique_ptr<Database> init_database();
using StartUpFailure = void (*)(std::string_view message);
void set_start_up_failure(StartUpFailure fail);

// Column `col` of a settings row as text, as SQLite converts what is stored (a table made by
// another tool may hold numbers or BLOBs). NULL, and bytes that are no UTF-8 text, fail with
// kUnreadableSetting; the value itself never appears in an error.
inline constexpr const char* kUnreadableSetting = "its value cannot be read as text";
Result<std::string> setting_text(const sqlite::Statement& st, int col);

// One setting by "SELECT value FROM settings WHERE key = ?1" on the shared connection,
// under a short hold of its lock. "Query returned no rows" for a missing row; the poisoned
// lock text for a failed holder. `auth_token` comes back plain ("" when it cannot be opened).
Result<std::string> query_setting(Database& db, std::string_view key);

// The same query on an open connection the caller already holds.
Result<std::string> query_setting(sqlite::Connection& conn, std::string_view key);

// One setting through a short-lived read-only connection of its own (closed before
// returning). None when there is no home folder or database, no row, a non-text value, or
// any failure; `auth_token` comes back plain, none when it cannot be unprotected.
// Never creates the database and logs nothing.
std::optional<std::string> read_setting(std::string_view key);

}  // namespace mx
