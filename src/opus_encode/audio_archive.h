// The audio archive ~/.murmelix/audio: one Ogg Opus file per dictation, named
// "<milliseconds since 1970>.opus". Callers pass and store the bare file name only.
#pragma once

#include <cstdint>
#include <filesystem>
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

// The whole file `name` of the archive folder.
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

}  // namespace mx
