#include "db/history_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/events.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "db/data_folder.h"
#include "recording/audio_archive.h"

namespace mx {
namespace {

constexpr std::int64_t kDefaultLimit = 100;

// A row as the entry shows it. Another tool may have stored a value of another storage class
// (a BLOB text, a date that is no text): such a row is still listed with what can be read of it,
// so that it can be seen and deleted and never hides the rows after it from a page that counts
// what it received. Text columns read as SQLite converts them to text; a file name that is no
// text, and a duration that is no integer, read as absent.
Result<HistoryEntry> read_entry(const sqlite::Statement& st) {
    auto text = [&](int col) { return st.converted_text(col).value_or(std::nullopt); };
    HistoryEntry e;
    MX_TRY_ASSIGN(e.id, st.int64(0));  // the row id is always an integer
    e.raw_text = text(1).value_or("");
    e.polished_text = text(2);
    e.language = text(3);
    e.duration_ms = st.opt_int64(4).value_or(std::nullopt);
    e.source_app = text(5);
    e.audio_path = st.opt_text(6).value_or(std::nullopt);
    e.created_at = text(7).value_or("");
    return e;
}

// Column 0 of every row as text; unreadable rows are skipped, a failing step ends the list.
std::vector<std::string> gather_texts(sqlite::Statement& st) {
    std::vector<std::string> out;
    for (;;) {
        auto row = st.step();
        if (!row || !*row) break;
        if (auto name = st.text(0)) out.push_back(std::move(name).value());
    }
    return out;
}

// Deletion failures leave the file behind; the rows go regardless. The archive folder is
// resolved once for all the names, not once per file.
void delete_recordings(const std::vector<std::string>& names) {
    if (names.empty()) return;
    auto dir = audio_dir();
    if (!dir) return;
    const int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (const std::string& name : names)
        if (is_archive_file_name(name)) (void)::unlinkat(fd, name.c_str(), 0);
    ::close(fd);
}

// The recordings of pruned rows that are still to be removed. The table exists only while
// such removals are pending: filled in the transaction that deletes the rows, so a crash
// before the files are gone leaves their names for the next start.
constexpr std::string_view kPendingTable = "pruned_recordings";

struct Deleted {
    std::int64_t rows = 0;
    std::int64_t recordings = 0;  // queued for removal
};

// Deletes the rows that `where` chooses and queues the recordings they name, in one
// transaction: the files go later, with remove_pruned_recordings, outside the lock.
Result<Deleted> delete_rows_queueing_recordings(sqlite::Connection& conn, std::string_view where,
                                                std::initializer_list<sqlite::Value> values) {
    Deleted deleted;
    MX_TRY(sqlite::transaction(conn, [&](sqlite::Connection& c) -> Status {
        MX_TRY(sqlite::execute_batch(
            c,
            fmt::format("CREATE TABLE IF NOT EXISTS {} (file_name TEXT NOT NULL)", kPendingTable)));
        // Text names only: a number or a BLOB that another tool stored names no recording.
        // Texts sort after numbers and before every BLOB; the two comparisons cost the scan
        // of a large history far less than a call of typeof() for each row.
        MX_TRY_ASSIGN(
            deleted.recordings,
            sqlite::execute(c,
                            fmt::format("INSERT INTO {} (file_name) SELECT audio_path FROM "
                                        "history WHERE ({}) AND audio_path >= '' AND "
                                        "audio_path < x''",
                                        kPendingTable, where),
                            values));
        MX_TRY_ASSIGN(
            deleted.rows,
            sqlite::execute(c, fmt::format("DELETE FROM history WHERE {}", where), values));
        return {};
    }));
    return deleted;
}

// The INSERT of a dictation's row.
constexpr std::string_view kInsertRow =
    "INSERT INTO history (raw_text, polished_text, source_app, audio_path) "
    "VALUES (?1, ?2, ?3, ?4)";

struct RowTexts {
    std::string raw_text;
    std::optional<std::string> polished_text;
    std::string source_app;
    std::optional<std::string> audio_path;
};

// The words kept with a recording: the texts its row is to hold.
std::string row_words(const RowTexts& row) {
    ordered_json j = ordered_json::object();
    j["raw_text"] = row.raw_text;
    j["polished_text"] =
        row.polished_text ? ordered_json(*row.polished_text) : ordered_json(nullptr);
    j["source_app"] = row.source_app;
    return dump_json(j);
}

// The texts of words kept with a recording; none when there are none or they cannot be read.
std::optional<RowTexts> read_row_words(const std::string& words) {
    if (words.empty()) return std::nullopt;
    const ordered_json j = ordered_json::parse(words, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto raw = text("raw_text");
    // A failed dictation kept for a retry has no texts to keep.
    if (!raw || (raw->empty() && !text("polished_text"))) return std::nullopt;
    return RowTexts{std::move(*raw), text("polished_text"), text("source_app").value_or(""),
                    std::nullopt};
}

// A save that waits for the database and when it began to wait.
struct WaitingSave {
    RowTexts row;
    std::chrono::steady_clock::time_point since;
};

// The saves that wait for the database, oldest first, and the thread that makes them.
struct WaitingSaves {
    std::mutex m;
    std::deque<WaitingSave> saves;
    bool saver_running = false;
};

WaitingSaves& waiting_saves() {
    static auto* w = new WaitingSaves;  // the saver may still run at exit
    return *w;
}

// A write that another program's lock holds up waits this long on the shared connection, so
// the commands behind it never wait for that program; the rest of the wait is the saver's.
constexpr int kSaveAtOnceMs = 250;

// Writes the row on the shared connection, waiting kSaveAtOnceMs at most for another
// program's lock. Once written, the recording no longer awaits it.
Result<std::int64_t> insert_row(sqlite::Connection& conn, const RowTexts& row, bool& busy) {
    conn.set_busy_timeout(kSaveAtOnceMs);
    auto added =
        sqlite::execute(conn, kInsertRow,
                        {std::string_view(row.raw_text), sqlite::opt_text(row.polished_text),
                         std::string_view(row.source_app), sqlite::opt_text(row.audio_path)});
    busy = !added && conn.busy();
    conn.set_busy_timeout(sqlite::kBusyTimeoutMs);
    if (!added) return std::move(added).take_error();
    if (row.audio_path) recording_row_written(*row.audio_path);
    return sqlite::last_insert_rowid(conn);
}

// Waits, without the shared connection, until the database takes a write: at most one busy
// time-out, then false.
bool database_writable(std::optional<sqlite::Connection>& own) {
    if (!own) {
        auto path = database_path();
        if (!path) return false;
        auto opened = sqlite::open_database(*path, sqlite::kReadWriteFlags);
        if (!opened) return false;
        own.emplace(std::move(*opened));
    }
    if (!sqlite::execute_batch(*own, "BEGIN IMMEDIATE")) return false;
    (void)sqlite::execute_batch(*own, "ROLLBACK");
    return true;
}

// The saver: makes the waiting saves, in order, as soon as the database takes them.
void make_waiting_saves(Database* db) {
    WaitingSaves& w = waiting_saves();
    std::optional<sqlite::Connection> own;
    for (;;) {
        std::optional<WaitingSave> next;
        {
            std::lock_guard<std::mutex> g(w.m);
            if (w.saves.empty()) {
                w.saver_running = false;
                return;
            }
            next = w.saves.front();
        }
        // While another program holds it, each turn waits a busy time-out. Any other failure is
        // left to the row's own write, which says it and gives up on the row.
        if (!database_writable(own) && own && own->busy()) continue;
        bool busy = false;
        Result<std::int64_t> id = err("");
        {
            auto conn = db->conn.lock();
            if (!conn) {
                // Nothing can use the database from here on; the texts stay with the recordings.
                std::lock_guard<std::mutex> g(w.m);
                w.saves.clear();
                w.saver_running = false;
                return;
            }
            id = insert_row(**conn, next->row, busy);
        }
        if (busy) continue;
        {
            std::lock_guard<std::mutex> g(w.m);
            w.saves.pop_front();
        }
        const std::chrono::duration<float> waited = std::chrono::steady_clock::now() - next->since;
        if (id) {
            logf("[history] A dictation that waited {:.1f}s for the database is saved",
                 waited.count());
            emit_event_to("settings", "history:saved", *id);  // the history tab lists it now
        } else
            logf("[history] A dictation that waited for the database could not be saved: {}",
                 id.error());
    }
}

// Queues a save behind those already waiting and makes sure the saver runs.
void wait_for_database(Database& db, RowTexts row) {
    WaitingSaves& w = waiting_saves();
    std::lock_guard<std::mutex> g(w.m);
    w.saves.push_back({std::move(row), std::chrono::steady_clock::now()});
    if (w.saver_running) return;
    try {
        std::thread([db = &db] {
            pthread_setname_np(pthread_self(), "history-saver");
            try {
                make_waiting_saves(db);
            } catch (const std::exception& e) {
                logf("[history] The saves that wait for the database stopped: {}", e.what());
            }
        }).detach();
        w.saver_running = true;
    } catch (const std::system_error& e) {
        logf("[history] The saves that wait for the database cannot be made: {}", e.what());
    }
}

}  // namespace

ordered_json to_json(const HistoryEntry& e) {
    auto opt = [](const auto& v) -> ordered_json {
        if (v) return ordered_json(*v);
        return nullptr;
    };
    ordered_json j = ordered_json::object();
    j["id"] = e.id;
    j["raw_text"] = e.raw_text;
    j["polished_text"] = opt(e.polished_text);
    j["language"] = opt(e.language);
    j["duration_ms"] = opt(e.duration_ms);
    j["source_app"] = opt(e.source_app);
    j["audio_path"] = opt(e.audio_path);
    j["created_at"] = e.created_at;
    return j;
}

Result<std::vector<HistoryEntry>> get_history(Database& db, std::optional<std::int64_t> limit,
                                              std::optional<std::int64_t> offset) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    MX_TRY_ASSIGN(sqlite::Statement st,
                  sqlite::prepare(*conn,
                                  "SELECT id, raw_text, polished_text, language, duration_ms, "
                                  "source_app, audio_path, created_at FROM history "
                                  "ORDER BY id DESC LIMIT ?1 OFFSET ?2"));
    MX_TRY(st.bind({limit.value_or(kDefaultLimit), offset.value_or(0)}));
    std::vector<HistoryEntry> entries;
    for (;;) {
        // A busy or damaged database must not pass for a short history.
        MX_TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) break;
        if (auto e = read_entry(st)) entries.push_back(std::move(e).value());
    }
    return entries;
}

Result<std::int64_t> save_history(Database& db, std::string_view raw_text,
                                  const std::optional<std::string>& polished_text,
                                  const std::optional<std::string>& source_app,
                                  const std::optional<std::string>& audio_path) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    MX_TRY(sqlite::execute(*conn, kInsertRow,
                           {raw_text, sqlite::opt_text(polished_text),
                            source_app ? std::string_view(*source_app) : std::string_view(),
                            sqlite::opt_text(audio_path)}));
    if (audio_path) recording_row_written(*audio_path);
    return sqlite::last_insert_rowid(*conn);
}

Status keep_dictation_text(std::string_view audio_path, std::string_view raw_text,
                           const std::optional<std::string>& polished_text,
                           const std::optional<std::string>& source_app) {
    return keep_recording_words(
        audio_path,
        row_words(RowTexts{std::string(raw_text), polished_text, source_app.value_or(""), {}}));
}

Result<std::optional<std::int64_t>> save_dictation(Database& db, std::string_view raw_text,
                                                   const std::optional<std::string>& polished_text,
                                                   const std::optional<std::string>& source_app,
                                                   const std::optional<std::string>& audio_path) {
    RowTexts row{std::string(raw_text), polished_text, source_app.value_or(""), audio_path};
    // A row that cannot be written now leaves its texts with the recording, for the next start
    // if the program ends before it is written.
    const auto keep_texts = [&] {
        if (audio_path) (void)keep_recording_words(*audio_path, row_words(row));
    };
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    WaitingSaves& w = waiting_saves();
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(w.m);
        queued = !w.saves.empty();
    }
    if (!queued) {
        bool busy = false;
        auto id = insert_row(*conn, row, busy);
        if (id) return std::optional<std::int64_t>(*id);
        keep_texts();
        if (!busy) return std::move(id).take_error();
        log_line(
            "[history] The database is held by another program: the dictation is saved as soon "
            "as it is free");
    }
    if (queued) keep_texts();
    // Behind the saves that wait already, so the rows keep the order of the dictations.
    wait_for_database(db, std::move(row));
    return std::optional<std::int64_t>();
}

std::size_t dictations_awaiting_database() {
    WaitingSaves& w = waiting_saves();
    std::lock_guard<std::mutex> g(w.m);
    return w.saves.size();
}

Status delete_history(Database& db, std::int64_t id) { return delete_history(db, id, {}); }

Status delete_history(Database& db, std::int64_t id, const std::function<void()>& removing) {
    {
        MX_TRY_ASSIGN(auto conn, db.conn.lock());
        MX_TRY(delete_rows_queueing_recordings(*conn, "id = ?1", {id}));
    }
    remove_pruned_recordings(db, removing);
    return {};
}

Status clear_history(Database& db) { return clear_history(db, {}); }

Status clear_history(Database& db, const std::function<void()>& removing) {
    {
        MX_TRY_ASSIGN(auto conn, db.conn.lock());
        MX_TRY(delete_rows_queueing_recordings(*conn, "1", {}));
    }
    remove_pruned_recordings(db, removing);
    // What no row names is the user's voice too: a recording whose row a kill kept from being
    // written, one whose write a crash cut short. A dictation still under way keeps its own, and
    // so does a row written since the rows went. Under the lock, so no row is written meanwhile;
    // the folder holds little by now.
    auto audio = audio_dir();
    if (!audio) return {};
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    std::set<std::string> named;
    {
        MX_TRY_ASSIGN(
            sqlite::Statement st,
            sqlite::prepare(*conn, "SELECT audio_path FROM history WHERE audio_path IS NOT NULL"));
        for (std::string& name : gather_texts(st)) named.insert(std::move(name));
    }
    remove_recordings_without_rows(*audio, named);
    return {};
}

Status save_history_audio(std::string_view file_name, const std::string& target_path) {
    MX_TRY(audio_dir());
    if (!is_archive_file_name(file_name)) return err("Invalid audio file name");
    MX_TRY_ASSIGN(Bytes bytes, read_audio(file_name));
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A file the user chose to share gets the usual mode of a new file.
    return write_file_atomic(target_path, view, 0644);
}

std::optional<int> retention_days(std::string_view retention) {
    if (retention == "30days") return 30;
    if (retention == "90days") return 90;
    if (retention == "7days") return 7;
    return std::nullopt;
}

void prune_history(Database& db) {
    auto conn = db.conn.lock();
    if (!conn) return;
    std::string retention = query_setting(**conn, "history_retention").value_or("forever");
    std::optional<int> days = retention_days(retention);
    if (!days) return;

    // Only the mapped day count reaches the SQL, never the stored value. The cutoff is taken
    // once, so that the names queued and the rows deleted are the same rows.
    auto cutoff = sqlite::query_text(**conn, "SELECT datetime('now', ?1)",
                                     {std::string_view(fmt::format("-{} days", *days))});
    if (!cutoff) return;
    const sqlite::Value at = std::string_view(*cutoff);
    auto expired =
        sqlite::query_row(**conn, "SELECT EXISTS (SELECT 1 FROM history WHERE created_at < ?1)",
                          {at}, [](const sqlite::Statement& st) { return st.int64(0); });
    if (!expired || *expired == 0) return;

    // The rows go now; their recordings later, with remove_pruned_recordings, outside the lock.
    auto deleted = delete_rows_queueing_recordings(**conn, "created_at < ?1", {at});
    if (deleted && deleted->rows > 0)
        logf("[history] Pruned {} expired rows (retention: {}, audio files removed: {})",
             deleted->rows, retention, deleted->recordings);
}

void remove_pruned_recordings(Database& db) { remove_pruned_recordings(db, {}); }

void remove_pruned_recordings(Database& db, const std::function<void()>& removing) {
    std::vector<std::string> names;
    std::int64_t last = 0;
    {
        auto conn = db.conn.lock();
        if (!conn) return;
        auto pending = sqlite::query_row(
            **conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
            {kPendingTable}, [](const sqlite::Statement& st) { return st.int64(0); });
        if (!pending || *pending == 0) return;
        // A file that a remaining row names too is never removed.
        if (!sqlite::execute(**conn,
                             fmt::format("DELETE FROM {} WHERE file_name IN (SELECT audio_path "
                                         "FROM history WHERE audio_path IS NOT NULL)",
                                         kPendingTable)))
            return;
        auto st = sqlite::prepare(
            **conn, fmt::format("SELECT rowid, file_name FROM {} ORDER BY rowid", kPendingTable));
        if (!st) return;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            auto id = st->int64(0);
            auto name = st->text(1);
            if (!id) continue;
            last = *id;
            if (name) names.push_back(std::move(name).value());
        }
    }
    if (removing) removing();
    delete_recordings(names);

    auto conn = db.conn.lock();
    if (!conn) return;
    // Names a later prune queued meanwhile (another instance) stay for their own turn.
    (void)sqlite::transaction(**conn, [&](sqlite::Connection& c) -> Status {
        MX_TRY(sqlite::execute(c, fmt::format("DELETE FROM {} WHERE rowid <= ?1", kPendingTable),
                               {last}));
        MX_TRY_ASSIGN(std::int64_t left,
                      sqlite::query_row(c, fmt::format("SELECT count(*) FROM {}", kPendingTable),
                                        {}, [](const sqlite::Statement& s) { return s.int64(0); }));
        if (left == 0)
            MX_TRY(sqlite::execute_batch(c, fmt::format("DROP TABLE {}", kPendingTable)));
        return {};
    });
}

void keep_dictations_left_without_rows(Database& db) {
    std::int64_t failed = 0, with_text = 0, held = 0;
    const auto keep = [&](const std::string& name, const std::string& words) -> Status {
        // Another program holds the database: the start waits for it once, not once for each.
        if (held > 0) {
            ++held;
            return err("the database is held by another program");
        }
        // The name is the time the recording was stored, in milliseconds since 1970.
        sqlite::Value recorded = nullptr;
        std::int64_t ms = 0;
        const char* digits = name.data();
        const char* end = digits + name.find('.');
        if (auto [at, ec] = std::from_chars(digits, end, ms); ec == std::errc() && at == end)
            recorded = ms / 1000;
        const std::optional<RowTexts> texts = read_row_words(words);
        const RowTexts row = texts.value_or(RowTexts{});
        MX_TRY_ASSIGN(auto conn, db.conn.lock());
        auto added = sqlite::execute(
            *conn,
            "INSERT INTO history (raw_text, polished_text, source_app, audio_path, "
            "created_at) SELECT ?3, ?4, ?5, ?1, coalesce(datetime(?2, "
            "'unixepoch'), datetime('now')) WHERE NOT EXISTS (SELECT 1 FROM "
            "history WHERE audio_path = ?1)",
            {std::string_view(name), recorded, std::string_view(row.raw_text),
             sqlite::opt_text(row.polished_text), std::string_view(row.source_app)});
        if (!added) {
            if (conn->busy()) ++held;
            return std::move(added).take_error();
        }
        (texts ? with_text : failed) += *added;
        return {};
    };
    const auto refused = [](const std::string& name, const std::string& why) {
        logf("[history] Not kept for a retry, no recording: audio/{} ({})", name, why);
    };
    keep_recordings_left_without_rows(keep, refused);
    if (with_text > 0)
        logf("[history] Dictations saved with their text, ended before their row was written: {}",
             with_text);
    if (failed > 0)
        logf("[history] Dictations kept for a retry, ended before their text came: {}", failed);
    if (held > 0)
        logf(
            "[history] The database is held by another program: {} dictation{} left for the next "
            "start",
            held, held == 1 ? "" : "s");
}

Result<std::optional<std::string>> history_audio_path(Database& db, std::int64_t id) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    return sqlite::query_row(*conn, "SELECT audio_path FROM history WHERE id = ?1", {id},
                             [](const sqlite::Statement& st) { return st.opt_text(0); });
}

Status update_history_texts(Database& db, std::int64_t id, std::string_view raw_text,
                            const std::optional<std::string>& polished_text) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    MX_TRY(sqlite::execute(*conn,
                           "UPDATE history SET raw_text = ?1, polished_text = ?2 WHERE id = ?3",
                           {raw_text, sqlite::opt_text(polished_text), id}));
    return {};
}

}  // namespace mx
