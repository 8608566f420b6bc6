// The model catalogue ~/.murmelix/models.json: the speech and the polish model, their files,
// download addresses and the polish model's chat-template texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace mx {

struct AsrModelConfig {
    std::string model_id;
    std::string model_file;
    std::string display_name;
    std::string url;
    std::uint64_t size_bytes = 0;

    bool operator==(const AsrModelConfig&) const = default;
};

struct PolishModelConfig {
    std::string model_id;
    std::string model_file;
    std::string display_name;
    std::string url;
    std::uint64_t size_bytes = 0;
    std::string template_prefix;
    std::string template_suffix;
    std::vector<std::string> stop_tokens;
    std::string system_prefix;
    std::string system_suffix;
    // Carried, defaulted and written back; nothing uses its value.
    std::int64_t context_history_count = 5;

    bool operator==(const PolishModelConfig&) const = default;
};

struct ModelsConfig {
    AsrModelConfig asr;
    PolishModelConfig polish;

    bool operator==(const ModelsConfig&) const = default;
};

// The built-in catalogue (download addresses from the build's hub settings).
ModelsConfig default_models_config();

// Reads ~/.murmelix/models.json afresh. A missing or unreadable file, or one that is not a
// catalogue, gives the defaults, which are then written to the file (a user's file that did
// not read as a catalogue is first kept as "models.json.bak-<UTC time>", the newest five of
// those kept). Never fails; a home folder that
// cannot be determined ends the process with "Cannot find home directory".
ModelsConfig load_models_config();

// Strict reader of the catalogue text: one JSON value, no byte-order mark, duplicate members
// fail, integers checked for kind and range, unknown members skipped. The error text is for
// tests and diagnostics only; load_models_config does not report it.
Result<ModelsConfig> parse_models_config(std::string_view text);

// The catalogue as JSON with members in catalogue order.
ordered_json models_config_to_json(const ModelsConfig& config);

// Compact JSON text (the reply of get_models_config).
std::string serialize_models_config(const ModelsConfig& config);

// The file form: two-space indentation, no trailing line feed.
std::string serialize_models_config_pretty(const ModelsConfig& config);

}  // namespace mx
