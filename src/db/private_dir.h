// Folders that hold private files: created 0700 together with any missing parent.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace mx {

// An existing folder is fine, and made owner-only when it is not (a failure to is logged);
// anything else at the path fails with the OS error text.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace mx
