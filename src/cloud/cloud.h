// Client of the web service: dictation upload, polishing and validation.
// Every call is blocking, re-entrant and reads its settings afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mx {

inline constexpr int kCloudAttempts = 3;

// What a call uses; the defaults are the program's: the signed-in token and the service address
// from the settings, and the calls' own time-outs.
struct CloudParams {
    std::optional<std::string> base_url;  // none: `api_base_url`, else the built-in address
    std::optional<std::string> token;     // none: `auth_token`; empty means signed out
    long dictate_timeout_ms = 30000;
    long polish_timeout_ms = 15000;
    long validate_timeout_ms = 10000;
    long retry_pause_ms = 500;  // after a failed attempt that is not the last
};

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

    // Strict: one JSON object, the members read given once, both texts required.
    static Result<DictateResult> deserialize(const std::string& body);
};

struct TextResponse {
    std::string text;
    static Result<TextResponse> deserialize(const std::string& body);
};

// Initialises the HTTP library once; safe to call from several threads.
void cloud_global_init();

Result<DictateResult> cloud_dictate(std::string audio, const CloudDictateOptions& options,
                                    const CloudParams& params = {});

// Whether a dictation's error says that the sign-in is missing or no longer accepted: no
// token, a damaged one, or a service whose last answer refused the token (401). Signing in
// again is what helps then, not the network.
bool cloud_sign_in_refused(std::string_view error);

// Polish and validation are objects rather than functions so that they still bind where a
// callable of the text arguments alone is expected (the polish pipeline's calls).
struct CloudPolish {
    Result<std::string> operator()(const std::string& text, const std::string& system_prompt,
                                   const CloudParams& params = {}) const;
};
struct CloudValidate {
    // Fails open: true whenever no verdict can be had.
    bool operator()(const std::string& original, const std::string& polished,
                    const std::string& system_prompt, const CloudParams& params = {}) const;
};
inline constexpr CloudPolish cloud_polish{};
inline constexpr CloudValidate cloud_validate{};

}  // namespace mx
