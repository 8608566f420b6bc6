// The dictation engine's one process-wide record and the commands that drive it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asr/shared_flag.h"
#include "asr/speech_model.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"

namespace mx {

struct Database;

struct DictateOptions {
    std::string polish_preset = "refined";
    std::optional<std::string> translate_to;
};

// A load of the speech model that has not ended yet. A local dictation started while there
// was no model waits for its outcome: the model it loaded, or why it failed.
class SpeechModelLoad {
  public:
    void finish(Result<SpeechModelHandle> outcome);
    Result<SpeechModelHandle> wait() const;

  private:
    mutable std::mutex m_;
    mutable std::condition_variable ended_;
    std::optional<Result<SpeechModelHandle>> outcome_;
};
using SpeechModelLoadHandle = std::shared_ptr<SpeechModelLoad>;

// Each field under a lock of its own; there is no lock over the whole record. Lock order:
// `is_recording` first; under it, one at a time, the database connection, `asr_model_load`,
// `asr_model`, `stop_flag` and `cancel_flag`. No path holds two of the other locks at once.
struct RecordingState {
    Guarded<std::optional<std::string>> asr_model_id;  // written only
    Guarded<SpeechModelHandle> asr_model;              // null: no model loaded
    Guarded<SpeechModelLoadHandle> asr_model_load;     // null: no load running
    Guarded<SharedFlag> stop_flag;                     // of the recording in progress
    Guarded<SharedFlag> cancel_flag;                   // of the latest dictation
    Guarded<DictateOptions> dictate_options;
    Guarded<bool> is_recording;
};

// What start_recording hands to the dictation worker, owned by the worker's thread.
struct DictationJob {
    RecordingState* state = nullptr;  // lives for the whole process; the worker reads options
    SharedFlag stop_flag;
    SharedFlag cancel_flag;
    bool use_cloud = false;
    std::optional<std::string> language;  // none: automatic detection
    bool auto_polish = true;
    SpeechModelHandle asr_model;  // may be null for a cloud dictation
    // A local dictation started during a load, with no model yet: the model comes from it.
    SpeechModelLoadHandle asr_model_load;
};

// The body of a dictation's thread. No exception leaves the thread: one that escapes the
// body is caught at the thread's edge and logged.
using DictationWorker = std::function<void(DictationJob)>;

// Refuses a second recording ("Already recording"), reads `asr_source`, `language` and
// `auto_polish`, requires a loaded model, or one being loaded, unless the source is exactly
// "cloud" ("No model loaded. Please load a model first or switch to cloud mode."), makes the
// recording's fresh stop and cancel flags, sets `is_recording` and starts `worker` on a
// detached thread. It never waits for a load: the recording starts at once.
// A thread that cannot be made ends the process with "failed to spawn thread".
Status start_recording(RecordingState& state, Database& db, const DictationWorker& worker);

// Raises the stop flag and goes idle without waiting for the worker; "Not recording" when idle.
Status stop_recording(RecordingState& state);

// Raises the cancel flag, then the stop flag, and goes idle; idle already is success.
Status cancel_recording(RecordingState& state);

// Stores the options of the next dictation; never fails (a poisoned lock stores nothing).
void set_dictate_options(RecordingState& state, std::string polish_preset,
                         std::optional<std::string> translate_to);

// Loads the catalogue's speech model and makes it the model of every later dictation; a
// running transcription keeps the model it started with. `model_type` only names the model in
// "Model not downloaded: {}" and is remembered in `asr_model_id`. While whisper.cpp reads the
// file the load is kept in `asr_model_load`, for the dictations that wait for it.
Status load_asr_model(RecordingState& state, const std::string& model_type);

struct AudioDevice {
    std::string name;
};

// Names of the default host's input devices (informational: capture uses the default device).
Result<std::vector<AudioDevice>> list_audio_devices();

// [{"name": ...}, ...]
ordered_json audio_devices_to_json(const std::vector<AudioDevice>& devices);

}  // namespace mx
