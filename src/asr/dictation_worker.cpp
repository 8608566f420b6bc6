#include "asr/dictation_worker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "asr/asr_result.h"
#include "asr/hallucination_filter.h"
#include "audio/audio.h"
#include "cloud/cloud.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "db/history_store.h"
#include "opus_encode/ogg_check.h"
#include "recording/audio_archive.h"

namespace mx {
namespace {

// One stream serves as the upload and as the archive's file.
static_assert(kUploadBitrate == kArchiveBitrate);

// What the transcription produced: the text to filter, the text to deliver, whether the local
// model made them, and, after a fallback, why the web service did not.
struct Transcript {
    std::string raw;
    std::string delivered;
    bool local = false;
    std::optional<std::string> cloud_error;
};

// The stopped dictations whose words are not kept yet.
struct PendingWords {
    std::mutex m;
    std::condition_variable kept;
    std::size_t count = 0;
};

PendingWords& pending_words() {
    static auto* p = new PendingWords;  // workers may still use it at exit
    return *p;
}

// Counts one dictation from its stop until its words are kept, or it ends without them.
class WordsPending {
  public:
    WordsPending() {
        std::lock_guard<std::mutex> g(pending_words().m);
        ++pending_words().count;
    }
    ~WordsPending() { done(); }
    WordsPending(const WordsPending&) = delete;
    WordsPending& operator=(const WordsPending&) = delete;
    void done() {
        if (done_) return;
        done_ = true;
        PendingWords& p = pending_words();
        std::lock_guard<std::mutex> g(p.m);
        --p.count;
        p.kept.notify_all();
    }

  private:
    bool done_ = false;
};

// A missing or refused sign-in asks for a new one; anything else for the network.
std::string cloud_failure_kind(const std::string& error) {
    return cloud_sign_in_refused(error) ? "auth_failed" : "asr_failed";
}

// The recording's name in the archive, stored as soon as the recording is stopped, or why it
// could not be stored. It awaits its history row from then on: if the program ends before the
// text comes, the next start lists it as a failed dictation kept for a retry.
Result<std::string> keep_recording(const Result<Bytes>& stream) {
    return stream ? store_recording(*stream) : err(stream.error());
}

// The archive's name for the kept recording, or none after logging why it could not be kept.
std::optional<std::string> archive(const Result<std::string>& kept) {
    if (kept) return *kept;
    logf("[asr] audio archive failed: {}", kept.error());
    return std::nullopt;
}

// A dictation that nothing transcribed still keeps its recording, so the history can retry it
// through the web service.
void deliver_kept_failure(const std::string& kind, const std::string& message, float duration,
                          const Result<std::string>& kept) {
    AsrResult failed = empty_asr_result(kind);
    failed.audio_duration_secs = duration;
    failed.audio_file = archive(kept);
    emit_asr_error(message);
    emit_asr_result(failed);
}

// The cloud path, falling back to the local model when one is loaded. None when the worker
// has already delivered its failure.
std::optional<Transcript> transcribe_in_cloud(const DictationJob& job,
                                              std::span<const float> samples, float duration,
                                              const Result<Bytes>& stream,
                                              const Result<std::string>& kept,
                                              const DictationSteps& steps) {
    if (!stream) {
        logf("[asr] opus encode failed: {}", stream.error());
        emit_asr_error("Audio encode failed: " + stream.error());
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
    auto reply = steps.dictate(std::string(stream->begin(), stream->end()), request, steps.cloud);
    if (reply) return Transcript{reply->raw_text, reply->final_text, false, std::nullopt};

    logf("[asr] Cloud dictate failed: {}", reply.error());
    if (!job.asr_model) {
        deliver_kept_failure(cloud_failure_kind(reply.error()),
                             "Cloud dictation failed: " + reply.error(), duration, kept);
        return std::nullopt;
    }
    log_line("[asr] Falling back to local transcription");
    std::string text = steps.transcribe(*job.asr_model, samples, job.language);
    return Transcript{text, text, true, reply.error()};
}

}  // namespace

Result<DictateOptions> dictate_options_snapshot(RecordingState& state) {
    auto l = state.dictate_options.lock();
    if (!l) return std::move(l).take_error();
    return **l;
}

DictateOptions dictate_options_fallback() { return DictateOptions{"refined", std::nullopt}; }

Result<std::string> transcribe_recording(const SpeechModel& model,
                                         std::span<const std::uint8_t> recording,
                                         const std::optional<std::string>& language) {
    MX_TRY_ASSIGN(std::vector<float> samples, decode_ogg_opus(recording));
    return filter_hallucination(transcribe_samples(model, samples, language));
}

bool wait_for_dictation_words(std::chrono::milliseconds limit,
                              const std::function<void(std::size_t)>& waiting) {
    PendingWords& p = pending_words();
    std::unique_lock<std::mutex> g(p.m);
    if (p.count == 0) return true;
    if (waiting) waiting(p.count);
    return p.kept.wait_for(g, limit, [&] { return p.count == 0; });
}

void dictation_worker(DictationJob job) { run_dictation(std::move(job), DictationSteps{}); }

void run_dictation(DictationJob job, const DictationSteps& steps) {
    // Encoded as it is heard, so the stop leaves only the last frame to encode.
    OggOpusStream stream(kUploadBitrate);
    const std::vector<float> samples =
        steps.capture(job.stop_flag, [&](std::span<const float> heard) { stream.push(heard); });
    // The only look at the cancel flag: a cancel after this point changes nothing.
    if (job.cancel_flag && flag_raised(*job.cancel_flag)) return;
    WordsPending words_pending;

    const float duration = static_cast<float>(samples.size()) / static_cast<float>(kTargetRate);
    // Said in the log, so that a recording cut short can be told from one that was lost.
    if (duration < kMinDictationSecs) {
        logf("[asr] Recording too short to transcribe ({:.4f}s, under {}s)", duration,
             kMinDictationSecs);
        emit_asr_result(empty_asr_result());
        return;
    }
    if (const float level = rms_level(samples); level < kMinDictationLevel) {
        logf("[asr] Recording too quiet to transcribe (level {:.4f}, under {})", level,
             kMinDictationLevel);
        emit_asr_result(empty_asr_result());
        return;
    }

    auto started = std::chrono::steady_clock::now();
    // What the capture did not hand over is encoded now; a capture that handed over more
    // than it returned is not trusted, and the recording is encoded again from its start.
    std::optional<OggOpusStream> fresh;
    OggOpusStream* complete = &stream;
    if (stream.samples_pushed() > samples.size()) complete = &fresh.emplace(kUploadBitrate);
    complete->push(std::span<const float>(samples).subspan(complete->samples_pushed()));
    const Result<Bytes> encoded = steps.finish_stream(*complete);
    // On disk before anything waits: the model's load, the web service, the local model.
    const Result<std::string> kept = keep_recording(encoded);

    // A local dictation started while the model was loading waits for the load here, after the
    // gates, so a recording that is too short or too quiet never waits.
    SpeechModelHandle local_model = job.asr_model;
    std::optional<std::string> load_failure;
    if (!job.use_cloud && !local_model && job.asr_model_load) {
        const auto waiting = std::chrono::steady_clock::now();
        Result<SpeechModelHandle> loaded = job.asr_model_load->wait();
        started += std::chrono::steady_clock::now() - waiting;  // not the dictation's own time
        if (loaded)
            local_model = std::move(*loaded);
        else
            load_failure = loaded.error();
    }

    Transcript transcript;
    if (job.use_cloud) {
        auto cloud = transcribe_in_cloud(job, samples, duration, encoded, kept, steps);
        if (!cloud) return;
        transcript = std::move(*cloud);
    } else if (load_failure) {
        logf("[asr] Speech model load failed: {}", *load_failure);
        deliver_kept_failure("asr_failed", *load_failure, duration, kept);
        return;
    } else {
        // start_recording refuses a local recording without a model or a load.
        std::string text =
            local_model ? steps.transcribe(*local_model, samples, job.language) : std::string();
        transcript = Transcript{text, text, true, std::nullopt};
    }
    const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
    // A fallback counts as cloud: its time includes the failed request.
    logf("[perf] dictation ({}): {:.1f}s (audio: {:.1f}s)", job.use_cloud ? "cloud" : "local",
         elapsed.count(), duration);

    AsrResult result;
    result.raw_text = filter_hallucination(transcript.raw);
    if (result.raw_text.empty() && transcript.cloud_error) {
        // The service never heard it, and the local model made nothing of it: the recording is
        // kept for a retry, as when no model is loaded.
        log_line("[asr] Local transcription gave no text; the recording is kept for a retry");
        deliver_kept_failure(cloud_failure_kind(*transcript.cloud_error),
                             "Cloud dictation failed: " + *transcript.cloud_error, duration, kept);
        return;
    }
    // A cloud reply's final text is delivered as the service wrote it.
    result.text = transcript.local ? result.raw_text : std::move(transcript.delivered);
    // The page stores only a result with text: a recording no row will name goes at once.
    if (!result.raw_text.empty() && !result.text.empty())
        result.audio_file = archive(kept);
    else if (kept)
        discard_recording(*kept);
    // The words are kept with the recording as soon as they exist: a program ended while the
    // page polishes or saves them, or a database that cannot take the row, leaves them to the
    // row the next start gives the recording.
    if (result.audio_file) {
        const Status words = keep_dictation_text(*result.audio_file, result.raw_text,
                                                 result.text != result.raw_text
                                                     ? std::optional<std::string>(result.text)
                                                     : std::nullopt);
        if (!words) logf("[asr] The dictation's words could not be kept: {}", words.error());
    }
    words_pending.done();
    result.needs_polish = transcript.local;
    result.is_final = true;
    result.audio_duration_secs = duration;
    emit_asr_result(result);
}

}  // namespace mx
