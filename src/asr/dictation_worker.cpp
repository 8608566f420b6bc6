#include "asr/dictation_worker.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "asr/asr_result.h"
#include "asr/hallucination_filter.h"
#include "audio/audio.h"
#include "cloud/cloud.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "opus_encode/audio_archive.h"

namespace mx {
namespace {

// What the transcription produced: the text to filter, the text to deliver, and whether the
// local model made them.
struct Transcript {
    std::string raw;
    std::string delivered;
    bool local = false;
    std::optional<Bytes> upload;  // the stream sent to the service, the archive's stream too
};

// The archive's stream of the samples, encoded on a thread of its own while the recording is
// transcribed, so the result does not wait for the encoding.
class EncodeMeanwhile {
  public:
    explicit EncodeMeanwhile(std::span<const float> samples) : samples_(samples) {
        try {
            thread_ = std::thread([this] {
                try {
                    stream_ = encode_recording(samples_);
                } catch (const std::exception& e) {
                    stream_ = err(e.what());
                }
            });
        } catch (const std::system_error&) {
            // No thread: take() encodes.
        }
    }
    ~EncodeMeanwhile() {
        if (thread_.joinable()) thread_.join();
    }
    EncodeMeanwhile(const EncodeMeanwhile&) = delete;
    EncodeMeanwhile& operator=(const EncodeMeanwhile&) = delete;

    Result<Bytes> take() {
        if (!thread_.joinable()) return encode_recording(samples_);
        thread_.join();
        return std::move(*stream_);
    }

  private:
    std::span<const float> samples_;
    std::optional<Result<Bytes>> stream_;
    std::thread thread_;
};

Result<std::string> archive(std::span<const float> samples, Transcript& transcript,
                            std::optional<EncodeMeanwhile>& pending) {
    // The upload was made by the same conversion at the same bitrate: the same stream.
    Result<Bytes> stream = transcript.upload ? Result<Bytes>(std::move(*transcript.upload))
                           : pending         ? pending->take()
                                             : encode_recording(samples);
    if (!stream) return std::move(stream).take_error();
    return store_recording(*stream);
}

// The cloud path, falling back to the local model when one is loaded. None when the worker
// has already delivered its failure.
std::optional<Transcript> transcribe_in_cloud(const DictationJob& job,
                                              std::span<const float> samples,
                                              const DictationSteps& steps) {
    const std::vector<std::int16_t> pcm = samples_to_i16(samples);
    auto encoded = steps.encode(pcm, kUploadBitrate);
    if (!encoded) {
        logf("[asr] opus encode failed: {}", encoded.error());
        emit_asr_error("Audio encode failed: " + encoded.error());
        emit_asr_result(empty_asr_result("asr_failed"));
        return std::nullopt;
    }

    // Read after the stop, so the options the page set just before it apply.
    DictateOptions options = dictate_options_fallback();
    if (job.state) {
        if (auto snapshot = dictate_options_snapshot(*job.state)) options = std::move(*snapshot);
    }
    logf("[asr] cloud dictate (lang={}, preset={}, translate={})",
         debug_optional_text(job.language), options.polish_preset,
         debug_optional_text(options.translate_to));

    const CloudDictateOptions request{options.polish_preset, job.auto_polish, job.language,
                                      options.translate_to};
    auto reply = cloud_dictate(std::string(encoded->begin(), encoded->end()), request);
    if (reply) return Transcript{reply->raw_text, reply->final_text, false, std::move(*encoded)};

    logf("[asr] Cloud dictate failed: {}", reply.error());
    if (!job.asr_model) {
        emit_asr_error("Cloud dictation failed: " + reply.error());
        emit_asr_result(empty_asr_result("asr_failed"));
        return std::nullopt;
    }
    log_line("[asr] Falling back to local transcription");
    std::string text = steps.transcribe(*job.asr_model, samples, job.language);
    return Transcript{text, text, true, std::move(*encoded)};
}

}  // namespace

Result<DictateOptions> dictate_options_snapshot(RecordingState& state) {
    auto l = state.dictate_options.lock();
    if (!l) return std::move(l).take_error();
    return **l;
}

DictateOptions dictate_options_fallback() { return DictateOptions{"refined", std::nullopt}; }

void dictation_worker(DictationJob job) { run_dictation(std::move(job), DictationSteps{}); }

void run_dictation(DictationJob job, const DictationSteps& steps) {
    const std::vector<float> samples = steps.capture(job.stop_flag);
    // The only look at the cancel flag: a cancel after this point changes nothing.
    if (job.cancel_flag && flag_raised(*job.cancel_flag)) return;

    const float duration = static_cast<float>(samples.size()) / static_cast<float>(kTargetRate);
    if (duration < kMinDictationSecs || rms_level(samples) < kMinDictationLevel) {
        emit_asr_result(empty_asr_result());
        return;
    }

    const auto started = std::chrono::steady_clock::now();
    std::optional<Transcript> transcript;
    // Declared after the samples: it may still be encoding them when the result has gone.
    std::optional<EncodeMeanwhile> pending_archive;
    if (job.use_cloud) {
        transcript = transcribe_in_cloud(job, samples, steps);
        if (!transcript) return;
    } else {
        pending_archive.emplace(samples);
        // start_recording refuses a local recording without a model.
        std::string text =
            job.asr_model ? steps.transcribe(*job.asr_model, samples, job.language) : std::string();
        transcript = Transcript{text, text, true, std::nullopt};
    }
    const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
    // A fallback counts as cloud: its time includes the failed request.
    logf("[perf] dictation ({}): {:.1f}s (audio: {:.1f}s)", job.use_cloud ? "cloud" : "local",
         elapsed.count(), duration);

    AsrResult result;
    result.raw_text = filter_hallucination(transcript->raw);
    if (!result.raw_text.empty()) {
        if (auto name = archive(samples, *transcript, pending_archive)) {
            result.audio_file = std::move(*name);
        } else {
            logf("[asr] audio archive failed: {}", name.error());
        }
    }
    // A cloud reply's final text is delivered as the service wrote it.
    result.text = transcript->local ? result.raw_text : std::move(transcript->delivered);
    result.needs_polish = transcript->local;
    result.is_final = true;
    result.audio_duration_secs = duration;
    emit_asr_result(result);
}

}  // namespace mx
