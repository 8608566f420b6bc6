// Drops what the speech model invents on silence or noise.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// The text trimmed of Unicode white space, or "" when it is, as a whole and lower-cased,
// one of the known invented phrases, or holds nothing but white space and ASCII punctuation.
std::string filter_hallucination(std::string_view text);

}  // namespace mx
