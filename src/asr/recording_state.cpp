#include "asr/recording_state.h"

#include <utility>

#include "asr/audio_input.h"
#include "asr/detached_thread.h"
#include "common/log.h"
#include "config/models_config.h"
#include "db/database.h"
#include "model_manager/model_manager.h"

namespace mx {
namespace {

// A missing row, a read error or a poisoned connection lock all count as no value.
std::optional<std::string> setting_value(Database& db, std::string_view key) {
    auto value = query_setting(db, key);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// Takes the flag out of its field (the field becomes empty) and raises it.
Status take_and_raise(Guarded<SharedFlag>& field) {
    auto l = field.lock();
    if (!l) return std::move(l).take_error();
    if (SharedFlag flag = std::exchange(**l, nullptr)) raise_flag(*flag);
    return {};
}

void spawn_worker(const DictationWorker& worker, DictationJob job) {
    spawn_detached("dictation worker",
                   [worker, job = std::move(job)]() mutable { worker(std::move(job)); });
}

}  // namespace

Status start_recording(RecordingState& state, Database& db, const DictationWorker& worker) {
    auto recording = state.is_recording.lock();
    if (!recording) return std::move(recording).take_error();
    if (**recording) return err("Already recording");

    const auto source = setting_value(db, "asr_source");
    const bool use_cloud = source && *source == "cloud";
    std::optional<std::string> language = setting_value(db, "language");
    if (language && (language->empty() || *language == "auto")) language.reset();
    const auto auto_polish_value = setting_value(db, "auto_polish");
    const bool auto_polish = !(auto_polish_value && *auto_polish_value == "false");

    // The running load is read before the model: a load that ends in between has stored its
    // model by then.
    SpeechModelLoadHandle load;
    if (!use_cloud) {
        auto l = state.asr_model_load.lock();
        if (!l) return std::move(l).take_error();
        load = **l;
    }
    SpeechModelHandle model;
    {
        auto l = state.asr_model.lock();
        if (!l) return std::move(l).take_error();
        model = **l;
    }
    if (model) load.reset();
    if (!model && !use_cloud && !load) {
        return err("No model loaded. Please load a model first or switch to cloud mode.");
    }

    SharedFlag stop = make_flag();
    {
        auto l = state.stop_flag.lock();
        if (!l) return std::move(l).take_error();
        **l = stop;
    }
    SharedFlag cancel = make_flag();
    {
        auto l = state.cancel_flag.lock();
        if (!l) return poisoned_lock_error();
        **l = cancel;
    }
    **recording = true;

    spawn_worker(worker,
                 DictationJob{&state, std::move(stop), std::move(cancel), use_cloud,
                              std::move(language), auto_polish, std::move(model), std::move(load)});
    return {};
}

Status stop_recording(RecordingState& state) {
    auto recording = state.is_recording.lock();
    if (!recording) return std::move(recording).take_error();
    if (!**recording) return err("Not recording");
    if (auto s = take_and_raise(state.stop_flag); !s) return s;
    // The cancel flag stays stored until the next start replaces it or a cancel takes it.
    **recording = false;
    return {};
}

Status cancel_recording(RecordingState& state) {
    auto recording = state.is_recording.lock();
    if (!recording) return std::move(recording).take_error();
    if (!**recording) return {};
    // Cancel before stop: a worker that sees the end of capture already sees the cancel.
    if (auto s = take_and_raise(state.cancel_flag); !s) return s;
    if (auto s = take_and_raise(state.stop_flag); !s) return s;
    **recording = false;
    return {};
}

void set_dictate_options(RecordingState& state, std::string polish_preset,
                         std::optional<std::string> translate_to) {
    auto l = state.dictate_options.lock();
    if (!l) return;
    (*l)->polish_preset = std::move(polish_preset);
    (*l)->translate_to = std::move(translate_to);
}

Status load_asr_model(RecordingState& state, const std::string& model_type) {
    const ModelsConfig config = load_models_config();
    MX_TRY(models_dir());
    MX_TRY_ASSIGN(const fs::path path, model_path(config.asr.model_id, config.asr.model_file));
    if (!model_file_state(config.asr.model_id, config.asr.model_file)) {
        return err("Model not downloaded: " + model_type);
    }

    auto load = std::make_shared<SpeechModelLoad>();
    {
        auto l = state.asr_model_load.lock();
        if (!l) return std::move(l).take_error();
        **l = load;
    }
    // However the load ends, the dictations waiting for it hear how, once the model (if any)
    // is stored; then it is no longer the running load.
    Result<SpeechModelHandle> outcome =
        err("Failed to load Whisper model: the load was abandoned.");
    struct Ended {
        RecordingState& state;
        const SpeechModelLoadHandle& load;
        Result<SpeechModelHandle>& outcome;
        ~Ended() {
            load->finish(std::move(outcome));
            if (auto l = state.asr_model_load.lock(); l && **l == load) **l = nullptr;
        }
    } ended{state, load, outcome};

    outcome = load_speech_model(path);
    if (!outcome) return err(outcome.error());
    {
        auto l = state.asr_model.lock();
        if (!l) {
            outcome = err(l.error());  // the new model is freed here
            return std::move(l).take_error();
        }
        // The previous model is freed now unless a running transcription still holds it.
        **l = *outcome;
    }
    {
        auto l = state.asr_model_id.lock();
        if (!l) return std::move(l).take_error();  // the new model stays loaded
        **l = model_type;
    }
    return {};
}

void SpeechModelLoad::finish(Result<SpeechModelHandle> outcome) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
    }
    ended_.notify_all();
}

Result<SpeechModelHandle> SpeechModelLoad::wait() const {
    std::unique_lock<std::mutex> l(m_);
    ended_.wait(l, [&] { return outcome_.has_value(); });
    return *outcome_;
}

Result<std::vector<AudioDevice>> list_audio_devices() {
    MX_TRY_ASSIGN(std::vector<std::string> names, input_device_names());
    std::vector<AudioDevice> devices;
    devices.reserve(names.size());
    for (auto& n : names) devices.push_back(AudioDevice{std::move(n)});
    return devices;
}

ordered_json audio_devices_to_json(const std::vector<AudioDevice>& devices) {
    ordered_json out = ordered_json::array();
    for (const auto& d : devices) out.push_back(ordered_json{{"name", d.name}});
    return out;
}

}  // namespace mx
