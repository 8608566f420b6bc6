/*
 * Exercises the history store on a real database in a fresh HOME. It covers saving and paging
 * rows, reading rows whose values another tool stored in other storage classes, and deleting or
 * clearing rows with their recordings. It also covers pruning, whose file removals run in a later
 * step. Other tests cover dictations whose process ended before their row was written:
 * stored_then_killed() forks a child that stores a recording, may keep texts beside it, and kills
 * itself. That leaves marks in the awaiting-rows folder for keep_dictations_left_without_rows() to
 * turn into rows. Further tests cover a database held by another connection, a poisoned connection
 * lock and exporting a recording.
 */
#include "db/history_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "db/data_folder.h"
#include "db/settings_store.h"
#include "db_test_util.h"
#include "recording/audio_archive.h"

using namespace mx;
using namespace mx::test;

namespace {

// Counts tables other than SQLite's own. After the recordings of pruned rows are removed, only
// history and settings may remain.
const char* const kOwnTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";

std::vector<std::int64_t> ids_of(const std::vector<HistoryEntry>& entries) {
    std::vector<std::int64_t> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

// Saves only a raw text and an optional recording name, and throws on failure so a setup step
// cannot fail unnoticed.
std::int64_t save(Database& db, const std::string& raw,
                  std::optional<std::string> audio = std::nullopt) {
    auto id = save_history(db, raw, std::nullopt, std::nullopt, audio);
    if (!id) throw std::runtime_error(id.error());
    return *id;
}

// modifier is pasted inside datetime('now', '...'), so a value like "-7 days', '-1 minute" closes
// the quote and adds a second modifier.
void back_date(std::int64_t id, const std::string& modifier) {
    exec_sql("UPDATE history SET created_at = datetime('now', '" + modifier +
             "') WHERE id = " + std::to_string(id));
}

// What a kill leaves of a dictation that waited for its text: the recording stored by a process
// that is then killed. Its name, or "" when the store failed.
std::string stored_then_killed(const Bytes& stream,
                               const std::function<void(const std::string&)>& then = {}) {
    // The child sends the stored name through the pipe, then SIGKILLs itself. No destructor,
    // atexit handler or clean-up runs, just as after a real kill.
    int out[2];
    if (::pipe(out) != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const Result<std::string> name = store_recording(stream);
        // (void)! drops write()'s result without a warning; a failed write only leaves the name
        // empty.
        if (name) (void)!::write(out[1], name->data(), name->size());
        // then runs after the name is sent, for example to keep texts beside the recording before
        // the kill.
        if (name && then) then(*name);
        ::raise(SIGKILL);
    }
    ::close(out[1]);
    std::string name;
    char buf[64];
    // Reads until the child's end of the pipe closes at its death. An empty name means the store
    // failed in the child.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) name.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have died by SIGKILL, not by returning from then or by crashing some other
    // way.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return name;
}

// Holds one mark per recording whose row is still to be written, named like the recording.
fs::path awaiting_rows_folder() { return data_folder() / "awaiting-rows"; }

}  // namespace

using HistoryStore = StoreTest;

TEST_F(HistoryStore, SaveStoresDefaultsAndReadsBackAsTheEntryForm) {
    auto id = save_history(*db_, "hello world", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(id) << id.error();
    // now is read after the save. Both strings have the form YYYY-MM-DD HH:MM:SS, so comparing
    // them as text compares the times.
    std::string now = query_text("SELECT datetime('now')");

    auto entries = get_history(*db_, std::nullopt, std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    const HistoryEntry& e = entries->front();
    EXPECT_EQ(e.id, *id);
    EXPECT_EQ(e.raw_text, "hello world");
    // Polished text, language and duration were not given, so they read back as nulls, while
    // source_app reads the column default "".
    EXPECT_EQ(e.polished_text, std::nullopt);
    EXPECT_EQ(e.source_app, "");
    EXPECT_EQ(e.audio_path, std::nullopt);
    EXPECT_TRUE(std::regex_match(e.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_LE(e.created_at, now);

    // The JSON form keeps every field, nulls included, in column order. fmt's {{ and }} are
    // literal braces.
    EXPECT_EQ(dump_json(to_json(e)),
              fmt::format("{{\"id\":{},\"raw_text\":\"hello world\",\"polished_text\":null,"
                          "\"language\":null,\"duration_ms\":null,\"source_app\":\"\","
                          "\"audio_path\":null,\"created_at\":\"{}\"}}",
                          *id, e.created_at));

    // The list serializes as an array of the same objects.
    EXPECT_EQ(ordered_json(*entries), ordered_json::array({to_json(e)}));

    // An empty raw text is accepted: the column is NOT NULL, but "" is not NULL.
    auto full = save_history(*db_, "", std::string("Polished."), std::string("Terminal"),
                             std::string("1765000000000.opus"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_GT(*full, *id);
    // Limit 1 with no offset gives the newest row, the one just saved.
    auto top = get_history(*db_, 1, std::nullopt)->front();
    EXPECT_EQ(top.raw_text, "");
    EXPECT_EQ(top.polished_text, "Polished.");
    EXPECT_EQ(top.source_app, "Terminal");
    EXPECT_EQ(top.audio_path, "1765000000000.opus");
}

TEST_F(HistoryStore, PagingNewestFirst) {
    EXPECT_TRUE(get_history(*db_, std::nullopt, std::nullopt)->empty());
    for (int i = 1; i <= 105; ++i) save(*db_, "entry " + std::to_string(i));

    auto all = get_history(*db_, std::nullopt, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    // With no limit, at most 100 rows come back. Of 105, that is ids 105 down to 6.
    ASSERT_EQ(all->size(), 100u);
    EXPECT_EQ(all->front().id, 105);
    EXPECT_EQ(all->back().id, 6);

    // Limit 2 at offset 1 skips the newest row, 105.
    EXPECT_EQ(ids_of(*get_history(*db_, 2, 1)), (std::vector<std::int64_t>{104, 103}));
    // A negative limit lifts the cap of 100.
    EXPECT_EQ(get_history(*db_, -1, std::nullopt)->size(), 105u);
    // Offset 102 of 105 leaves the three oldest rows, still newest first.
    EXPECT_EQ(ids_of(*get_history(*db_, -5, 102)), (std::vector<std::int64_t>{3, 2, 1}));
    // An offset past the end gives an empty list, not an error.
    EXPECT_TRUE(get_history(*db_, 10, 500)->empty());
}

// Values of another storage class than the entry form expects, as another tool may store them.
struct OddRow {
    const char* what;
    const char* values;  // raw_text, polished_text, duration_ms, audio_path, created_at
    // The raw_text the entry must show. For a BLOB, it is the BLOB's bytes read as text.
    const char* raw_text;
    std::optional<std::string> polished_text;
    // None where the stored value cannot name a recording, as with a BLOB.
    std::optional<std::string> audio_path;
    // The date as shown, taken from a BLOB's bytes where the row stores one.
    const char* created_at;
};
// Each row stores duration_ms as NULL or as text, and in every case the entry must show no
// duration.
const OddRow kOddRows[] = {
    {"a BLOB raw text", "X'6869', NULL, NULL, NULL, '2026-01-02 03:04:05'", "hi", std::nullopt,
     std::nullopt, "2026-01-02 03:04:05"},
    {"a BLOB date and polished text", "'blob date', X'506f6c', NULL, NULL, X'3230'", "blob date",
     "Pol", std::nullopt, "20"},
    {"a text duration and a BLOB file name",
     "'text duration', NULL, 'long', X'312e6f707573', "
     "'2026-01-02 03:04:05'",
     "text duration", std::nullopt, std::nullopt, "2026-01-02 03:04:05"},
};

// 35 rows with one odd row at `odd_id`: the pages of 30 the settings page asks for give all 35,
// the odd one with what can be read of it, and it can be deleted.
void page_through_with_odd_row(Database& db, std::int64_t odd_id, const OddRow& odd) {
    // Only the odd row gets an explicit id. AUTOINCREMENT continues above the highest id, so the
    // saved rows fill the rest of 1 to 35 in order.
    for (std::int64_t id = 1; id <= 35; ++id) {
        if (id == odd_id)
            exec_sql(
                fmt::format("INSERT INTO history (id, raw_text, polished_text, duration_ms, "
                            "audio_path, created_at) VALUES ({}, {})",
                            id, odd.values));
        else
            save(db, "entry " + std::to_string(id));
    }
    // A page of 30, then a page with the other 5. An odd row must neither fail the read nor end it
    // early.
    auto first = get_history(db, 30, 0);
    auto second = get_history(db, 30, 30);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 30u);
    std::vector<std::int64_t> ids = ids_of(*first);
    for (std::int64_t id : ids_of(*second)) ids.push_back(id);
    std::vector<std::int64_t> all;
    // The expected ids: 35 down to 1, each exactly once across the two pages.
    for (std::int64_t id = 35; id >= 1; --id) all.push_back(id);
    EXPECT_EQ(ids, all);

    std::vector<HistoryEntry> both = *first;
    both.insert(both.end(), second->begin(), second->end());
    auto at = std::find_if(both.begin(), both.end(), [&](const auto& e) { return e.id == odd_id; });
    ASSERT_NE(at, both.end());
    const HistoryEntry& shown = *at;
    EXPECT_EQ(shown.raw_text, odd.raw_text);
    EXPECT_EQ(shown.polished_text, odd.polished_text);
    EXPECT_EQ(shown.duration_ms, std::nullopt);
    EXPECT_EQ(shown.audio_path, odd.audio_path);
    EXPECT_EQ(shown.created_at, odd.created_at);

    // Deleting must work even though the odd row's audio_path may be a BLOB.
    ASSERT_TRUE(delete_history(db, odd_id));
    // A limit of -1 lists every row, so exactly 34 must remain.
    auto left = get_history(db, -1, 0);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 34u);
    for (const auto& e : *left) EXPECT_NE(e.id, odd_id);
}

TEST(HistoryOddRows, NeverHideTheRowsAfterThemAndCanBeDeleted) {
    // The newest row (first page), one in the middle, the oldest (last page).
    for (std::int64_t odd_id : {35, 20, 1}) {
        for (const OddRow& odd : kOddRows) {
            SCOPED_TRACE(fmt::format("{} at id {}", odd.what, odd_id));
            // Each of the nine combinations gets its own HOME and database, as a fixture would
            // give each test.
            NoXdgDataHome no_xdg;
            TempHome home;
            auto db = start_database();
            page_through_with_odd_row(*db, odd_id, odd);
        }
    }
}

TEST_F(HistoryStore, DeleteRemovesTheRecordingThenTheRow) {
    // 300.opus is never created, to show that a delete succeeds when its recording is already
    // gone.
    fs::path kept = put_audio("100.opus");
    fs::path gone = put_audio("200.opus");
    auto a = save(*db_, "keep", "100.opus");
    auto b = save(*db_, "drop", "200.opus");
    auto c = save(*db_, "file already gone", "300.opus");

    ASSERT_TRUE(delete_history(*db_, b));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
    ASSERT_TRUE(delete_history(*db_, c));
    // An id with no row is no error.
    ASSERT_TRUE(delete_history(*db_, 9999));
    // Only a remains, and kept was never touched.
    EXPECT_EQ(ids_of(*get_history(*db_, std::nullopt, std::nullopt)), std::vector<std::int64_t>{a});
}

// A damaged page in the middle of the history: the list is refused, not cut short there.
TEST(HistoryDamaged, AFailingStepIsAnsweredAsTheError) {
    NoXdgDataHome no_xdg;
    TempHome home;
    {
        auto db = start_database();
        // 400 rows of over 200 bytes each fill many pages, so row 200 sits on a page with rows
        // before and after it.
        for (int i = 1; i <= 400; ++i)
            save(*db, fmt::format("row-{:04}-{}", i, std::string(200, 'x')));
        auto conn = db->conn.lock();
        // The checkpoint moves everything from the write-ahead log into the main file, so the byte
        // search below finds the row there.
        ASSERT_TRUE(sqlite::execute_batch(**conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    // The page that holds row 200 becomes garbage.
    std::string file = read_text(db_file());
    const std::size_t at = file.find("row-0200-");
    ASSERT_NE(at, std::string::npos);
    // The offset is rounded down to a multiple of 4096, SQLite's default page size. Filling that
    // page with 0xff bytes damages only it.
    const std::size_t page = at / 4096 * 4096;
    file.replace(page, 4096, std::string(4096, '\xff'));
    write_text(db_file(), file);

    auto db = start_database();
    // The ten newest rows are expected to read without reaching the damaged page.
    auto newest = get_history(*db, 10, 0);
    ASSERT_TRUE(newest) << newest.error();
    EXPECT_EQ(newest->size(), 10u);
    auto all = get_history(*db, -1, 0);
    // all->size() in the message is evaluated only when the assertion fails, that is, when all
    // holds a list.
    ASSERT_FALSE(all) << "listed " << all->size() << " of 400 rows as if that were all";
    EXPECT_NE(all.error().find("malformed"), std::string::npos) << all.error();
}

// Clearing and deleting remove the recordings with the connection free: a settings read
// meanwhile need not wait for the files.
TEST_F(HistoryStore, RecordingsAreRemovedOutsideTheConnectionsLock) {
    for (int i = 1; i <= 3; ++i) {
        put_audio(fmt::format("{}.opus", i));
        save(*db_, "entry", fmt::format("{}.opus", i));
    }
    // Joined once the operation is over: a read that waits for the lock gets it then.
    std::vector<std::thread> readers;
    // Starts a settings read on a new thread while the store's callback runs, and waits up to 60
    // seconds for it. A callback run under the connection's lock would block the read until the
    // wait timed out.
    const auto read_meanwhile = [&] {
        // The promise is shared with the thread, so it outlives this call even though the thread
        // is joined only at the end.
        auto read = std::make_shared<std::promise<std::string>>();
        std::future<std::string> got = read->get_future();
        readers.emplace_back(
            [&, read] { read->set_value(query_setting(*db_, "hotkey").value_or("")); });
        ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the settings read waited for the removal of the recordings";
        EXPECT_EQ(got.get(), "CmdOrCtrl+Shift+Space");
    };
    int removals = 0;
    // The callback runs while the recording is still on disk, so the files go after it.
    ASSERT_TRUE(delete_history(*db_, 1, [&] {
        ++removals;
        EXPECT_TRUE(fs::exists(audio_folder() / "1.opus"));
        read_meanwhile();
    }));
    EXPECT_FALSE(fs::exists(audio_folder() / "1.opus"));
    EXPECT_TRUE(fs::exists(audio_folder() / "2.opus"));
    // Clearing calls its callback once too, with the remaining recording still present.
    ASSERT_TRUE(clear_history(*db_, [&] {
        ++removals;
        EXPECT_TRUE(fs::exists(audio_folder() / "3.opus"));
        read_meanwhile();
    }));
    for (std::thread& t : readers) t.join();
    // Once per operation, not per file: clearing two recordings still counts as one.
    EXPECT_EQ(removals, 2);
    EXPECT_TRUE(get_history(*db_, std::nullopt, std::nullopt)->empty());
    // Any file left in the audio folder fails the test.
    for (const auto& e : fs::directory_iterator(audio_folder())) ADD_FAILURE() << e.path();
}

TEST_F(HistoryStore, StoredNamesWithAFolderPartNeverReachOutsideTheArchive) {
    TempDir outside;
    fs::path victim = outside.path() / "victim.opus";
    write_text(victim, "not ours");
    fs::create_directories(audio_folder());
    // A relative name that climbs from the audio folder up to the victim's folder.
    std::string escape = (fs::relative(outside.path(), audio_folder()) / "victim.opus").string();
    auto a = save(*db_, "one", escape);
    // The second row names the victim by its absolute path.
    save(*db_, "two", victim.string());

    ASSERT_TRUE(delete_history(*db_, a));
    // Neither delete nor clear may remove the outside file, although rows named it both ways.
    EXPECT_TRUE(fs::exists(victim));
    ASSERT_TRUE(clear_history(*db_));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(get_history(*db_, std::nullopt, std::nullopt)->empty());
}

TEST_F(HistoryStore, ClearRemovesRecordingsAndIdsKeepIncreasing) {
    fs::path f1 = put_audio("1.opus");
    fs::path f2 = put_audio("2.opus");
    fs::path stray = put_audio("3.opus");  // its row was never written: goes too
    // A leftover .recording- file, with no write under way, goes as well.
    fs::path unfinished = put_audio(".recording-Qx81zT", "OggS voice cut short");
    // notes.txt stays: clearing does not take every file in the folder.
    fs::path other = put_audio("notes.txt", "not a recording");
    save(*db_, "one", "1.opus");
    save(*db_, "two");
    auto last = save(*db_, "three", "2.opus");

    ASSERT_TRUE(clear_history(*db_));
    EXPECT_FALSE(fs::exists(f1));
    EXPECT_FALSE(fs::exists(f2));
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(get_history(*db_, std::nullopt, std::nullopt)->empty());
    // Ids go on from the last one after a clear and after a delete, because AUTOINCREMENT never
    // reuses them.
    EXPECT_EQ(save(*db_, "after"), last + 1);

    ASSERT_TRUE(delete_history(*db_, last + 1));
    EXPECT_EQ(save(*db_, "after delete"), last + 2);
}

// A dictation under way while the history is cleared: the recording being written, and then
// the archived one whose row the page has still to write, both stay; once its row is written,
// the next clearing takes it like any other.
TEST_F(HistoryStore, ClearLeavesTheRecordingOfADictationUnderWay) {
    // The row is saved before its file exists; the clearing below still removes 1.opus.
    save(*db_, "earlier", std::string("1.opus"));
    put_audio("1.opus");
    // 8000 samples of 0.25, encoded into the recording stored below.
    const Bytes stream = *encode_recording(std::vector<float>(8000, 0.25f));

    std::promise<void> written, cleared;
    // The write runs on its own thread. Its hook signals written once the recording is on disk,
    // then holds the write open until cleared is set.
    auto writing = std::async(std::launch::async, [&] {
        return store_recording(stream, [&] {
            written.set_value();
            cleared.get_future().wait();
        });
    });
    ASSERT_EQ(written.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the recording was not written within 60 s";
    // Clearing while the hook waits, so the recording being written must stay.
    ASSERT_TRUE(clear_history(*db_));
    cleared.set_value();
    // Waits for store_recording to finish once the hook returns.
    Result<std::string> name = writing.get();
    ASSERT_TRUE(name) << name.error();
    // The stored bytes equal the encoded stream, so the clearing touched neither the file being
    // written nor its result.
    EXPECT_EQ(read_audio(*name).value_or(Bytes{}), stream);
    EXPECT_FALSE(fs::exists(audio_folder() / "1.opus"));

    ASSERT_TRUE(clear_history(*db_));
    EXPECT_TRUE(fs::exists(audio_folder() / *name)) << "its row is still to be written";
    // Once a row names it, the recording is cleared like any other.
    save(*db_, "the dictation", *name);
    ASSERT_TRUE(clear_history(*db_));
    EXPECT_FALSE(fs::exists(audio_folder() / *name));
    for (const auto& e : fs::directory_iterator(audio_folder())) ADD_FAILURE() << e.path();
}

// The program ended while dictations waited for their texts: the next start lists each as a
// failed dictation kept for a retry, at the time it was recorded, and its recording survives the
// start's upkeep. A dictation whose row was written, one still under way in another instance,
// and a write cut short before its recording got its name get no row.
TEST_F(HistoryStore, DictationsEndedBeforeTheirTextsAreKeptAsFailedAtTheNextStart) {
    const Bytes stream = *encode_recording(std::vector<float>(8000, 0.25f));
    // Stored, then killed, with no row and no texts: the one dictation to be kept as failed.
    const std::string cut_off = stored_then_killed(stream);
    ASSERT_FALSE(cut_off.empty());
    // Killed after the page wrote its row, before the mark went.
    const std::string saved = stored_then_killed(stream);
    ASSERT_FALSE(saved.empty());
    // The mark written back by hand is the one the kill left. A row already names this recording,
    // so it must get no second row.
    const auto saved_id = save(*db_, "saved", saved);
    write_text(awaiting_rows_folder() / saved, "");
    // A mark with no recording beside it. It is removed and yields no row.
    write_text(awaiting_rows_folder() / "1765000000000.opus", "");
    // Stored in this process and still marked, standing for a dictation under way in another
    // instance.
    const Result<std::string> live = store_recording(stream);
    ASSERT_TRUE(live) << live.error();
    // An expired row plus a 7-day retention, so the prune below really runs and must spare the
    // three recordings.
    back_date(save(*db_, "expired"), "-30 days");
    ASSERT_TRUE(set_setting(*db_, "history_retention", "7days"));

    {
        LogCapture log;
        keep_dictations_left_without_rows(*db_);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "[history] Dictations kept for a retry, ended before their text came: 1"});
    }
    // The start's upkeep after it.
    {
        LogCapture quiet;
        // The prune's own log line is captured here and dropped.
        prune_history(*db_);
    }
    // The rest of a start's upkeep. Neither the removal of pruned files nor the tidying may take
    // the three recordings.
    remove_pruned_recordings(*db_);
    tidy_audio_folder(audio_folder());

    auto rows = *get_history(*db_, std::nullopt, std::nullopt);
    // The expired row is gone, leaving the saved row and the one kept for a retry, newest first.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].id, saved_id);
    const HistoryEntry& kept = rows[0];
    EXPECT_EQ(kept.raw_text, "");
    EXPECT_EQ(kept.polished_text, std::nullopt);
    EXPECT_EQ(kept.source_app, "");
    EXPECT_EQ(kept.audio_path, cut_off);
    // The recording's name is its time in milliseconds since the epoch, and std::stoll stops at
    // ".opus". created_at is that time cut to whole seconds, for example 5000.opus gives
    // datetime(5, 'unixepoch').
    const std::int64_t ms = std::stoll(cut_off);
    EXPECT_EQ(kept.created_at,
              query_text(fmt::format("SELECT datetime({}, 'unixepoch')", ms / 1000)));
    // All three recordings survive with their bytes unchanged.
    for (const auto& name : {cut_off, saved, *live})
        EXPECT_EQ(read_audio(name).value_or(Bytes{}), stream) << name;
    // Only the dictation under way still awaits its row.
    std::vector<std::string> marks;
    for (const auto& e : fs::directory_iterator(awaiting_rows_folder()))
        marks.push_back(e.path().filename());
    // Every other mark was removed once handled.
    EXPECT_EQ(marks, std::vector<std::string>{*live});

    // Kept once: the next start adds nothing.
    LogCapture log;
    // A second run finds no marks for these dictations, so it logs nothing and adds no row.
    keep_dictations_left_without_rows(*db_);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(get_history(*db_, std::nullopt, std::nullopt)->size(), 2u);
}

// Dictations whose texts were kept with their recordings before the program ended: the next
// start gives each its row with those texts, the newest words kept winning.
TEST_F(HistoryStore, TextsKeptWithARecordingAreItsRowAtTheNextStart) {
    const Bytes stream = *encode_recording(std::vector<float>(8000, 0.25f));
    // Ended during the polish: only the transcription was kept.
    const std::string polishing = stored_then_killed(stream, [](const std::string& name) {
        (void)keep_dictation_text(name, "raw words", std::nullopt);
    });
    // Ended while its save waited for the database.
    const std::string saving = stored_then_killed(stream, [](const std::string& name) {
        (void)keep_dictation_text(name, "raw words", std::nullopt);
        (void)keep_dictation_text(name, "raw words", "Polished words.", "Editor");
    });
    // No texts were kept, so it becomes a failed dictation with an empty raw text.
    const std::string silent = stored_then_killed(stream);
    ASSERT_FALSE(polishing.empty() || saving.empty() || silent.empty());

    LogCapture log;
    keep_dictations_left_without_rows(*db_);
    // One count for the dictations with kept texts, then one for those kept for a retry.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[history] Dictations saved with their text, ended before their row was "
                  "written: 2",
                  "[history] Dictations kept for a retry, ended before their text came: 1"}));
    auto rows = *get_history(*db_, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 3u);
    // The test expects the names to sort in the order the three were stored.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return *a.audio_path < *b.audio_path; });
    EXPECT_EQ(rows[0].audio_path, polishing);
    EXPECT_EQ(rows[0].raw_text, "raw words");
    EXPECT_EQ(rows[0].polished_text, std::nullopt);
    EXPECT_EQ(rows[0].source_app, "");
    EXPECT_EQ(rows[1].audio_path, saving);
    EXPECT_EQ(rows[1].raw_text, "raw words");
    EXPECT_EQ(rows[1].polished_text, "Polished words.");
    EXPECT_EQ(rows[1].source_app, "Editor");
    EXPECT_EQ(rows[2].audio_path, silent);
    EXPECT_EQ(rows[2].raw_text, "");
    // Every mark is gone once its row exists.
    for (const auto& e : fs::directory_iterator(awaiting_rows_folder())) ADD_FAILURE() << e.path();

    // Once the row is written, no words are kept with the recording any more.
    const Result<std::string> live = store_recording(stream);
    ASSERT_TRUE(live) << live.error();
    // Before its row exists, texts can be kept beside the recording.
    ASSERT_TRUE(keep_dictation_text(*live, "said", std::nullopt));
    save(*db_, "said", *live);
    // Once save() wrote the row, keeping texts is refused and the mark is gone, so no later start
    // adds a second row.
    EXPECT_FALSE(keep_dictation_text(*live, "said", "Said."));
    EXPECT_FALSE(fs::exists(awaiting_rows_folder() / *live));
}

// A start while another program holds the database waits for it once, and leaves the
// dictations for the next start.
TEST_F(HistoryStore, AStartWhileAnotherProgramHoldsTheDatabaseLeavesTheDictationsMarked) {
    const Bytes stream = *encode_recording(std::vector<float>(8000, 0.25f));
    // Two killed dictations with kept words, so two marks are waiting.
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(stored_then_killed(stream, [](const std::string& name) {
                         (void)keep_dictation_text(name, "words", std::nullopt);
                     }).empty());
    // 100 ms keeps the start's wait for the held database short.
    ASSERT_TRUE(db_->conn.with([](sqlite::Connection& c) { c.set_busy_timeout(100); }));
    // other takes the write lock with BEGIN IMMEDIATE and an uncommitted insert, so writes on the
    // shared connection meet a busy database until the rollback.
    sqlite::Connection other = raw_connection();
    ASSERT_TRUE(sqlite::execute_batch(
        other, "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('other', 'x')"));
    {
        LogCapture log;
        keep_dictations_left_without_rows(*db_);
        // A single line carrying the count, and no rows written.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[history] The database is held by "
                                                        "another program: 2 dictations left for "
                                                        "the next start"});
    }
    ASSERT_TRUE(sqlite::execute_batch(other, "ROLLBACK"));
    // Both marks remain after the rollback, for the next run.
    EXPECT_EQ(std::distance(fs::directory_iterator(awaiting_rows_folder()), {}), 2);

    LogCapture log;
    keep_dictations_left_without_rows(*db_);
    // With the lock gone, the next run writes both rows from their kept texts.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[history] Dictations saved with their text, ended before "
                                       "their row was written: 2"});
    EXPECT_EQ(get_history(*db_, std::nullopt, std::nullopt)->size(), 2u);
}

// Another program holds the database's write lock (a sqlite3 shell in BEGIN IMMEDIATE with a
// write): the dictations saved meanwhile are answered at once, kept with their recordings, and
// written in their order as soon as the lock is gone.
TEST_F(HistoryStore, SavesWhileAnotherProgramHoldsTheDatabaseAreMadeOnceItIsFree) {
    const Bytes stream = *encode_recording(std::vector<float>(8000, 0.25f));
    const Result<std::string> recording = store_recording(stream);
    ASSERT_TRUE(recording) << recording.error();
    sqlite::Connection other = raw_connection();
    ASSERT_TRUE(sqlite::execute_batch(
        other, "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('other', 'x')"));

    LogCapture log;
    // save_dictation answers at once while other holds the lock. Success with no id means the row
    // was deferred.
    auto first = save_dictation(*db_, "first words", "First words.", std::nullopt, *recording);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, std::nullopt) << "written under another program's lock";
    // This save has no recording, yet it is deferred too, so it is never written ahead of the
    // first.
    auto second = save_dictation(*db_, "second words", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, std::nullopt) << "written before the one that waits";
    // One such line, although two saves were deferred.
    EXPECT_EQ(log.matching("[history] The database is held by another program"),
              std::vector<std::string>{
                  "[history] The database is held by another program: the dictation is saved "
                  "as soon as it is free"});
    // Both deferred saves are counted, including the one with no recording.
    EXPECT_EQ(dictations_awaiting_database(), 2u);
    // Its words are with its recording meanwhile.
    EXPECT_NE(read_text(awaiting_rows_folder() / *recording).find("First words."),
              std::string::npos);

    // After the commit, the deferred rows are written in the background, so the test waits for
    // their two log lines.
    ASSERT_TRUE(sqlite::execute_batch(other, "COMMIT"));
    // Waits up to 60 seconds for two matching lines.
    ASSERT_TRUE(log.wait_for("[history] A dictation that waited", std::chrono::seconds(60), 2))
        << "not saved within 60 s of the lock's end";
    EXPECT_EQ(log.matching("[history] A dictation that waited").size(), 2u);
    auto rows = *get_history(*db_, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    // The first deferred save is the older row, at index 1, since rows come newest first.
    EXPECT_EQ(rows[1].raw_text, "first words");
    EXPECT_EQ(rows[1].polished_text, "First words.");
    EXPECT_EQ(rows[1].audio_path, *recording);
    EXPECT_EQ(rows[0].raw_text, "second words");
    EXPECT_EQ(dictations_awaiting_database(), 0u);
    EXPECT_FALSE(fs::exists(awaiting_rows_folder() / *recording));

    // With the database free, a save is written at once.
    auto third = save_dictation(*db_, "third", std::nullopt, std::nullopt, std::nullopt);
    // With the database free, the result holds the new id, not none.
    ASSERT_TRUE(third && *third) << (third ? "deferred" : third.error());
    // The id right after the second deferred row.
    EXPECT_EQ(**third, rows[0].id + 1);
}

// Only what reads as a recording becomes a row; the rest is named once and not tried again.
TEST_F(HistoryStore, WhatIsNoRecordingIsNamedAndNotKeptAtTheNextStart) {
    const Bytes stream = *encode_recording(std::vector<float>(16000, 0.25f));
    // The whole stream as a string, plus a copy with one bit flipped in its middle byte, which
    // damages one page.
    const std::string whole(stream.begin(), stream.end());
    std::string damaged = whole;
    damaged[damaged.size() / 2] ^= 0x20;
    write_text(home_.path() / "elsewhere.opus", whole);

    struct Junk {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    // Each entry is placed in the audio folder, gets a mark, and must be named once with its
    // reason.
    const std::vector<Junk> junk = {
        {"1000.opus", [](const fs::path& p) { fs::create_directory(p); },
         "not a regular file: a folder"},
        {"1001.opus", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file: a FIFO"},
        {"1002.opus", [](const fs::path& p) { write_text(p, ""); }, "empty"},
        {"1003.opus", [](const fs::path& p) { write_text(p, "a note, not a recording\n"); },
         "not an Ogg stream"},
        {"1004.opus",
         [](const fs::path& p) {
             write_text(p, "");
             // The size is set without writing data, giving a 1 GiB file that is over the 32 MiB
             // limit without using that much disk.
             fs::resize_file(p, 1ull << 30);  // sparse
         },
         "larger than 32 MiB"},
        {"1005.opus", [&](const fs::path& p) { write_text(p, whole.substr(0, whole.size() - 9)); },
         "cut short"},
        {"1006.opus", [&](const fs::path& p) { write_text(p, damaged); }, "a damaged page"},
        {"1007.opus",
         [&](const fs::path& p) { fs::create_symlink(home_.path() / "elsewhere.opus", p); },
         "not a regular file: a symbolic link"},
    };
    fs::create_directories(audio_folder());
    fs::create_directories(awaiting_rows_folder());
    std::vector<std::string> expected;
    for (const Junk& j : junk) {
        j.make(audio_folder() / j.name);
        write_text(awaiting_rows_folder() / j.name, "");
        expected.push_back(fmt::format(
            "[history] Not kept for a retry, no recording: audio/{} ({})", j.name, j.why));
    }
    // The only real recording, and the only entry that becomes a row.
    const std::string recording = stored_then_killed(stream);
    ASSERT_FALSE(recording.empty());
    expected.push_back("[history] Dictations kept for a retry, ended before their text came: 1");

    {
        LogCapture log;
        keep_dictations_left_without_rows(*db_);
        // The reasons come in the order the names sort, followed by the count of kept dictations.
        EXPECT_EQ(log.lines(), expected);
    }
    auto rows = *get_history(*db_, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].audio_path, recording);
    // The junk's marks are removed too, so none is tried again.
    EXPECT_TRUE(fs::is_empty(awaiting_rows_folder()));
    // Left where they are, for whoever put them there.
    for (const Junk& j : junk)
        EXPECT_TRUE(fs::exists(fs::symlink_status(audio_folder() / j.name))) << j.name;

    LogCapture log;
    keep_dictations_left_without_rows(*db_);
    // Second run: no marks remain, so nothing is logged.
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST(Retention, OnlyTheThreeDayValuesPrune) {
    EXPECT_EQ(retention_days("7days"), 7);
    EXPECT_EQ(retention_days("30days"), 30);
    EXPECT_EQ(retention_days("90days"), 90);
    // Only the exact lowercase strings count. Other case, spaces, other day counts and a bare
    // number all give none.
    for (const char* v : {"forever", "", "7DAYS", " 7days", "14days", "7"})
        EXPECT_EQ(retention_days(v), std::nullopt) << v;
}

TEST_F(HistoryStore, PruneDeletesExpiredRowsAndTheirRecordingsWithOneLogLine) {
    fs::path old_file = put_audio("10.opus");
    fs::path new_file = put_audio("20.opus");
    auto old_a = save(*db_, "old with audio", "10.opus");
    auto old_b = save(*db_, "old without audio");
    auto old_c = save(*db_, "old, file gone", "11.opus");
    auto edge = save(*db_, "just inside the window");
    auto fresh = save(*db_, "new", "20.opus");
    back_date(old_a, "-8 days");
    back_date(old_b, "-30 days");
    // Seven days and one minute back: just outside the 7-day window, so it is pruned.
    back_date(old_c, "-7 days', '-1 minute");
    // Seven days less a minute: just inside, so it is kept.
    back_date(edge, "-7 days', '+1 minute");
    // A file name that another tool stored as a BLOB names no recording.
    fs::path blob_file = put_audio("12.opus");
    // Nine days old, so its row is pruned, but 12.opus must stay.
    exec_sql(
        "INSERT INTO history (raw_text, audio_path, created_at) VALUES "
        "('old, BLOB name', CAST('12.opus' AS BLOB), datetime('now', '-9 days'))");
    ASSERT_TRUE(set_setting(*db_, "history_retention", "7days"));

    {
        LogCapture log;
        prune_history(*db_);
        // Four rows go: old_a, old_b, old_c and the BLOB-named one. The count of 2 is given before
        // any file goes, for 10.opus and 11.opus, although 11.opus never existed.
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[history] Pruned 4 expired rows (retention: 7days, audio "
                                   "files removed: 2)"});
    }
    EXPECT_EQ(ids_of(*get_history(*db_, std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{fresh, edge}));
    // The files follow after start-up, the database back to its two tables.
    EXPECT_TRUE(fs::exists(old_file));
    remove_pruned_recordings(*db_);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));
    // A BLOB name removes nothing.
    EXPECT_TRUE(fs::exists(blob_file));
    EXPECT_EQ(query_int(kOwnTables), 2);

    // Nothing old enough: nothing logged, no queue made.
    LogCapture log;
    prune_history(*db_);
    EXPECT_EQ(query_int(kOwnTables), 2);
    remove_pruned_recordings(*db_);
    EXPECT_TRUE(log.lines().empty());
}

// The process ends between the prune and the removal of the files: the next start removes
// them, and never a recording that a remaining row still names.
TEST_F(HistoryStore, RecordingsOfPrunedRowsSurviveNoCrashAndNoKeptRowLosesItsFile) {
    fs::path expired = put_audio("10.opus");
    fs::path shared = put_audio("11.opus");
    fs::path kept = put_audio("12.opus");
    back_date(save(*db_, "old", "10.opus"), "-40 days");
    // 11.opus is named by an expired row and by a kept one, so it must survive the removal.
    back_date(save(*db_, "old copy of a kept one", "11.opus"), "-40 days");
    auto keeper = save(*db_, "kept, same recording", "11.opus");
    auto fresh = save(*db_, "new", "12.opus");
    ASSERT_TRUE(set_setting(*db_, "history_retention", "30days"));
    {
        LogCapture quiet;
        prune_history(*db_);
    }
    db_.reset();  // the process ends before the files are removed

    // A new start on the same file. The expired recording is still on disk and still recorded for
    // removal.
    auto next = start_database();
    EXPECT_EQ(ids_of(*get_history(*next, std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{fresh, keeper}));
    EXPECT_TRUE(fs::exists(expired));
    remove_pruned_recordings(*next);
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_TRUE(fs::exists(kept));
    remove_pruned_recordings(*next);  // nothing left to do
    EXPECT_TRUE(fs::exists(shared));
}

TEST_F(HistoryStore, PruneKeepsEverythingForOtherRetentionValues) {
    auto id = save(*db_, "ancient");
    back_date(id, "-400 days");
    // None of these is one of the three day values, including the one shaped like SQL, so a row
    // 400 days old stays.
    for (const char* v : {"forever", "7DAYS", "365days", "7days' OR 1=1 --", ""}) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(set_setting(*db_, "history_retention", v));
        LogCapture log;
        prune_history(*db_);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(get_history(*db_, std::nullopt, std::nullopt)->size(), 1u);
    }
    // With no retention row at all, nothing is pruned either.
    exec_sql("DELETE FROM settings WHERE key = 'history_retention'");
    prune_history(*db_);
    EXPECT_EQ(get_history(*db_, std::nullopt, std::nullopt)->size(), 1u);

    // Thirty and ninety days.
    LogCapture quiet;
    ASSERT_TRUE(set_setting(*db_, "history_retention", "90days"));
    auto recent = save(*db_, "recent");
    // 60 days old: kept under 90 days, pruned once the retention is 30 days.
    back_date(recent, "-60 days");
    prune_history(*db_);
    EXPECT_EQ(ids_of(*get_history(*db_, std::nullopt, std::nullopt)),
              std::vector<std::int64_t>{recent});
    ASSERT_TRUE(set_setting(*db_, "history_retention", "30days"));
    prune_history(*db_);
    EXPECT_TRUE(get_history(*db_, std::nullopt, std::nullopt)->empty());
}

TEST_F(HistoryStore, PoisonedLockRefusesCommandsAndSilencesPruning) {
    auto id = save(*db_, "kept");
    back_date(id, "-40 days");
    ASSERT_TRUE(set_setting(*db_, "history_retention", "30days"));
    // A callback that throws inside conn.with poisons the lock. The exception itself reaches the
    // caller and is dropped here.
    try {
        (void)db_->conn.with([](sqlite::Connection&) -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
    }
    // Every command afterwards answers with this text.
    const std::string kPoisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(get_history(*db_, std::nullopt, std::nullopt).error(), kPoisoned);
    EXPECT_EQ(save_history(*db_, "x", std::nullopt, std::nullopt, std::nullopt).error(), kPoisoned);
    EXPECT_EQ(delete_history(*db_, id).error(), kPoisoned);
    EXPECT_EQ(clear_history(*db_).error(), kPoisoned);
    EXPECT_EQ(history_audio_path(*db_, id).error(), kPoisoned);
    LogCapture log;
    // prune_history returns nothing and logs nothing here. The row, 40 days old under a 30-day
    // retention, stays.
    prune_history(*db_);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(query_int("SELECT count(*) FROM history"), 1);
}

TEST_F(HistoryStore, ExportCopiesTheRecordingToTheChosenFile) {
    TempDir target;
    // 12 bytes including a NUL. The explicit length keeps the string from stopping at the NUL.
    put_audio("1765000000000.opus", std::string("OggS\0\x01 bytes", 12));
    fs::path dest = target.path() / "my dictation.opus";
    // An existing file at the destination is replaced, not refused.
    write_text(dest, "an older file that is replaced");
    ASSERT_TRUE(save_history_audio("1765000000000.opus", dest.string()));
    EXPECT_EQ(read_text(dest), std::string("OggS\0\x01 bytes", 12));
}

TEST_F(HistoryStore, ExportRefusesNamesThatAreNotBareArchiveNames) {
    TempDir target;
    TempDir outside;
    write_text(outside.path() / "secret.txt", "secret");
    fs::path dest = target.path() / "out.opus";
    // Empty, dot names, parent climbs, a folder part, an absolute path, a backslash, an embedded
    // NUL and a drive-letter form are all refused with the same text.
    const std::string names[] = {"",
                                 ".",
                                 "..",
                                 "../murmelix.db",
                                 "sub/1.opus",
                                 (outside.path() / "secret.txt").string(),
                                 "..\\murmelix.db",
                                 std::string("1.opus\0/x", 9),
                                 "C:1.opus"};
    for (const std::string& name : names) {
        auto s = save_history_audio(name, dest.string());
        EXPECT_FALSE(s) << name;
        if (!s) {
            EXPECT_EQ(s.error(), "Invalid audio file name") << name;
        }
        // A refused name must not create the destination.
        EXPECT_FALSE(fs::exists(dest)) << name;
    }
}

TEST_F(HistoryStore, ExportFailuresGiveTheOperatingSystemsText) {
    TempDir target;
    auto missing = save_history_audio("404.opus", (target.path() / "x.opus").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // The audio folder is created even though this export fails.
    EXPECT_TRUE(fs::is_directory(audio_folder())) << "the audio folder is created";
    EXPECT_FALSE(fs::exists(target.path() / "x.opus"));

    put_audio("1.opus");
    // A destination in folders that do not exist fails with the same OS text and is not created.
    auto unwritable = save_history_audio("1.opus", (target.path() / "no/such/dir/x.opus").string());
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), "No such file or directory (os error 2)");
}

TEST_F(HistoryStore, RetryBuildingBlocks) {
    // 5.opus never exists: these calls only read and write rows.
    auto with_audio = save(*db_, "raw", "5.opus");
    auto without = save(*db_, "raw");
    exec_sql("UPDATE history SET language = 'en', source_app = 'Mail' WHERE id = " +
             std::to_string(with_audio));

    EXPECT_EQ(history_audio_path(*db_, with_audio).value_or(std::nullopt), "5.opus");
    auto none = history_audio_path(*db_, without);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    // An unknown id is an error here, while update_history_texts accepts one.
    EXPECT_EQ(history_audio_path(*db_, 777).error(), "Query returned no rows");

    // Only the two texts change; language, source_app and audio_path stay as they were.
    ASSERT_TRUE(update_history_texts(*db_, with_audio, "new raw", std::string("New raw.")));
    ASSERT_TRUE(update_history_texts(*db_, without, "other", std::nullopt));
    // No row has id 777: the call succeeds and changes nothing.
    ASSERT_TRUE(update_history_texts(*db_, 777, "nobody", std::nullopt));
    auto entries = *get_history(*db_, std::nullopt, std::nullopt);
    ASSERT_EQ(entries.size(), 2u);
    // Newest first, so with_audio is at index 1.
    EXPECT_EQ(entries[1].raw_text, "new raw");
    EXPECT_EQ(entries[1].polished_text, "New raw.");
    EXPECT_EQ(entries[1].audio_path, "5.opus");
    EXPECT_EQ(entries[1].language, "en");
    EXPECT_EQ(entries[1].source_app, "Mail");
    EXPECT_EQ(entries[0].raw_text, "other");
    EXPECT_EQ(entries[0].polished_text, std::nullopt);
}
