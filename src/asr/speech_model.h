// Local speech recognition with whisper.cpp: the loaded model and one transcription.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

struct whisper_context;
struct whisper_full_params;

namespace mx {

// Owns one whisper.cpp context, freed with the last reference. The context is only read by
// transcriptions (each makes its own recognition state), so one model serves many threads.
class SpeechModel {
  public:
    explicit SpeechModel(whisper_context* ctx) : ctx_(ctx) {}
    ~SpeechModel();
    SpeechModel(const SpeechModel&) = delete;
    SpeechModel& operator=(const SpeechModel&) = delete;
    whisper_context* context() const { return ctx_; }

  private:
    whisper_context* ctx_;
};

using SpeechModelHandle = std::shared_ptr<const SpeechModel>;

// Creates the context without a state, on the CPU: GPU off, flash attention off, GPU device
// 0, no DTW token timestamps. "Failed to load Whisper model: Failed to create a new whisper
// context." when whisper.cpp cannot load the file.
Result<SpeechModelHandle> load_speech_model(const std::filesystem::path& path);

// The full-transcription parameters: greedy with one candidate, four threads, no printing,
// blanks suppressed, `language` (a NUL-terminated code that outlives the run) or null for
// automatic detection.
whisper_full_params transcription_params(const char* language);

// 16000 Hz mono samples to text, the segments joined as they are and trimmed. Never fails
// towards the caller: a failure is logged and gives "".
std::string transcribe_samples(const SpeechModel& model, std::span<const float> samples,
                               const std::optional<std::string>& language);

// The text of a non-zero return of whisper_full_with_state.
std::string whisper_error_text(int code);

// Sends whisper.cpp's and ggml's own log output to standard error only for real errors.
void quiet_whisper_log();

}  // namespace mx
