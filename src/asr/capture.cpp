#include "asr/capture.h"

#include <chrono>
#include <thread>
#include <utility>

#include "asr/audio_input.h"
#include "asr/json_number.h"
#include "audio/audio.h"
#include "common/events.h"
#include "common/log.h"

namespace mx {
namespace {

void append(const SampleBuffer& buffer, const std::vector<float>& samples) {
    // A poisoned buffer (an append that ran out of memory) takes nothing more.
    auto l = buffer->lock();
    if (l) (*l)->insert((*l)->end(), samples.begin(), samples.end());
}

std::vector<float> take_all(const SampleBuffer& buffer) {
    auto l = buffer->lock();
    if (!l) return {};
    return std::exchange(**l, {});
}

// Gives `heard` what arrived after the first `handed` samples. Copied out first, so the stream
// thread waits only for the copy, not for what `heard` does with it.
std::size_t hand_over_new(const SampleBuffer& buffer, std::size_t handed, const SampleSink& heard) {
    std::vector<float> fresh;
    if (auto l = buffer->lock(); l && (*l)->size() > handed)
        fresh.assign((*l)->begin() + static_cast<std::ptrdiff_t>(handed), (*l)->end());
    if (!fresh.empty()) heard(fresh);
    return fresh.size();
}

}  // namespace

void on_input_data_dual(const CaptureContext& ctx, std::span<const float> block) {
    if (flag_raised(*ctx.stop)) return;
    const std::vector<float> mono = mix_to_mono(block, ctx.channels);
    append(ctx.level_buffer, mono);
    append(ctx.sample_buffer, resample_linear(mono, ctx.device_rate, kTargetRate));
}

void on_input_data(const StreamContext& ctx, std::span<const float> block) {
    if (flag_raised(*ctx.stop)) return;
    append(ctx.buffer,
           resample_linear(mix_to_mono(block, ctx.channels), ctx.device_rate, kTargetRate));
}

void on_stream_error(std::string_view text) { logf("Audio stream error: {}", text); }

std::vector<float> capture_audio(const SharedFlag& stop, const SampleSink& heard) {
    auto level_buffer = std::make_shared<Guarded<std::vector<float>>>();
    auto sample_buffer = std::make_shared<Guarded<std::vector<float>>>();
    std::size_t handed = 0;  // samples given to `heard` so far
    auto stream = open_default_input([&](const InputConfig& config) -> BlockHandler {
        CaptureContext ctx{stop, level_buffer, sample_buffer, config.sample_rate, config.channels};
        return [ctx = std::move(ctx)](std::span<const float> block) {
            on_input_data_dual(ctx, block);
        };
    });
    if (!stream) {
        log_line(stream.error());
        return {};
    }

    while (!flag_raised(*stop)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        float level = 0.0f;
        if (auto l = level_buffer->lock()) {
            level = rms_level(**l);
            (*l)->clear();
        }
        try {
            emit_event("audio:level", f32_for_json(level));
        } catch (...) {
            // A level that cannot be delivered is dropped; the recording goes on.
        }
        if (auto e = (*stream)->take_error()) on_stream_error(*e);
        if (heard) handed += hand_over_new(sample_buffer, handed, heard);
    }

    // Released first, so no block is appended after the take.
    stream->reset();
    std::vector<float> samples = take_all(sample_buffer);
    if (heard && handed < samples.size()) heard(std::span<const float>(samples).subspan(handed));
    return samples;
}

}  // namespace mx
