// Optional texts in log lines, in the form the log readers expect.
#pragma once

#include <optional>
#include <string>

namespace mx {

// None, or Some("text") with quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace mx
