// Streaming transcription: local only, the whole recording so far transcribed again every
// 3 s as a partial `asr:result`, and the whole recording once more as the final one after
// the stop. No settings, no gates, no filter, no archive, no log lines of its own.
#pragma once

#include <chrono>
#include <string>

#include "asr/dictation_worker.h"
#include "asr/recording_state.h"
#include "common/result.h"

namespace mx {

// Time between the start (or the end of the previous partial transcription) and the next.
inline constexpr std::chrono::duration<double> kPartialInterval{3.0};
inline constexpr std::chrono::milliseconds kStreamTick{100};

// Refuses a second recording ("Already recording") and, without a loaded model, "No model
// loaded. Please load a model first."; otherwise makes a fresh stop flag, sets `is_recording`
// and starts the streaming thread. The cancel flag is left as it is.
Status start_recording_stream(RecordingState& state);

// The same with the transcription step given (tests force its text and duration).
Status start_recording_stream(RecordingState& state, Transcriber transcribe);

// The streaming thread's body: captures into one buffer until `stop`, emitting partial
// results on the way, then exactly one final result. A capture that cannot be opened gives
// the final empty result at once, with nothing on standard error.
void streaming_transcription_loop(const SpeechModelHandle& model, const SharedFlag& stop,
                                  const Transcriber& transcribe = transcribe_samples);

// `asr:result` with the text twice; `is_final` marks the final result, which also asks for
// polishing. Duration 0, no archive file, no error kind.
void emit_stream_result(const std::string& text, bool is_final);

}  // namespace mx
