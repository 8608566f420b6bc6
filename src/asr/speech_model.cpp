/*
 * Wraps whisper.cpp for CPU-only speech recognition. load_speech_model creates a context without a
 * state and puts it in a shared SpeechModel, which frees it with the last reference.
 * transcribe_samples makes a fresh state for each call, runs a greedy full transcription with
 * transcription_params and joins the segment texts. Both first route whisper.cpp's logging through
 * a callback that passes only error-level lines to log_line; that callback is installed once per
 * process. A failed transcription is logged and becomes an empty string.
 */
#include "asr/speech_model.h"

#include <whisper.h>

#include <mutex>
#include <string_view>

#include "common/log.h"
#include "common/unicode.h"

namespace mx {
namespace {

// ggml continues a message with GGML_LOG_LEVEL_CONT; those pieces follow the level before.
thread_local ggml_log_level g_last_level = GGML_LOG_LEVEL_INFO;

// Runs on whichever thread whisper.cpp logs from; the level is kept per thread, so a continuation
// piece inherits its own thread's last real level.
void error_only_log(ggml_log_level level, const char* text, void*) noexcept {
    if (level != GGML_LOG_LEVEL_CONT) g_last_level = level;
    // Only error-level output and its continuations reach log_line: an ERROR message followed by a
    // CONT piece both go out, while a CONT piece after INFO is dropped.
    if (g_last_level != GGML_LOG_LEVEL_ERROR || !text) return;
    // Trailing newlines are stripped, and a piece made only of newlines logs nothing.
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Called from C: nothing may escape.
    try {
        if (!line.empty()) log_line(line);
    } catch (...) {
    }
}

}  // namespace

void quiet_whisper_log() {
    static std::once_flag once;
    // whisper_log_set runs once per process, however many loads and transcriptions call this.
    std::call_once(once, [] { whisper_log_set(error_only_log, nullptr); });
}

SpeechModel::~SpeechModel() {
    if (ctx_) whisper_free(ctx_);
}

Result<SpeechModelHandle> load_speech_model(const std::filesystem::path& path) {
    quiet_whisper_log();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    // Linux paths are bytes: passed as they are, whatever their encoding.
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
    if (!ctx) {
        return err("Failed to load Whisper model: Failed to create a new whisper context.");
    }
    // The handle is shared and const; ~SpeechModel frees the context when the last holder, such as
    // a running transcription, lets go.
    return SpeechModelHandle(std::make_shared<const SpeechModel>(ctx));
}

whisper_full_params transcription_params(const char* language) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.language = language;
    p.n_threads = 4;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_blank = true;
    return p;
}

std::string whisper_error_text(int code) {
    // whisper.cpp returns these as negative numbers (-7 encoder, -8 decoder).
    switch (code) {
        // -1 and both signs of 7 and 8 have texts of their own; any other code, e.g. -3, gets the
        // generic text ending "Error code: -3".
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        case 7:
        case -7:
            return "Failed to run the encoder.";
        case 8:
        case -8:
            return "Failed to run the decoder.";
        default:
            return "Generic whisper error. Varies depending on the function. Error code: " +
                   std::to_string(code);
    }
}

std::string transcribe_samples(const SpeechModel& model, std::span<const float> samples,
                               const std::optional<std::string>& language) {
    quiet_whisper_log();
    // Because each call makes its own state, many threads can transcribe with one model;
    // StateGuard frees that state on every return below, including the empty-input one.
    whisper_state* state = whisper_init_state(model.context());
    if (!state) {
        log_line("Failed to create whisper state: Failed to create a new whisper context.");
        return {};
    }
    struct StateGuard {
        whisper_state* s;
        ~StateGuard() { whisper_free_state(s); }
    } guard{state};

    // The copy lives until the run has finished.
    const std::optional<std::string> code = language;
    // params keeps a raw pointer into `code`, so `code` must stay unchanged until
    // whisper_full_with_state returns; no language gives null, which means detection.
    const whisper_full_params params = transcription_params(code ? code->c_str() : nullptr);

    // Checked after the state exists, so an empty recording still creates and frees a state.
    if (samples.empty()) {
        log_line("Whisper transcription failed: Input sample buffer was empty.");
        return {};
    }
    const int rc = whisper_full_with_state(model.context(), state, params, samples.data(),
                                           static_cast<int>(samples.size()));
    if (rc != 0) {
        // A non-zero code is logged with its text and the caller gets "", as for every failure
        // here.
        logf("Whisper transcription failed: {}", whisper_error_text(rc));
        return {};
    }

    std::string joined;
    const int n = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < n; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state, i);
        // A null segment text is skipped rather than ending the join.
        if (!text) continue;
        // Segments carry their own leading spaces.
        joined += sanitize_utf8(text);
    }
    // Trimming removes the first segment's leading space: " Hello" and " world." join to " Hello
    // world." and come back as "Hello world.".
    return trim_unicode(joined);
}

}  // namespace mx
