#include "cloud/retry_history.h"

#include <optional>

#include "cloud/cloud.h"
#include "db/history_store.h"
#include "opus_encode/audio_archive.h"

namespace mx {

Result<std::string> retry_history(Database& db, std::int64_t id, const CloudParams& params) {
    MX_TRY_ASSIGN(std::optional<std::string> audio_path, history_audio_path(db, id));
    if (!audio_path) return err("This entry has no archived audio to retry.");

    std::optional<std::string> language;
    if (auto lang = query_setting(db, "language"); lang && !lang->empty() && *lang != "auto")
        language = *lang;

    // The recording is read and sent without holding the database lock.
    MX_TRY_ASSIGN(auto bytes, read_audio(*audio_path));
    CloudDictateOptions options{"refined", true, language, std::nullopt};
    MX_TRY_ASSIGN(DictateResult reply,
                  cloud_dictate(std::string(bytes.begin(), bytes.end()), options, params));

    std::optional<std::string> polished;
    if (reply.final_text != reply.raw_text) polished = reply.final_text;
    MX_TRY(update_history_texts(db, id, reply.raw_text, polished));
    return polished ? *polished : reply.raw_text;
}

}  // namespace mx
