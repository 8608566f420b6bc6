/*
 * Transcribes an archived history entry's recording again and rewrites the row's texts. Both paths
 * use read_retry to get the recording and the language, then differ only in who transcribes and
 * which texts they store.
 */
#include "cloud/retry_history.h"

#include <optional>

#include "cloud/cloud.h"
#include "db/history_store.h"
#include "recording/audio_archive.h"

namespace mx {

namespace {

struct Retry {
    Bytes recording;
    std::optional<std::string> language;  // none: automatic
};

// The entry's recording and the input language, read without holding the database lock.
Result<Retry> read_retry(Database& db, std::int64_t id) {
    MX_TRY_ASSIGN(std::optional<std::string> audio_path, history_audio_path(db, id));
    if (!audio_path) return err("This entry has no archived audio to retry.");

    std::optional<std::string> language;
    // An empty setting or "auto" leaves the language unset, so the transcriber detects it.
    if (auto lang = query_setting(db, "language"); lang && !lang->empty() && *lang != "auto")
        language = *lang;
    MX_TRY_ASSIGN(auto bytes, read_audio(*audio_path));
    return Retry{std::move(bytes), std::move(language)};
}

}  // namespace

Result<std::string> retry_history_locally(Database& db, std::int64_t id,
                                          const LocalTranscription& transcribe) {
    MX_TRY_ASSIGN(Retry retry, read_retry(db, id));
    MX_TRY_ASSIGN(std::string text, transcribe(retry.recording, retry.language));
    if (text.empty()) return err("No words were recognized in the recording.");
    MX_TRY(update_history_texts(db, id, text, std::nullopt));
    return text;
}

Result<std::string> retry_history(Database& db, std::int64_t id, const CloudParams& params) {
    MX_TRY_ASSIGN(Retry retry, read_retry(db, id));
    const Bytes& bytes = retry.recording;
    // Uses the "refined" preset with automatic polishing and the entry's language, and asks for no
    // translation.
    CloudDictateOptions options{"refined", true, retry.language, std::nullopt};
    MX_TRY_ASSIGN(DictateResult reply,
                  cloud_dictate(std::string(bytes.begin(), bytes.end()), options, params));

    std::optional<std::string> polished;
    // If raw is "hello world" and final is "Hello, world.", the polished text is stored and
    // returned; if the two are equal, no polished text is stored and the raw text is returned.
    if (reply.final_text != reply.raw_text) polished = reply.final_text;
    MX_TRY(update_history_texts(db, id, reply.raw_text, polished));
    return polished ? *polished : reply.raw_text;
}

}  // namespace mx
