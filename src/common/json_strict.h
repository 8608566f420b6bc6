// A strict JSON reader: exactly one value, no byte-order mark, no NUL byte anywhere, nesting and
// size within JsonLimits. A member name repeated inside one object is kept as a mark, not
// refused at once: only a reader that reads that member fails ("duplicate field `x`"), so
// members nobody reads are skipped whatever they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_limits.h"
#include "common/result.h"

namespace mx {

// What a member name given twice in one object does: leave the mark (above), or fail the whole
// text with "duplicate field `x`" (for messages where every member counts, as a page's).
enum class Duplicates { mark, refuse };

// The error text says what was wrong (the parser's message, the limit that was passed, ...).
Result<json> parse_json_strict(std::string_view text, const JsonLimits& limits = {},
                               Duplicates duplicates = Duplicates::mark);

// The member `name` of the object `obj`: none when absent, an error when it was given twice.
Result<const json*> json_find_member(const json& obj, const char* name);

// Readers for required/optional members of an object. The error names the member and what
// was wrong with it ("missing field `name`", "invalid type: number, expected a string for ...").
Result<std::string> json_required_string(const json& obj, const char* name);
// Absent or null gives an empty optional.
Result<std::optional<std::string>> json_optional_string(const json& obj, const char* name);

}  // namespace mx
