/*
 * Turns a recording's outcome into the pages' events. serialize_asr_result builds the JSON object,
 * and both emitters send through one wrapper that swallows any exception. A failed emission
 * therefore never reaches the caller.
 */
#include "asr/asr_result.h"

#include <utility>

#include "asr/json_number.h"
#include "common/events.h"

namespace mx {
namespace {

void emit_ignoring_failure(std::string_view event, const ordered_json& payload) {
    try {
        emit_event(event, payload);
    } catch (...) {
        // The pages miss this event; the recording's work is done either way.
    }
}

}  // namespace

AsrResult empty_asr_result(std::optional<std::string> error_kind) {
    // Every other field keeps its default, so the result is final with empty texts and a zero
    // duration.
    AsrResult r;
    r.error_kind = std::move(error_kind);
    return r;
}

ordered_json serialize_asr_result(const AsrResult& result) {
    // An ordered_json keeps insertion order, so the order of the assignments below is the key
    // order the pages receive.
    ordered_json j = ordered_json::object();
    j["text"] = result.text;
    j["raw_text"] = result.raw_text;
    j["needs_polish"] = result.needs_polish;
    j["is_final"] = result.is_final;
    j["audio_duration_secs"] = f32_for_json(result.audio_duration_secs);
    if (result.audio_file) j["audio_file"] = *result.audio_file;
    if (result.error_kind) j["error_kind"] = *result.error_kind;
    return j;
}

void emit_asr_result(const AsrResult& result) {
    emit_ignoring_failure("asr:result", serialize_asr_result(result));
}

void emit_asr_error(const std::string& message) { emit_ignoring_failure("asr:error", message); }

}  // namespace mx
