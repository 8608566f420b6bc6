/*
 * Prints the float's shortest round-trip decimal and parses it back as a double; non-finite values
 * or a print failure are simply widened.
 */
#include "asr/json_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mx {

double f32_for_json(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, v);
    if (ec != std::errc()) return static_cast<double>(v);
    *end = '\0';
    return std::strtod(buf, nullptr);
}

}  // namespace mx
