/*
 * Checks what a start does to the data folder and its SQLite file. A first start makes a folder
 * only its owner can open, the history and settings tables, thirteen default settings and
 * write-ahead logging. Later starts keep user values, put back defaults that were deleted, and add
 * two columns to an older history table. Failing starts are run through init_in_child(): it forks,
 * pipes the child's standard error back, and expects exit code 1 with a single line. A full disk
 * is staged in the child on a small tmpfs in a mount namespace of its own. The last tests cover a
 * home folder whose parents are missing, and the two ways of reading a setting.
 */
#include "db/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "db/history_store.h"
#include "db/settings_store.h"
#include "db_test_util.h"

using namespace mx;
using namespace mx::test;

namespace {

// The settings a fresh database must hold. The first test checks each value and a count of 13 rows
// against this list.
const std::vector<std::pair<std::string, std::string>> kDefaults = {
    {"hotkey_hold_ms", "500"},
    {"hotkey", "CmdOrCtrl+Shift+Space"},
    {"auto_paste", "true"},
    {"auto_polish", "true"},
    {"language", "auto"},
    {"output_language", "auto"},
    {"interface_language", "en"},
    {"audio_device", "default"},
    {"translation_target", "none"},
    {"paste_hotkey", "Control+Shift+L"},
    {"asr_source", "cloud"},
    {"polish_source", "cloud"},
    {"history_retention", "forever"},
};

// "name type notnull default pk" per column, in declaration order.
std::vector<std::string> table_info(const std::string& table) {
    // Opens a connection of its own, so the columns are read from the file as stored and not
    // through the Database under test.
    auto conn = raw_connection();
    auto st = sqlite::prepare(conn, "PRAGMA table_info(" + table + ")");
    EXPECT_TRUE(st) << st.error();
    std::vector<std::string> cols;
    // If the prepare fails, the loop never runs and the result is empty, so the caller's
    // comparison fails as well. A failing step ends the loop as the last row would.
    while (st && st->step().value_or(false)) {
        // Both layers of optional collapse to "NULL", so a column without a default prints NULL in
        // that place.
        auto dflt = st->opt_text(4).value_or(std::nullopt);
        // "?" and -1 mark a field whose read failed, so such a column can never match an expected
        // string.
        cols.push_back(st->text(1).value_or("?") + " " + st->text(2).value_or("?") + " " +
                       std::to_string(st->int64(3).value_or(-1)) + " " + dflt.value_or("NULL") +
                       " " + std::to_string(st->int64(5).value_or(-1)));
    }
    return cols;
}

// exit_code stays -1 unless the child exited normally, for example when a signal ended it.
struct ChildResult {
    int exit_code = -1;
    std::string stderr_text;
};

// Runs init_database() in a child process, after `before` there, and collects what it wrote to
// standard error.
ChildResult init_in_child(void (*before)() = [] {}) {
    // fds[1] becomes the child's standard error. The parent reads fds[0] until end of file, which
    // comes only when every copy of the write end is closed.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(stdout);  // the child flushes on exit; do not print our output twice
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        // The setup runs after the redirect, so anything it prints also lands in stderr_text. A
        // failing init_database() is expected to end the process itself with code 1. _exit(0)
        // marks a start that returned, and it skips atexit handlers and stdio flushing in the
        // forked copy of the test runner.
        before();
        (void)init_database();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    // The parent closed its write end above, so read() returns 0 once the child is gone; a read
    // error (-1) also ends the loop.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.stderr_text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit sets exit_code. A crash leaves -1, which fails the tests' checks against
    // 1 or 0.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

}  // namespace

// The folder must not exist beforehand, so the mode checked below is the one the start gave it.
TEST(Database, FirstStartCreatesPrivateFolderSchemaDefaultsAndWal) {
    TempHome home;
    ASSERT_FALSE(fs::exists(data_folder()));
    auto db = start_database();

    struct stat st {};
    ASSERT_EQ(::stat(data_folder().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; 0700 leaves group and others with no access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(db_file()));

    // Columns come in declaration order. On a fresh table, source_app and audio_path sit before
    // created_at, unlike an older table that gains them at its end.
    EXPECT_EQ(
        table_info("history"),
        (std::vector<std::string>{
            "id INTEGER 0 NULL 1", "raw_text TEXT 1 NULL 0", "polished_text TEXT 0 NULL 0",
            "language TEXT 0 NULL 0", "duration_ms INTEGER 0 NULL 0", "source_app TEXT 0 '' 0",
            "audio_path TEXT 0 NULL 0", "created_at TEXT 1 datetime('now') 0"}));
    EXPECT_EQ(table_info("settings"),
              (std::vector<std::string>{"key TEXT 0 NULL 1", "value TEXT 1 NULL 0"}));

    // 13 is the length of kDefaults, so an extra default row would fail this count.
    EXPECT_EQ(query_int("SELECT count(*) FROM settings"), 13);
    for (const auto& [key, value] : kDefaults)
        EXPECT_EQ(query_text("SELECT value FROM settings WHERE key = '" + key + "'"), value) << key;
    // Read on a second connection: WAL mode is stored in the file, so a new connection reports it
    // too.
    EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
    // With AUTOINCREMENT, ids are never reused after deletes, which the history tests that clear
    // and then save rely on.
    EXPECT_EQ(
        query_text("SELECT sql FROM sqlite_master WHERE name = 'history'").find("AUTOINCREMENT") !=
            std::string::npos,
        true);
}

TEST(Database, UserValuesSurviveRestartAndMissingDefaultsReturn) {
    TempHome home;
    {
        auto db = start_database();
        // An empty value is a user value too; the restart must keep "" and not put the default
        // back.
        ASSERT_TRUE(set_setting(*db, "hotkey", ""));
        ASSERT_TRUE(set_setting(*db, "history_retention", "7days"));
        // A key outside the defaults, which brings the count to 14 after the restart.
        ASSERT_TRUE(set_setting(*db, "onboarding_complete", "true"));
    }
    // Deleted while no Database is open, so the next start finds the default missing and must
    // insert it again.
    exec_sql("DELETE FROM settings WHERE key = 'auto_paste'");
    auto db = start_database();
    EXPECT_EQ(query_text("SELECT value FROM settings WHERE key = 'hotkey'"), "");
    EXPECT_EQ(query_text("SELECT value FROM settings WHERE key = 'history_retention'"), "7days");
    EXPECT_EQ(query_text("SELECT value FROM settings WHERE key = 'auto_paste'"), "true");
    // 13 defaults plus onboarding_complete. auto_paste is back once and not counted twice.
    EXPECT_EQ(query_int("SELECT count(*) FROM settings"), 14);
}

TEST(Database, OlderHistoryTableGainsBothColumnsAtTheEnd) {
    TempHome home;
    fs::create_directories(data_folder());
    // A history table without source_app and audio_path, holding two rows. The second row sets
    // only the required raw_text.
    exec_sql(
        "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, raw_text TEXT NOT NULL, "
        "polished_text TEXT, language TEXT, duration_ms INTEGER, "
        "created_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "INSERT INTO history (raw_text, polished_text, language, duration_ms) "
        "VALUES ('old one', 'Old one.', 'en', 1200);"
        "INSERT INTO history (raw_text) VALUES ('old two');");

    auto db = start_database();
    auto cols = table_info("history");
    // The two columns are appended after created_at, at indexes 6 and 7, as ALTER TABLE ADD COLUMN
    // places them.
    ASSERT_EQ(cols.size(), 8u);
    EXPECT_EQ(cols[6], "source_app TEXT 0 '' 0");
    EXPECT_EQ(cols[7], "audio_path TEXT 0 NULL 0");

    auto entries = get_history(*db, std::nullopt, std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    // get_history lists newest first, so the first row inserted is at index 1.
    const HistoryEntry& first = entries->at(1);
    EXPECT_EQ(first.raw_text, "old one");
    EXPECT_EQ(first.polished_text, "Old one.");
    EXPECT_EQ(first.language, "en");
    EXPECT_EQ(first.duration_ms, 1200);
    // Existing rows take the new column's default '' for source_app, while audio_path is NULL.
    EXPECT_EQ(first.source_app, "");
    EXPECT_EQ(first.audio_path, std::nullopt);

    auto id = save_history(*db, "new", std::nullopt, std::string("Editor"), std::string("1.opus"));
    ASSERT_TRUE(id) << id.error();
    // Ids 1 and 2 belong to the old rows, so the first new save gets 3.
    EXPECT_EQ(*id, 3);

    // A second start finds both columns and adds nothing.
    db.reset();
    db = start_database();
    EXPECT_EQ(table_info("history").size(), 8u);
}

TEST(Database, StartUpFailuresEndTheProcessWithTheirMessage) {
    struct Case {
        const char* name;
        void (*prepare)();
        std::vector<std::string> accepted;  // message starts with one of these
    };
    // Each case breaks the folder or the file in one way. The child's whole standard error must be
    // one line that starts with one of the accepted texts.
    const Case cases[] = {
        {"data folder is a plain file",
         [] { write_text(data_folder(), "not a folder"); },
         {"could not create ~/.murmelix directory: File exists (os error 17)"}},
        {"database file is garbage",
         [] {
             fs::create_directories(data_folder());
             // 4096 bytes with no SQLite header. Two texts are accepted because the damage may
             // show at the open, or only at the first statement, which enables WAL.
             write_text(db_file(), std::string(4096, 'x'));
         },
         {"could not open SQLite database: ", "could not enable WAL mode: file is not a database"}},
        {"database path is a folder",
         [] { fs::create_directories(db_file()); },
         {"could not open SQLite database: unable to open database file"}},
        {"settings table of another shape",
         [] {
             fs::create_directories(data_folder());
             // A settings table whose second column is not value. The expected text is SQLite's
             // complaint about a statement naming a column the table lacks.
             exec_sql("CREATE TABLE settings (key TEXT PRIMARY KEY, other TEXT);");
         },
         {"could not initialize database tables: table settings has no column named value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so one case's leftovers never reach the next.
        TempHome home;
        c.prepare();
        ChildResult r = init_in_child();
        EXPECT_EQ(r.exit_code, 1);
        ASSERT_FALSE(r.stderr_text.empty());
        EXPECT_EQ(r.stderr_text.back(), '\n');
        // The first newline found at the last index proves it is the only one, so the message is
        // exactly one line.
        EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 1) << "one line";
        bool matched = false;
        // rfind(a, 0) == 0 is a starts-with test, because the search begins only at position 0.
        for (const std::string& a : c.accepted) matched |= r.stderr_text.rfind(a, 0) == 0;
        EXPECT_TRUE(matched) << r.stderr_text;
    }
}

// Exit code of a child that could not make a small disk of its own.
constexpr int kNoDisk = 77;

// In the child: ~/.murmelix on a disk of 256 KiB of the child's own (a mount namespace of its own,
// so nothing outside sees it), started once when `started`, then filled to the last block.
void full_disk(bool started) {
    // unshare gives the child its own mount table, and making / recursively private keeps the
    // tmpfs below from showing in the parent. Any failure exits with kNoDisk so the test is
    // skipped, not failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        ::_exit(kNoDisk);
    // The 256 KiB tmpfs is mounted over the data folder, which the test made before the fork.
    if (::mount("tmpfs", data_folder().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        ::_exit(kNoDisk);
    // With started, a full start runs first so a database file exists on the small disk; if that
    // start fails, the exit is also kNoDisk.
    if (started && !try_init_database()) ::_exit(kNoDisk);
    const int fd = ::open((data_folder() / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    // Up to 1000 blocks of 4 KiB is far more than 256 KiB, so the loop ends at the first failed
    // write, with the disk full.
    for (int i = 0; i < 1000 && ::write(fd, block.data(), block.size()) > 0;) ++i;
    ::close(fd);
}

TEST(Database, AStartOnAFullDiskSaysSo) {
    struct Case {
        const char* name;
        void (*before)();
        const char* message;
    };
    const Case cases[] = {
        // SQLite can't grow the shared-memory file it makes beside the database.
        {"a database from an earlier start", [] { full_disk(true); },
         "could not enable WAL mode: disk I/O error (the disk holding ~/.murmelix is full)\n"},
        {"a first start", [] { full_disk(false); },
         "could not enable WAL mode: database or disk is full (the disk holding ~/.murmelix is "
         "full)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::create_directories(data_folder());
        // before runs in the child after the redirect, then init_database() meets the full disk.
        ChildResult r = init_in_child(c.before);
        // The child could not make its disk, for example without the right to a mount namespace.
        // GTEST_SKIP returns from the whole test, so the remaining case does not run either.
        if (r.exit_code == kNoDisk)
            GTEST_SKIP() << "no mount namespace here: run in scripts/testenv";
        EXPECT_EQ(r.exit_code, 1);
        // The whole standard error must match exactly, including the hint about the full disk and
        // the single newline.
        EXPECT_EQ(r.stderr_text, c.message);
    }
}

TEST(Database, SuccessfulStartInAChildExitsNormally) {
    TempHome home;
    // A start that returns reaches the child's _exit(0) and writes nothing to standard error.
    ChildResult r = init_in_child();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stderr_text, "");
}

TEST(Database, MissingParentsOfTheHomeFolderAreCreated) {
    TempDir base;
    std::string old = std::getenv("HOME");
    ::setenv("HOME", (base.path() / "a" / "b").c_str(), 1);
    // HOME points two levels below a folder that exists, so the start must create a, b and the
    // data folder.
    auto db = try_init_database();
    ::setenv("HOME", old.c_str(), 1);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(fs::exists(base.path() / "a" / "b" / ".murmelix" / "murmelix.db"));
}

TEST(Database, ReadSettingUsesItsOwnReadOnlyConnection) {
    TempHome home;
    // No database yet: none, and the file is not created.
    EXPECT_EQ(read_setting("hotkey"), std::nullopt);
    EXPECT_FALSE(fs::exists(db_file()));

    auto db = start_database();
    // A default written by the start is visible to the separate read-only connection.
    EXPECT_EQ(read_setting("hotkey"), "CmdOrCtrl+Shift+Space");
    EXPECT_EQ(read_setting("api_base_url"), std::nullopt);
    ASSERT_TRUE(set_setting(*db, "api_base_url", ""));
    // An empty value is returned as "", not as none.
    EXPECT_EQ(read_setting("api_base_url"), "");
    // A value of another storage class is not a text.
    exec_sql("INSERT INTO settings (key, value) VALUES ('blob_value', X'00ff')");
    EXPECT_EQ(read_setting("blob_value"), std::nullopt);
    // The key is bound, never part of the SQL.
    EXPECT_EQ(read_setting("x' OR '1'='1"), std::nullopt);

    // Also with the shared connection closed (no companion files of write-ahead logging).
    db.reset();
    // The value must still be found in the main file once the shared connection is closed.
    EXPECT_EQ(read_setting("asr_source"), "cloud");
}

TEST(Database, QuerySettingOnTheSharedConnection) {
    TempHome home;
    auto db = start_database();
    // value_or("?") turns an error into a mismatch rather than a bad access.
    EXPECT_EQ(query_setting(*db, "paste_hotkey").value_or("?"), "Control+Shift+L");
    auto missing = query_setting(*db, "onboarding_complete");
    ASSERT_FALSE(missing);
    // A missing key is an error with this text, whereas read_setting answers none.
    EXPECT_EQ(missing.error(), "Query returned no rows");
}
