// The home folder, the data folder ~/.murmelix and whole-file writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mx {

namespace fs = std::filesystem;

// $HOME, else the password database; "could not determine home directory" when neither.
Result<fs::path> home_dir();

// ~/.murmelix (not created).
Result<fs::path> data_dir();

// ~/.murmelix, created with mode 0700 when missing; "could not create ~/.murmelix directory".
Result<fs::path> ensure_data_dir();

// Writes `bytes` to a temporary file in the same folder, then renames it over `path`.
// Owner-only unless `mode` says otherwise: most of what is written whole is the user's own
// (the model catalogue, the prompts). The error text is the OS error ("<strerror> (os error N)").
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

// Reads a whole file, or its first `max_bytes` bytes; the error text is the OS error.
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = SIZE_MAX);

// True when `name` is a bare file name: non-empty, not "." or "..", no '/' and no NUL.
// Paths built from outside input accept only such names.
bool is_bare_file_name(std::string_view name);

}  // namespace mx
