// Bounds on JSON that comes from outside the program: page messages, the web service's replies,
// the model catalogue, the update feed. Text beyond them is refused before it is built into a
// document, so a hostile nesting or size can never exhaust the stack or the memory.
#pragma once

#include <cstddef>

namespace mx {

// Arrays and objects nested inside each other; every document we read needs fewer than ten.
inline constexpr std::size_t kJsonMaxDepth = 128;
// Bytes of one JSON text.
inline constexpr std::size_t kJsonMaxBytes = 16u << 20;

struct JsonLimits {
    std::size_t max_depth = kJsonMaxDepth;
    std::size_t max_bytes = kJsonMaxBytes;
};

}  // namespace mx
