// The `asr:result` event: what a dictation or a streaming recording delivers to the pages.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace mx {

struct AsrResult {
    std::string text;      // the text for the pages
    std::string raw_text;  // the transcription after the hallucination filter
    bool needs_polish = false;
    bool is_final = true;
    float audio_duration_secs = 0.0f;
    std::optional<std::string> audio_file;  // bare archive file name
    std::optional<std::string> error_kind;  // "asr_failed"
};

// The result of a dropped or failed recording: empty texts, duration 0.
AsrResult empty_asr_result(std::optional<std::string> error_kind = std::nullopt);

// The keys in the pages' order; the two optional keys are left out when absent, and the
// duration is written as the shortest text of its 32-bit value.
ordered_json serialize_asr_result(const AsrResult& result);

// Emits `asr:result` to every window; a failed emission is ignored.
void emit_asr_result(const AsrResult& result);

// Emits `asr:error` with a message text to every window; a failed emission is ignored.
void emit_asr_error(const std::string& message);

}  // namespace mx
