/*
 * Implements the database test helpers. Paths are built from $HOME, and start_database() throws
 * when the start fails. Raw SQL runs on a fresh connection for each call, and NoXdgDataHome unsets
 * XDG_DATA_HOME and restores it.
 */
#include "db_test_util.h"

#include <mutex>
#include <stdexcept>

#include "common/log.h"

namespace mx::test {
namespace {
template <class T>
T checked(Result<T> r, const std::string& what) {
    // Turns an error Result into an exception naming the step, so a failing helper aborts the test
    // with its cause.
    if (!r) throw std::runtime_error(what + ": " + r.error());
    return std::move(r).value();
}
}  // namespace

// HOME is read on every call, so the paths follow a TempHome created at any time.
fs::path data_folder() { return fs::path(std::getenv("HOME")) / ".murmelix"; }
fs::path db_file() { return data_folder() / "murmelix.db"; }
fs::path audio_folder() { return data_folder() / "audio"; }

std::unique_ptr<Database> start_database() { return checked(try_init_database(), "start"); }

sqlite::Connection raw_connection() {
    return checked(sqlite::open_database(db_file(), sqlite::kReadWriteFlags), "open");
}

void exec_sql(const std::string& sql) {
    // Each call opens and closes its own connection, so no statement or transaction outlives it.
    auto conn = raw_connection();
    auto s = sqlite::execute_batch(conn, sql);
    if (!s) throw std::runtime_error(sql + ": " + s.error());
}

std::string query_text(const std::string& sql) {
    auto conn = raw_connection();
    return checked(sqlite::query_text(conn, sql), sql);
}

long long query_int(const std::string& sql) {
    auto conn = raw_connection();
    return checked(
        sqlite::query_row(conn, sql, {}, [](const sqlite::Statement& st) { return st.int64(0); }),
        sql);
}

fs::path put_audio(const std::string& name, const std::string& bytes) {
    fs::create_directories(audio_folder());
    fs::path p = audio_folder() / name;
    write_text(p, bytes);
    return p;
}

NoXdgDataHome::NoXdgDataHome() {
    // old_ stays empty when the variable was unset, and then the destructor leaves it unset.
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_ = v;
    ::unsetenv("XDG_DATA_HOME");
}

NoXdgDataHome::~NoXdgDataHome() {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
}

}  // namespace mx::test
