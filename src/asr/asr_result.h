// The `asr:result` event: what a dictation or a streaming recording delivers to the pages.
//
// A dictation whose cloud transcription failed with no local model to take over, or whose
// speech model failed to load while it waited for it, after the recording passed the length
// and level gates, still keeps its recording:
//   {"text":"", "raw_text":"", "needs_polish":false, "is_final":true,
//    "audio_duration_secs":<the recording's length>, "audio_file":"<ms>.opus",
//    "error_kind":"asr_failed"}
// with "auth_failed" instead when nobody is signed in or the service's last answer refused the
// sign-in token, so the page can store a history entry to retry later. When the archive cannot
// be written, `audio_file` is left out: nothing was kept. The `asr:error` event before it
// carries the client's message. Every other result (successes, gate drops, local failures)
// has no `audio_file` unless text was produced.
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
    std::optional<std::string> error_kind;  // "asr_failed" or "auth_failed"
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
