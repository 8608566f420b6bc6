// The dictation history: one row per stored dictation in `history`, paired with its
// archived recording through the bare file name in `audio_path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/database.h"

namespace mx {

// A history row as the pages see it; absent values are written as null.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string raw_text;
    std::optional<std::string> polished_text;
    std::optional<std::string> language;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> source_app;
    std::optional<std::string> audio_path;
    std::string created_at;  // UTC, "YYYY-MM-DD HH:MM:SS"
};

// Members in the order above.
ordered_json to_json(const HistoryEntry& e);
// The same for the JSON library, so a list converts as `ordered_json(entries)`.
inline void to_json(ordered_json& j, const HistoryEntry& e) { j = to_json(e); }

// Newest first; an absent limit is 100, an absent offset 0, a negative limit means all.
// Every row is listed: a value stored in another form than the entry's is given as SQLite
// converts it to text, or as absent where the entry wants an integer or a file name.
Result<std::vector<HistoryEntry>> get_history(Database& db, std::optional<std::int64_t> limit,
                                              std::optional<std::int64_t> offset);

// Stores one dictation and returns its new id. An absent source app is stored as "".
Result<std::int64_t> save_history(Database& db, std::string_view raw_text,
                                  const std::optional<std::string>& polished_text,
                                  const std::optional<std::string>& source_app,
                                  const std::optional<std::string>& audio_path);

// The page's save of a dictation: save_history, except that a database another program holds
// does not lose it. The texts are first kept with the recording (keep_dictation_text), so the
// program's end leaves them for the next start; then the row is written at once, or, while the
// database is busy (or earlier dictations still wait for it), as soon as it is free, in the
// order of the saves, and the log says both. The new id, or none when the row is to follow.
Result<std::optional<std::int64_t>> save_dictation(Database& db, std::string_view raw_text,
                                                   const std::optional<std::string>& polished_text,
                                                   const std::optional<std::string>& source_app,
                                                   const std::optional<std::string>& audio_path);

// Keeps a dictation's texts with its recording `audio_path` while it awaits its row, so that
// the next start gives the row those texts (keep_dictations_left_without_rows). Fails for a
// recording that no longer awaits its row.
Status keep_dictation_text(std::string_view audio_path, std::string_view raw_text,
                           const std::optional<std::string>& polished_text,
                           const std::optional<std::string>& source_app = std::nullopt);

// The saves that wait for the database, as save_dictation left them (tests).
std::size_t dictations_awaiting_database();

// Removes the row, then its recording, outside the lock (as the pruning does); an unknown id
// succeeds. A recording that another row names stays.
Status delete_history(Database& db, std::int64_t id);

// Removes every row (ids are not reused), then, outside the lock, every recording they named
// and every recording that no row names.
Status clear_history(Database& db);

// Test seams: `removing` runs once the rows are gone, before their recordings are removed.
Status delete_history(Database& db, std::int64_t id, const std::function<void()>& removing);
Status clear_history(Database& db, const std::function<void()>& removing);

// Copies the recording `file_name` of the audio folder to `target_path` (the file the user
// chose), creating or replacing it. Only a bare archive file name is accepted.
Status save_history_audio(std::string_view file_name, const std::string& target_path);

// Days kept by a `history_retention` value: "7days", "30days", "90days"; none for anything
// else (keep everything).
std::optional<int> retention_days(std::string_view retention);

// Deletes the rows older than the retention setting and logs one line when it deleted any.
// Their recordings are only queued, in the same transaction: remove_pruned_recordings removes
// them later, so start-up need not wait for it. Reports no failure.
void prune_history(Database& db);

// Removes the recordings that pruning, deleting and clearing queued, theirs and any a crash left
// pending; the archive folder is resolved once. A recording that a remaining row names is never
// removed. A file that cannot be removed stays, as with every deletion of the history. Takes
// the lock only to read and to clear the queue, never while it removes files.
void remove_pruned_recordings(Database& db);
// Test seam: `removing` runs before the files are removed.
void remove_pruned_recordings(Database& db, const std::function<void()>& removing);

// Gives each recording that a kill or a crash left awaiting its row its row, at the time it was
// recorded: with the texts kept with it (a dictation whose row the database could not take, or
// that was being polished), else the row of a failed dictation kept for a retry, with empty
// texts (a dictation waiting for the web service's answer, or for the local model). A recording
// that a row names already gets no second one. Run at start, before anything else can delete
// recordings. Reports no failure: what could not be kept stays marked for the next start. What is
// marked but is no recording (a folder, a FIFO, a link, an empty, huge or damaged file) is named in
// the log and no longer marked.
void keep_dictations_left_without_rows(Database& db);

// Building blocks for re-transcribing an entry; each takes the lock for its own step only.

// The entry's `audio_path` (none for NULL); "Query returned no rows" for an unknown id.
Result<std::optional<std::string>> history_audio_path(Database& db, std::int64_t id);

// Rewrites the two texts of an entry; an id without a row changes nothing and succeeds.
Status update_history_texts(Database& db, std::int64_t id, std::string_view raw_text,
                            const std::optional<std::string>& polished_text);

}  // namespace mx
