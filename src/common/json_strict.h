// A strict JSON reader: exactly one value, no byte-order mark, no repeated member names.
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace mx {

// The error text says what was wrong ("duplicate field `x`", the parser's message, ...).
Result<json> parse_json_strict(std::string_view text);

// Readers for required/optional members of an object, with serde-like messages.
Result<std::string> json_required_string(const json& obj, const char* name);
// Absent or null gives an empty optional.
Result<std::optional<std::string>> json_optional_string(const json& obj, const char* name);

}  // namespace mx
