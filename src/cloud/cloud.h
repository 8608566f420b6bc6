// Client of the web service: dictation upload, polishing and validation.
// Every call is blocking, re-entrant and reads its settings afresh.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace mx {

inline constexpr int kCloudAttempts = 3;

struct CloudDictateOptions {
    std::string polish_preset;
    bool auto_polish = true;
    std::optional<std::string> input_language;
    std::optional<std::string> translate_to;
};

struct DictateResult {
    std::string raw_text;
    std::string final_text;
    std::optional<std::string> language;

    // Strict: one JSON object, no repeated members, both texts required.
    static Result<DictateResult> deserialize(const std::string& body);
};

struct TextResponse {
    std::string text;
    static Result<TextResponse> deserialize(const std::string& body);
};

// Initialises the HTTP library once; safe to call from several threads.
void cloud_global_init();

Result<DictateResult> cloud_dictate(std::string audio, const CloudDictateOptions& options);
Result<std::string> cloud_polish(const std::string& text, const std::string& system_prompt);
// Fails open: true whenever no verdict can be had.
bool cloud_validate(const std::string& original, const std::string& polished,
                    const std::string& system_prompt);

// The service address a call would use, after the trust check: https, or http to this machine.
Result<std::string> cloud_base_url();

}  // namespace mx
