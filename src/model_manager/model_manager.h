// Model files under ~/.murmelix/models/<model_id>/<model_file>: presence, the model list the
// pages show, and the download with progress messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace mx {

namespace fs = std::filesystem;

// ~/.murmelix/models (neither created nor checked); "Cannot find home directory".
Result<fs::path> models_dir();

// models_dir / model_id / model_file. Both names come from the user-editable catalogue and
// must each be one path component (no separator, not "." or "..").
Result<fs::path> model_path(std::string_view model_id, std::string_view model_file);

// What the download needs of a catalogue entry.
struct ModelLookup {
    std::string url;
    std::string model_file;
    std::uint64_t size_bytes = 0;
};

// Exact match on the speech entry's model_id, then the polish entry's; "Unknown model: {}".
Result<ModelLookup> find_model_config(std::string_view model_id);

// True when something (file, folder, anything) exists at the model's path.
bool model_file_state(std::string_view model_id, std::string_view model_file);

enum class ModelStatus { NotDownloaded, Downloading, Ready };

// "not_downloaded", "downloading", "ready"
const char* model_status_text(ModelStatus status);

struct ModelInfo {
    std::string id;
    std::string display_name;
    std::vector<std::string> languages;
    std::uint64_t size_bytes = 0;
    ModelStatus status = ModelStatus::NotDownloaded;
};

// Command body of get_model_status: "ready" or "not_downloaded", or "Unknown model: {}".
Result<ModelStatus> get_model_status(std::string_view model_id);

// Command body of get_available_models: the speech model, then the polish model.
std::vector<ModelInfo> get_available_models();

// Members in the order id, display_name, languages, size_bytes, status.
ordered_json model_info_to_json(const ModelInfo& info);
// Compact JSON array of the list, as the pages receive it.
std::string serialize_model_infos(const std::vector<ModelInfo>& infos);

struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double percent = 0.0;
};

// A message of a download's progress channel.
struct DownloadEvent {
    enum class Kind { Progress, Extracting, Complete, Error };
    Kind kind = Kind::Progress;
    DownloadProgress progress;  // Progress only
    std::string message;        // Error only
};

// {"event":"Progress","data":{"downloaded":6,"total":10,"percent":60.0}}, {"event":"Complete"}…
ordered_json download_event_to_json(const DownloadEvent& event);
std::string serialize_download_event(const DownloadEvent& event);

// Delivers one message to the page; a failed send returns false and is ignored.
using DownloadSink = std::function<bool(const DownloadEvent&)>;

struct DownloadOptions {
    // A transfer that moves less than one byte per second for this long ends with an error.
    long stall_timeout_secs = 60;
};

// Downloads the catalogued model's file to its path, blocking the calling thread. The body is
// streamed to "<model_file>.part" and renamed into place only once complete and flushed; on
// failure the partial file is removed and an earlier file stays untouched. A second download
// of the same file while one runs, in this process or another, is refused: the partial file is
// locked for as long as its download runs.
Status download_model(std::string_view model_id, const DownloadSink& on_progress,
                      const DownloadOptions& options = {});

// Removes the partial files ("*.part" in each model's folder) of downloads that no longer run,
// here or in another instance of the program: those a killed or crashed download left behind.
void remove_interrupted_downloads();

// Runs download_model on a detached thread of its own and hands the outcome to on_done there.
void start_download_model(std::string model_id, DownloadSink on_progress,
                          std::function<void(Status)> on_done, DownloadOptions options = {});

}  // namespace mx
