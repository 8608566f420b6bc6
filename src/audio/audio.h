// Sample conversions of the capture path: down-mixing, rate conversion and the meter level.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mx {

// Average of the channels of each whole frame (f32, channel order); a trailing partial frame
// is dropped. One channel gives a copy. `channels` must be at least 1.
std::vector<float> mix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Linear interpolation from `source_rate` to `target_rate` over one block, with no state
// carried between blocks: floor(len / ratio) outputs, the last positions holding the block's
// last sample. Equal rates give a copy.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

// Meter level of the samples since the previous tick: RMS (f32, in order), at most 1.0;
// 0 for no samples.
float rms_level(std::span<const float> samples);

}  // namespace mx
