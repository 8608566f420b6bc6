#include "db/database.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/log.h"
#include "common/paths.h"
#include "common/unicode.h"
#include "db/data_folder.h"
#include "db/private_dir.h"
#include "db/token_protection.h"

namespace mx {
namespace {

// Each statement runs in its own automatic transaction; nothing here changes a database
// that is already complete, so the batch runs at every start.
constexpr std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    raw_text TEXT NOT NULL,
    polished_text TEXT,
    language TEXT,
    duration_ms INTEGER,
    source_app TEXT DEFAULT '',
    audio_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO settings (key, value) VALUES ('hotkey_hold_ms', '500');
INSERT OR IGNORE INTO settings (key, value) VALUES ('hotkey', 'CmdOrCtrl+Shift+Space');
INSERT OR IGNORE INTO settings (key, value) VALUES ('auto_paste', 'true');
INSERT OR IGNORE INTO settings (key, value) VALUES ('auto_polish', 'true');
INSERT OR IGNORE INTO settings (key, value) VALUES ('language', 'auto');
INSERT OR IGNORE INTO settings (key, value) VALUES ('output_language', 'auto');
INSERT OR IGNORE INTO settings (key, value) VALUES ('interface_language', 'en');
INSERT OR IGNORE INTO settings (key, value) VALUES ('audio_device', 'default');
INSERT OR IGNORE INTO settings (key, value) VALUES ('translation_target', 'none');
INSERT OR IGNORE INTO settings (key, value) VALUES ('paste_hotkey', 'Control+Shift+L');
INSERT OR IGNORE INTO settings (key, value) VALUES ('asr_source', 'cloud');
INSERT OR IGNORE INTO settings (key, value) VALUES ('polish_source', 'cloud');
INSERT OR IGNORE INTO settings (key, value) VALUES ('history_retention', 'forever');
)sql";

struct ColumnMigration {
    std::string_view probe;
    std::string_view alter;
};

// Columns that older history tables lack, added in this order.
constexpr ColumnMigration kMigrations[] = {
    {"SELECT source_app FROM history LIMIT 0",
     "ALTER TABLE history ADD COLUMN source_app TEXT DEFAULT '';"},
    {"SELECT audio_path FROM history LIMIT 0", "ALTER TABLE history ADD COLUMN audio_path TEXT;"},
};

// A new database starts as an empty file of the owner's alone: SQLite gives the files it makes
// beside it (-wal, -shm) the database file's mode.
void create_private_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

Error startup_error(std::string_view message, const std::string& cause) {
    return err(fmt::format("{}: {}", message, cause));
}

// SQLite tells a full disk only as "disk I/O error" when it cannot grow its shared-memory file,
// which leaves the user nothing to go by: the failed call's errno or the disk itself says more.
Error database_startup_error(std::string_view message, const std::string& cause,
                             const sqlite::Connection& conn, const fs::path& dir) {
    struct statvfs disk {};
    const bool full =
        conn.system_errno() == ENOSPC || (::statvfs(dir.c_str(), &disk) == 0 && disk.f_bavail == 0);
    if (!full) return startup_error(message, cause);
    return startup_error(message, cause + " (the disk holding ~/.murmelix is full)");
}

}  // namespace

Result<fs::path> database_path() {
    MX_TRY_ASSIGN(fs::path dir, data_dir());
    return dir / "murmelix.db";
}

Result<std::unique_ptr<Database>> try_init_database() {
    auto home = home_dir();
    if (!home) return err("could not determine home directory");
    fs::path dir = *home / ".murmelix";
    if (auto s = make_private_dir(dir); !s)
        return startup_error("could not create ~/.murmelix directory", s.error());
    // Before the database opens, so that nothing private is readable by others meanwhile.
    protect_data_folder(dir);
    create_private_file(dir / "murmelix.db");

    auto conn = open_database(dir / "murmelix.db", sqlite::kReadWriteFlags);
    if (!conn) return startup_error("could not open SQLite database", conn.error());
    if (auto s = sqlite::execute_batch(*conn, "PRAGMA journal_mode=WAL;"); !s)
        return database_startup_error("could not enable WAL mode", s.error(), *conn, dir);
    if (auto s = sqlite::execute_batch(*conn, kSchemaBatch); !s)
        return database_startup_error("could not initialize database tables", s.error(), *conn,
                                      dir);

    for (const ColumnMigration& m : kMigrations) {
        // A probe that compiles means the column is there; a failed addition is left for
        // the operations that name the column to report.
        if (sqlite::prepare(*conn, m.probe)) continue;
        (void)sqlite::execute_batch(*conn, m.alter);
    }
    return std::make_unique<Database>(std::move(conn).value());
}

namespace {
std::atomic<StartUpFailure> g_start_up_failure{nullptr};
}  // namespace

void set_start_up_failure(StartUpFailure fail) { g_start_up_failure.store(fail); }

std::unique_ptr<Database> init_database() {
    auto db = try_init_database();
    if (!db) {
        if (StartUpFailure fail = g_start_up_failure.load()) fail(db.error());
        fatal_exit(db.error());
    }
    return std::move(db).value();
}

Result<std::string> setting_text(const sqlite::Statement& st, int col) {
    MX_TRY_ASSIGN(std::optional<std::string> text, st.converted_text(col));
    if (!text || sanitize_utf8(*text) != *text) return err(kUnreadableSetting);
    return std::move(*text);
}

namespace {
constexpr std::string_view kSettingQuery = "SELECT value FROM settings WHERE key = ?1";

Result<std::string> stored_setting(sqlite::Connection& conn, std::string_view key) {
    return sqlite::query_row(conn, kSettingQuery, {key},
                             [](const sqlite::Statement& st) { return setting_text(st, 0); });
}
}  // namespace

Result<std::string> query_setting(sqlite::Connection& conn, std::string_view key) {
    MX_TRY_ASSIGN(std::string value, stored_setting(conn, key));
    return plain_setting_value(key, std::move(value)).value_or("");
}

Result<std::string> query_setting(Database& db, std::string_view key) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    return query_setting(*conn, key);
}

std::optional<std::string> read_setting(std::string_view key) {
    auto path = database_path();
    if (!path) return std::nullopt;
    auto conn = open_database(*path, sqlite::kReadOnlyFlags);
    if (!conn) return std::nullopt;
    auto value = stored_setting(*conn, key);
    if (!value) return std::nullopt;
    return plain_setting_value(key, std::move(value).value());
}

}  // namespace mx
