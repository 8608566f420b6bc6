/*
 * Resolves catalogue models to paths under the home folder and reports whether each one is present
 * on disk. model_path checks both names before joining them onto models_dir, and model_file_state,
 * presence and get_model_status build on it, so an invalid name reads as not downloaded.
 * find_model_config and get_available_models look only at the config's speech and polish entries.
 * The list is then turned into JSON whose members keep a fixed order.
 */
#include "model_manager/model_manager.h"

#include <fmt/format.h>

#include <system_error>

#include "common/paths.h"
#include "config/models_config.h"

namespace mx {

Result<fs::path> models_dir() {
    auto home = home_dir();
    if (!home) return err("Cannot find home directory");
    return *home / ".murmelix/models";
}

Result<fs::path> model_path(std::string_view model_id, std::string_view model_file) {
    // Checking both names before any path is built keeps a catalogue value such as ".." or "a/b"
    // from leading outside the model's own folder.
    if (!is_bare_file_name(model_id)) return err(fmt::format("Invalid model id: {}", model_id));
    if (!is_bare_file_name(model_file))
        return err(fmt::format("Invalid model file name: {}", model_file));
    MX_TRY_ASSIGN(fs::path dir, models_dir());
    return dir / fs::path(model_id) / fs::path(model_file);
}

Result<ModelLookup> find_model_config(std::string_view model_id) {
    ModelsConfig c = load_models_config();
    // Speech is compared first, so if both entries share an id the speech entry is returned.
    if (c.asr.model_id == model_id)
        return ModelLookup{c.asr.url, c.asr.model_file, c.asr.size_bytes};
    if (c.polish.model_id == model_id)
        return ModelLookup{c.polish.url, c.polish.model_file, c.polish.size_bytes};
    return err(fmt::format("Unknown model: {}", model_id));
}

bool model_file_state(std::string_view model_id, std::string_view model_file) {
    auto path = model_path(model_id, model_file);
    // An invalid name or a missing home folder is reported as absent rather than passed up as an
    // error.
    if (!path) return false;
    std::error_code ec;
    // Anything at the path counts, even a dangling link; an error counts as absent.
    return fs::exists(fs::symlink_status(*path, ec));
}

const char* model_status_text(ModelStatus status) {
    switch (status) {
        case ModelStatus::NotDownloaded:
            return "not_downloaded";
        case ModelStatus::Downloading:
            return "downloading";
        case ModelStatus::Ready:
            return "ready";
    }
    // Reached only by a value outside the three enumerators, for example one cast from an integer;
    // it reads as not downloaded.
    return "not_downloaded";
}

static ModelStatus presence(std::string_view model_id, std::string_view model_file) {
    // Presence alone decides, so this never yields Downloading, and any entry at the path counts
    // as Ready whatever its contents.
    return model_file_state(model_id, model_file) ? ModelStatus::Ready : ModelStatus::NotDownloaded;
}

Result<ModelStatus> get_model_status(std::string_view model_id) {
    MX_TRY_ASSIGN(ModelLookup entry, find_model_config(model_id));
    // The file name comes from the catalogue entry found, never from the caller.
    return presence(model_id, entry.model_file);
}

std::vector<ModelInfo> get_available_models() {
    ModelsConfig c = load_models_config();
    std::vector<ModelInfo> out;
    out.push_back({c.asr.model_id,
                   c.asr.display_name,
                   {"auto"},
                   c.asr.size_bytes,
                   presence(c.asr.model_id, c.asr.model_file)});
    out.push_back({c.polish.model_id,
                   c.polish.display_name,
                   {},
                   c.polish.size_bytes,
                   presence(c.polish.model_id, c.polish.model_file)});
    return out;
}

ordered_json model_info_to_json(const ModelInfo& info) {
    ordered_json j = ordered_json::object();
    j["id"] = info.id;
    j["display_name"] = info.display_name;
    // Set to an empty array first, so a model without languages still gets "languages":[] rather
    // than no member at all.
    j["languages"] = ordered_json::array();
    for (const auto& l : info.languages) j["languages"].push_back(l);
    j["size_bytes"] = info.size_bytes;
    j["status"] = model_status_text(info.status);
    return j;
}

std::string serialize_model_infos(const std::vector<ModelInfo>& infos) {
    ordered_json a = ordered_json::array();
    for (const auto& i : infos) a.push_back(model_info_to_json(i));
    return dump_json(a);
}

}  // namespace mx
