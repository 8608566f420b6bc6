// Re-transcribes an archived history entry through the web service.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/cloud.h"
#include "common/result.h"
#include "db/database.h"

namespace mx {

// The entry's new text (its final text), or an error text; the row is only rewritten on success.
Result<std::string> retry_history(Database& db, std::int64_t id, const CloudParams& params = {});

}  // namespace mx
