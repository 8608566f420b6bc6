// 16 kHz mono samples to an in-memory Ogg Opus stream (uploads and the audio archive).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace mx {

using Bytes = std::vector<std::uint8_t>;

// Float sample to 16 bits: ×32767, clamped to [-32768, 32767], truncated toward zero.
// NaN gives 0. Every sample is converted this way before it is encoded.
std::int16_t sample_to_i16(float sample);
std::vector<std::int16_t> samples_to_i16(std::span<const float> samples);

// The complete Ogg Opus stream of 16 kHz mono samples: a page with "OpusHead", a page with
// "OpusTags", then one 20 ms packet per 320 samples (the last frame zero-filled), packed into
// pages of up to 255 lacing values, the last page marked end-of-stream. The serial number is
// the process id. Errors: "Opus init error: {}", "Opus bitrate error: {}",
// "Opus encode error: {}", "ogg write error: {}".
Result<Bytes> encode_ogg_opus(std::span<const std::int16_t> samples, std::int32_t bitrate);

}  // namespace mx
