// The body of a dictation's thread: capture until the stop (encoding the recording's Ogg Opus
// stream on the way), the length and level gates, the recording kept in the audio archive,
// transcription through the web service (falling back to the local model) or locally (waiting
// for a model still being loaded), the hallucination filter, and one `asr:result` (none after a
// cancel). The recording is on disk before anything waits, so a program ended before the text
// came leaves it for the next start. A dictation without text does not keep it, unless the web
// service never heard it: then it is kept as a failed dictation for a retry. The text is kept
// with the recording before the result goes out, so an end while the page polishes or saves it
// leaves it to the row of the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/capture.h"
#include "asr/recording_state.h"
#include "asr/shared_flag.h"
#include "asr/speech_model.h"
#include "cloud/cloud.h"
#include "common/result.h"
#include "opus_encode/ogg_opus.h"

namespace mx {

inline constexpr float kMinDictationSecs = 0.5f;
inline constexpr float kMinDictationLevel = 0.005f;  // root mean square
inline constexpr std::int32_t kUploadBitrate = 16000;

// The steps the worker calls, replaceable so tests can force an outcome or a timing.
// A capture hands what it hears to `heard` as it goes (see capture_audio); whatever it did not
// hand over is encoded after it returns.
using Capture = std::function<std::vector<float>(const SharedFlag& stop, const SampleSink& heard)>;
using Transcriber = std::function<std::string(const SpeechModel&, std::span<const float>,
                                              const std::optional<std::string>& language)>;
// Ends the stream that was encoded while recording (the upload, and the archive's file).
using StreamEnd = std::function<Result<Bytes>(OggOpusStream&)>;
using CloudDictation = std::function<Result<DictateResult>(
    const std::string& audio, const CloudDictateOptions&, const CloudParams&)>;

struct DictationSteps {
    Capture capture = capture_audio;
    Transcriber transcribe = transcribe_samples;
    StreamEnd finish_stream = [](OggOpusStream& stream) { return stream.finish(); };
    CloudDictation dictate = cloud_dictate;
    CloudParams cloud;  // the web service's; tests shorten its time-outs
};

// The worker that start_recording runs.
void dictation_worker(DictationJob job);

// The same with the given steps.
void run_dictation(DictationJob job, const DictationSteps& steps);

// A recording of the archive transcribed by the local model, hallucinations filtered out: what a
// local dictation of it would have given. The decoder's error when it is no recording.
Result<std::string> transcribe_recording(const SpeechModel& model,
                                         std::span<const std::uint8_t> recording,
                                         const std::optional<std::string>& language);

// Waits until every stopped dictation has its words kept with its recording (or has ended
// without words), at most `limit`: a quit meanwhile would lose them. Whether none is left.
// `waiting` is told once, before the wait, when there is one to wait for.
bool wait_for_dictation_words(std::chrono::milliseconds limit,
                              const std::function<void(std::size_t)>& waiting = {});

// The options of the web-service request, copied under the options lock; the fallback
// ("refined", no translation) when that lock's holder failed.
Result<DictateOptions> dictate_options_snapshot(RecordingState& state);
DictateOptions dictate_options_fallback();

}  // namespace mx
