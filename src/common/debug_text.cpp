/*
 * Renders an optional text for logs as None or Some("…"): quotes and backslashes are escaped here,
 * then the result is passed to escape_control.
 */
#include "common/debug_text.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace mx {

std::string debug_optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string quoted;
    quoted.reserve(text->size());
    for (char c : *text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return fmt::format("Some(\"{}\")", escape_control(quoted));
}

}  // namespace mx
