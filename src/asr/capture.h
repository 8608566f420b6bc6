// Recording the microphone for one dictation: everything from the default input device until
// the stop flag, as 16000 Hz mono samples, with an `audio:level` event every 50 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "asr/shared_flag.h"
#include "common/guarded.h"

namespace mx {

inline constexpr std::uint32_t kTargetRate = 16000;

using SampleBuffer = std::shared_ptr<Guarded<std::vector<float>>>;

// What the data callback of a dictation's capture holds.
struct CaptureContext {
    SharedFlag stop;
    SampleBuffer level_buffer;   // mono, device rate, emptied by every level tick
    SampleBuffer sample_buffer;  // mono, 16000 Hz, the whole recording
    std::uint32_t device_rate = 0;
    std::uint16_t channels = 1;
};

// What the data callback of a streaming capture holds: one 16000 Hz buffer.
struct StreamContext {
    SharedFlag stop;
    SampleBuffer buffer;
    std::uint32_t device_rate = 0;
    std::uint16_t channels = 1;
};

// Data callbacks, one call per block of interleaved samples. A block that arrives once the
// stop flag is raised is ignored, so the recording ends at the stop.
void on_input_data_dual(const CaptureContext& ctx, std::span<const float> block);
void on_input_data(const StreamContext& ctx, std::span<const float> block);

// "Audio stream error: {}" on standard error; the capture goes on.
void on_stream_error(std::string_view text);

// Receives the recording piece by piece while it is captured, on the capturing thread.
using SampleSink = std::function<void(std::span<const float>)>;

// Captures until `stop` is raised (tested before each 50 ms tick) and returns the recording.
// Never fails towards the caller: a device or stream that cannot be opened is logged and
// gives an empty recording at once. `heard`, when given, gets the new samples after every tick
// and the last ones before the return: together, exactly the samples returned, in order.
std::vector<float> capture_audio(const SharedFlag& stop, const SampleSink& heard = {});

}  // namespace mx
