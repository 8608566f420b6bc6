// The data folder ~/.murmelix as private storage: owner-only modes at every start, whatever
// made the folder (by hand, a restored backup), and no leftovers of writes cut short by a
// crash or a kill.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace mx {

using FileTime = std::chrono::system_clock::time_point;

// Makes `dir` 0700 and the files in it that hold history, settings or secrets 0600: the
// database and its companion files, models.json and its copies, the prompts folder (0700) and
// its files, and the token key file kept outside. Recordings are left to tidy_audio_folder,
// which may run later (the folder's own mode already keeps others out). Every failure is
// logged; none stops the caller.
void protect_data_folder(const std::filesystem::path& dir);

// Removes the temporary files of whole-file writes cut short ("<name>.tmp-" and 16 hex
// digits) in `dir` and its prompts folder, when they were last changed before `before`.
void remove_interrupted_writes(const std::filesystem::path& dir, FileTime before);

// In the audio folder `audio` (0700): removes what writes of recordings cut short by a crash or
// a kill left (".recording-*" that no write holds) and makes every other file 0600.
void tidy_audio_folder(const std::filesystem::path& audio);

// For clearing the history, once the rows are gone: removes every archived recording of the
// audio folder and what cut-short writes left, but never a recording in use (a write under way,
// or a dictation whose row is still to be written) nor one that `named` holds (a row written
// since). Files of other names stay.
void remove_recordings_without_rows(const std::filesystem::path& audio,
                                    const std::set<std::string>& named);

}  // namespace mx
