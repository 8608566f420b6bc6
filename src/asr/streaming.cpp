/*
 * Runs a local streaming transcription on its own detached thread. start_recording_stream checks
 * the shared state, stores a fresh stop flag and hands the model, flag and transcriber to
 * streaming_transcription_loop. Capture blocks go through on_input_data with a shared, locked
 * buffer. The loop wakes every tick and periodically transcribes a copy of everything captured so
 * far. After the stop it closes the capture, takes the buffer and emits one final result.
 */
#include "asr/streaming.h"

#include <thread>
#include <utility>
#include <vector>

#include "asr/asr_result.h"
#include "asr/audio_input.h"
#include "asr/capture.h"
#include "asr/detached_thread.h"

namespace mx {
namespace {

// A poisoned buffer lock yields an empty copy, so that tick emits no partial.
std::vector<float> copy_all(const SampleBuffer& buffer) {
    auto l = buffer->lock();
    return l ? **l : std::vector<float>();
}

// Moves the samples out and leaves the buffer empty; a poisoned lock gives nothing, and the final
// result is then empty.
std::vector<float> take_all(const SampleBuffer& buffer) {
    auto l = buffer->lock();
    return l ? std::exchange(**l, {}) : std::vector<float>();
}

}  // namespace

void emit_stream_result(const std::string& text, bool is_final) {
    AsrResult r;
    r.text = text;
    r.raw_text = text;
    r.needs_polish = is_final;
    r.is_final = is_final;
    emit_asr_result(r);
}

void streaming_transcription_loop(const SpeechModelHandle& model, const SharedFlag& stop,
                                  const Transcriber& transcribe) {
    using Clock = std::chrono::steady_clock;
    auto buffer = std::make_shared<Guarded<std::vector<float>>>();
    // The factory receives the device's actual rate and channel count; each block then goes to
    // on_input_data with them, the stop flag and the shared buffer.
    auto stream = open_default_input([&](const InputConfig& config) -> BlockHandler {
        StreamContext ctx{stop, buffer, config.sample_rate, config.channels};
        return [ctx = std::move(ctx)](std::span<const float> block) { on_input_data(ctx, block); };
    });
    // A capture that cannot open still ends the stream with its one final, empty result.
    if (!stream) {
        emit_stream_result("", true);
        return;
    }

    // Language detection is left to whisper.cpp: streaming reads no settings.
    const std::optional<std::string> no_language;
    auto mark = Clock::now();
    while (!flag_raised(*stop)) {
        std::this_thread::sleep_for(kStreamTick);
        // Capture errors are drained on every tick, whether or not a partial is due.
        if (auto e = (*stream)->take_error()) on_stream_error(*e);
        // With the 3 s interval and 100 ms tick, a partial is tried about every 3 s plus the
        // length of the previous transcription.
        if (Clock::now() - mark < kPartialInterval) continue;
        const std::vector<float> so_far = copy_all(buffer);
        if (!so_far.empty()) {
            const std::string text = transcribe(*model, so_far, no_language);
            // Empty partial texts are not sent; the final text is sent even when empty.
            if (!text.empty()) emit_stream_result(text, false);
        }
        // Measured from the end of the transcription, so slow runs never queue up.
        mark = Clock::now();
    }

    // Released first, so no block is appended after the take.
    stream->reset();
    const std::vector<float> samples = take_all(buffer);
    // An empty recording skips the model and ends with an empty final result.
    emit_stream_result(samples.empty() ? std::string() : transcribe(*model, samples, no_language),
                       true);
}

Status start_recording_stream(RecordingState& state) {
    return start_recording_stream(state, transcribe_samples);
}

Status start_recording_stream(RecordingState& state, Transcriber transcribe) {
    auto recording = state.is_recording.lock();
    if (!recording) return std::move(recording).take_error();
    if (**recording) return err("Already recording");

    SpeechModelHandle model;
    {
        auto l = state.asr_model.lock();
        if (!l) return std::move(l).take_error();
        model = **l;
    }
    // Unlike start_recording, this waits for no running load and has no cloud path.
    if (!model) return err("No model loaded. Please load a model first.");

    SharedFlag stop = make_flag();
    {
        auto l = state.stop_flag.lock();
        if (!l) return std::move(l).take_error();
        **l = stop;
    }
    **recording = true;

    // The thread owns copies of the model handle, stop flag and transcriber, so a later model load
    // leaves this stream on the model it started with.
    spawn_detached("streaming transcription", [model = std::move(model), stop = std::move(stop),
                                               transcribe = std::move(transcribe)] {
        streaming_transcription_loop(model, stop, transcribe);
    });
    return {};
}

}  // namespace mx
