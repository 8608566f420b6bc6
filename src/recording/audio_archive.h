// The audio archive ~/.murmelix/audio: one Ogg Opus file per dictation, named
// "<milliseconds since 1970>.opus". Callers pass and store the bare file name only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "opus_encode/ogg_opus.h"

namespace mx {

// The bitrate of every archived recording (bits per second).
inline constexpr std::int32_t kArchiveBitrate = 16000;

// ~/.murmelix/audio, created (0700) with any missing parent. "no home directory" without a
// home folder; otherwise failures are the OS error text.
Result<std::filesystem::path> audio_dir();

// True for a name the archive helpers accept: a bare file name (no '/', '\\', NUL, not "",
// "." or "..") that also holds no drive colon. Export of a recording uses the same rule.
bool is_archive_file_name(std::string_view name);

// The largest recording read back (a retry uploads it whole, at once): at 16 kbit/s more than
// four hours of speech.
inline constexpr std::size_t kMaxRecordingBytes = std::size_t{32} << 20;

// The whole file `name` of the archive folder: a regular file of at most kMaxRecordingBytes,
// opened without following a link and without waiting on it (a FIFO is refused, not read).
Result<Bytes> read_audio(std::string_view name);

// Removes the file `name` of the archive folder; a missing file counts as removed.
Status delete_audio(std::string_view name);

// Encodes float samples (16 kHz mono) at 16 kbit/s and stores them as a new archive file,
// 0600, written whole. Never replaces an existing recording: when the millisecond's name is
// taken, the next free millisecond is used. Returns the bare file name.
Result<std::string> save_recording(std::span<const float> samples);

// The two halves of save_recording, for a caller that encodes while it does other work:
// the stream of the samples at 16 kbit/s, and storing such a stream as a new archive file.
Result<Bytes> encode_recording(std::span<const float> samples);
Result<std::string> store_recording(const Bytes& stream);
// Test seam: `written` runs once the stream is written whole under its temporary name, before
// the file gets its archive name.
Result<std::string> store_recording(const Bytes& stream, const std::function<void()>& written);

// A recording in use is locked by its writer (flock): while store_recording writes it, and from
// then until its history row is written (recording_row_written), in this process or another. A
// crash or a kill drops the lock, so what it leaves behind can be told from a write under way.
//
// Until its row is written, a stored recording is also marked as awaiting it, by a file of its
// name in ~/.murmelix/awaiting-rows (empty, or holding the words its row is to hold), made
// before the recording takes that name. The mark outlives a kill or a crash (a dictation waiting
// for the web service's answer), so that the next start can give the recording a row of its own
// (keep_recordings_left_without_rows).

// The temporary name of a recording being written: ".recording-" and a suffix.
bool is_unfinished_recording(std::string_view name);
// An archive file name as save_recording makes it: decimal digits and ".opus".
bool is_archived_recording(std::string_view name);

// Removes the file `name` of the folder `dir_fd` unless a recording in use holds it. 0 when it
// is gone (a file already missing included), EBUSY when it is in use, else the errno.
int remove_recording_unless_in_use(int dir_fd, const char* name);

// The history row naming this recording is written: its mark and its lock go, and clearing the
// history may take it from now on like any other recording.
void recording_row_written(std::string_view name);

// The largest words kept with a recording (far more than hours of speech give).
inline constexpr std::size_t kMaxRecordingWords = std::size_t{4} << 20;

// Keeps `words` (what the recording's row is to hold, in the caller's form) with a recording of
// this process that awaits its row, in its mark, written whole; a later call replaces them. So a
// program ended before the row was written, or a database that could not take it, leaves the
// words for the next start. Refused for a recording that no longer awaits its row here.
Status keep_recording_words(std::string_view name, std::string_view words);

// The recording `name` is not kept after all (its dictation produced no text): the file goes,
// then its mark and its lock.
void discard_recording(std::string_view name);

// Calls `keep` for each recording marked as awaiting its row whose writer is gone (no lock holds
// it), with the words kept with it ("" when none), while holding it against writers and
// cleaners; once `keep` succeeds, the recording no longer awaits its row. A mark whose recording is
// gone is removed. So is the mark of what is no recording, after `refused` was told why: anything
// but a regular file (a link, a folder, a FIFO), and a file that is empty, larger than
// kMaxRecordingBytes or not a whole Ogg Opus stream. The file itself stays where it is.
void keep_recordings_left_without_rows(
    const std::function<Status(const std::string& name, const std::string& words)>& keep,
    const std::function<void(const std::string& name, const std::string& why)>& refused);

}  // namespace mx
