// Re-transcribes an archived history entry through the web service, or with the local model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "common/result.h"
#include "db/database.h"

namespace mx {

// The entry's new text (its final text), or an error text; the row is only rewritten on success.
Result<std::string> retry_history(Database& db, std::int64_t id, const CloudParams& params = {});

// A recording's text by the local model (the hallucination filter applied); the recording as
// the archive holds it, and the input language (none: automatic).
using LocalTranscription = std::function<Result<std::string>(
    const std::vector<std::uint8_t>& recording, const std::optional<std::string>& language)>;

// The same with the local model in place of the web service: the entry's raw text becomes the
// transcription, with no polished text. "No words were recognized in the recording." when it
// gives none; the row stays as it was.
Result<std::string> retry_history_locally(Database& db, std::int64_t id,
                                          const LocalTranscription& transcribe);

}  // namespace mx
