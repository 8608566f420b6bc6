#include "audio/audio.h"

#include <cmath>
#include <limits>

namespace mx {

std::vector<float> mix_to_mono(std::span<const float> samples, std::uint16_t channels) {
    if (channels <= 1) return {samples.begin(), samples.end()};
    const std::size_t frames = samples.size() / channels;
    const float divisor = static_cast<float>(channels);
    std::vector<float> out(frames);
    const float* p = samples.data();
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) sum += *p++;
        out[f] = sum / divisor;
    }
    return out;
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t source_rate,
                                   std::uint32_t target_rate) {
    if (source_rate == target_rate) return {samples.begin(), samples.end()};
    const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    const std::size_t len = samples.size();
    const double count = static_cast<double>(len) / ratio;
    // Saturating float-to-unsigned conversion (NaN gives 0).
    std::size_t n = 0;
    if (count >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        n = std::numeric_limits<std::size_t>::max();
    else if (count > 0.0)
        n = static_cast<std::size_t>(count);
    std::vector<float> out(n);
    const float* x = samples.data();
    // Integer ratios (48, 32 or 96 kHz to 16 kHz): pos is exactly i × k and frac exactly 0,
    // so the weights are 1 and 0 and idx + 1 < len always holds. Same values, written out
    // without the position arithmetic; the 0-weighted neighbour still takes part
    // (inf × 0 is NaN).
    if (ratio >= 2.0 && ratio < 4294967296.0 && ratio == std::floor(ratio)) {
        const auto k = static_cast<std::size_t>(ratio);
        for (std::size_t i = 0; i < n; ++i) {
            const float* p = x + i * k;
            out[i] =
                static_cast<float>(static_cast<double>(p[0]) + static_cast<double>(p[1]) * 0.0);
        }
        return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Positions stay below len, far inside the signed range, so the signed conversions
        // give the same floor as an unsigned one without its extra branches.
        const double pos = static_cast<double>(static_cast<std::int64_t>(i)) * ratio;
        const auto sidx = static_cast<std::int64_t>(pos);
        const auto idx = static_cast<std::size_t>(sidx);
        if (idx + 1 < len) {
            const double frac = pos - static_cast<double>(sidx);
            out[i] = static_cast<float>(static_cast<double>(x[idx]) * (1.0 - frac) +
                                        static_cast<double>(x[idx + 1]) * frac);
        } else if (idx < len) {
            out[i] = x[idx];
        } else {
            out[i] = 0.0f;
        }
    }
    return out;
}

float rms_level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    const float level = std::sqrt(sum / static_cast<float>(samples.size()));
    return std::fmin(level, 1.0f);  // NaN gives 1, as full scale
}

}  // namespace mx
