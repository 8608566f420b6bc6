// Whether bytes read back (a recording of the archive) are a whole Ogg Opus stream.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace mx {

// One logical stream of whole pages with good checksums, from the beginning-of-stream page to the
// end-of-stream page and nothing after it, whose first packets are "OpusHead" and "OpusTags".
// The error says what is wrong ("cut short", "not an Ogg stream", ...).
Status check_ogg_opus(std::span<const std::uint8_t> stream);

}  // namespace mx
