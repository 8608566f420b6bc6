// Reading back a recording of the archive: whether it is a whole Ogg Opus stream, and its samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace mx {

// One logical stream of whole pages with good checksums, from the beginning-of-stream page to the
// end-of-stream page and nothing after it, whose first packets are "OpusHead" and "OpusTags".
// The error says what is wrong ("cut short", "not an Ogg stream", ...).
Status check_ogg_opus(std::span<const std::uint8_t> stream);

// The 16 kHz mono samples of such a stream (a recording of the archive), without the encoder's
// pre-skip; the error of check_ogg_opus, or "Opus decode error: {}".
Result<std::vector<float>> decode_ogg_opus(std::span<const std::uint8_t> stream);

}  // namespace mx
