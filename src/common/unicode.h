// Unicode-aware text helpers over UTF-8 (ICU). Invalid UTF-8 is replaced with U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// Removes characters with the White_Space property from both ends.
std::string trim_unicode(std::string_view s);

// Full Unicode case mapping, locale-independent ("ß" upper-cases to "SS").
std::string to_upper_unicode(std::string_view s);
std::string to_lower_unicode(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);

// For log lines: control characters written as \n, \r, \t or \u{XX}.
std::string escape_control(std::string_view s);

}  // namespace mx
