/*
 * Reads, checks, serializes and replaces the model catalogue file. load_models_config reads the
 * file, checks that it is well-formed UTF-8, parses it with parse_json_strict and maps it field by
 * field through from_document. Any failure yields default_models_config; a user's text that did
 * not read is first kept as a timestamped copy, and then the defaults are written atomically over
 * the file. Download addresses are built from hub settings that the build must define for the file
 * to compile. Serialization uses ordered_json so that members keep catalogue order.
 */
#include "config/models_config.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_strict.h"
#include "common/log.h"
#include "common/paths.h"

#ifndef MURMELIX_MODEL_HUB_URL
#error "MURMELIX_MODEL_HUB_URL must be set by the build"
#endif
#ifndef MURMELIX_ASR_MODEL_ACCOUNT
#error "MURMELIX_ASR_MODEL_ACCOUNT must be set by the build"
#endif
#ifndef MURMELIX_POLISH_MODEL_ACCOUNT
#error "MURMELIX_POLISH_MODEL_ACCOUNT must be set by the build"
#endif

namespace mx {
namespace {

using value_t = json::value_t;

std::string hub_file_url(std::string_view account, std::string_view repository,
                         std::string_view file) {
    std::string base = MURMELIX_MODEL_HUB_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base;
    for (std::string_view seg :
         {account, repository, std::string_view("resolve"), std::string_view("main"), file}) {
        url += '/';
        url += seg;
    }
    return url;
}

// Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms. 0xF5
        // and above fall through to the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The lead byte narrows the range of the first continuation byte: after 0xE0 it must
            // be at least 0xA0 (no overlong forms), and after 0xED at most 0x9F (no encoded
            // surrogates).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // In the same way, 0xF0 needs 0x90 or more and 0xF4 allows at most 0x8F, which caps
            // code points at U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Rejects a sequence cut short at the end of the text before p[1] and the later bytes are
        // read.
        if (end - p < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < len; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += len;
    }
    return true;
}

// An error from json_find_member itself propagates unchanged. A null result means the key is
// absent and becomes "missing member".
Result<const json*> member(const json& obj, const char* key) {
    MX_TRY_ASSIGN(const json* v, json_find_member(obj, key));
    if (!v) return err(fmt::format("missing member {}", key));
    return v;
}

Status read_text(const json& obj, const char* key, std::string& out) {
    MX_TRY_ASSIGN(const json* v, member(obj, key));
    if (!v->is_string()) return err(fmt::format("{} is not a string", key));
    out = v->get<std::string>();
    return {};
}

Status read_u64(const json& obj, const char* key, std::uint64_t& out) {
    MX_TRY_ASSIGN(const json* v, member(obj, key));
    // The reader gives a signed integer only for a number written with a minus sign, so -0
    // lands there too: a negative number.
    if (v->type() != value_t::number_unsigned)
        return err(fmt::format("{} is not an unsigned 64-bit integer", key));
    out = v->get<std::uint64_t>();
    return {};
}

// Takes the value rather than the object because the member is optional and has already been
// looked up. An unsigned number above INT64_MAX is rejected, never wrapped.
Status read_i64(const json& v, const char* key, std::int64_t& out) {
    if (v.type() == value_t::number_integer) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.type() == value_t::number_unsigned &&
        v.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return {};
    }
    return err(fmt::format("{} is not a signed 64-bit integer", key));
}

template <class Entry>
Status read_entry_common(const json& obj, Entry& e) {
    MX_TRY(read_text(obj, "model_id", e.model_id));
    MX_TRY(read_text(obj, "model_file", e.model_file));
    MX_TRY(read_text(obj, "display_name", e.display_name));
    MX_TRY(read_text(obj, "url", e.url));
    MX_TRY(read_u64(obj, "size_bytes", e.size_bytes));
    return {};
}

Result<const json*> object_member(const json& obj, const char* key) {
    MX_TRY_ASSIGN(const json* v, member(obj, key));
    if (!v->is_object()) return err(fmt::format("{} is not an object", key));
    return v;
}

// Members are read in a fixed order and the first failure ends the parse, so the error names only
// the first bad member. Members that are not read here are ignored.
Result<ModelsConfig> from_document(const json& doc) {
    if (!doc.is_object()) return err("the catalogue is not an object");
    ModelsConfig c;
    MX_TRY_ASSIGN(const json* asr, object_member(doc, "asr"));
    MX_TRY(read_entry_common(*asr, c.asr));

    MX_TRY_ASSIGN(const json* pol, object_member(doc, "polish"));
    PolishModelConfig& p = c.polish;
    MX_TRY(read_entry_common(*pol, p));
    MX_TRY(read_text(*pol, "template_prefix", p.template_prefix));
    MX_TRY(read_text(*pol, "template_suffix", p.template_suffix));
    MX_TRY_ASSIGN(const json* stops, member(*pol, "stop_tokens"));
    if (!stops->is_array()) return err("stop_tokens is not an array");
    for (const auto& t : *stops) {
        if (!t.is_string()) return err("stop_tokens holds a value that is not a string");
        p.stop_tokens.push_back(t.get<std::string>());
    }
    MX_TRY(read_text(*pol, "system_prefix", p.system_prefix));
    MX_TRY(read_text(*pol, "system_suffix", p.system_suffix));
    // context_history_count is the only optional member: when absent it becomes 5, and when
    // present it must be an integer that fits in int64.
    MX_TRY_ASSIGN(const json* history, json_find_member(*pol, "context_history_count"));
    if (history)
        MX_TRY(read_i64(*history, "context_history_count", p.context_history_count));
    else
        p.context_history_count = 5;
    return c;
}

// Copies are named with this prefix followed by utc_stamp(), in the form YYYYMMDDTHHMMSS.mmmZ.
constexpr std::string_view kBadCopyPrefix = "models.json.bak-";
constexpr std::size_t kBadCopiesKept = 5;

// The copies of earlier bad catalogues, oldest first (the names sort by their time).
std::vector<fs::path> bad_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload means a folder that cannot be listed yields no copies instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(kBadCopyPrefix)) out.push_back(e.path());
    // Name order matches time order because the stamp has a fixed width with the largest units
    // first. A "-n" name sorts after the same stamp without a suffix.
    std::sort(out.begin(), out.end());
    return out;
}

std::string utc_stamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    // The milliseconds are the remainder of the epoch count, so two copies made within the same
    // second still get different names.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{}.{:03}Z", buf, ms);
}

// Copies a catalogue that did not read beside the file, under a name of its own, so that a
// later bad edit never overwrites an earlier one; only the newest few are kept. The same text
// as the newest copy is not copied again.
Status keep_bad_copy(const fs::path& path, const std::string& text) {
    const fs::path folder = path.parent_path();
    auto copies = bad_copies(folder);
    if (!copies.empty()) {
        // If the newest copy cannot be read, the comparison is skipped and a new copy is written.
        auto newest = read_file(copies.back());
        if (newest && *newest == text) return {};
    }
    const std::string stamp = utc_stamp();
    fs::path target = folder / (std::string(kBadCopyPrefix) + stamp);
    std::error_code ec;
    // When a name is taken, suffixes -2, -3 and so on are tried until one is free. symlink_status
    // is used so that a dangling link still counts as taken.
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
        target = folder / fmt::format("{}{}-{}", kBadCopyPrefix, stamp, n);
    MX_TRY(write_file_atomic(target, text));
    copies = bad_copies(folder);
    // Removes from the oldest end until five copies remain: with seven copies, indices 0 and 1 go.
    // Errors from removal are ignored.
    for (std::size_t i = 0; i + kBadCopiesKept < copies.size(); ++i) fs::remove(copies[i], ec);
    return {};
}

}  // namespace

ModelsConfig default_models_config() {
    ModelsConfig c;
    c.asr.model_id = "whisper-large-v3-turbo";
    c.asr.model_file = "ggml-large-v3-turbo-q5_0.bin";
    c.asr.display_name = "Whisper Large V3 Turbo (99 languages)";
    c.asr.url = hub_file_url(MURMELIX_ASR_MODEL_ACCOUNT, "whisper.cpp", c.asr.model_file);
    c.asr.size_bytes = 574000000ULL;

    PolishModelConfig& p = c.polish;
    p.model_id = "gemma-4-e4b";
    p.model_file = "gemma-4-E4B-it-Q4_K_M.gguf";
    p.display_name = "Gemma 4 E4B (AI Polish)";
    p.url = hub_file_url(MURMELIX_POLISH_MODEL_ACCOUNT, "gemma-4-E4B-it-GGUF", p.model_file);
    p.size_bytes = 5340000000ULL;
    p.template_prefix = "<start_of_turn>user\n";
    p.template_suffix = "<end_of_turn>\n<start_of_turn>model\n";
    p.stop_tokens = {"<end_of_turn>", "<start_of_turn>", "<eos>"};
    p.system_prefix = "<start_of_turn>system\n";
    p.system_suffix = "<end_of_turn>\n";
    p.context_history_count = 5;
    return c;
}

// Invalid JSON is rejected before any field is read. The strictness rules are those of
// parse_json_strict.
Result<ModelsConfig> parse_models_config(std::string_view text) {
    MX_TRY_ASSIGN(json doc, parse_json_strict(text));
    return from_document(doc);
}

ordered_json models_config_to_json(const ModelsConfig& c) {
    auto entry = [](const auto& e) {
        ordered_json j = ordered_json::object();
        j["model_id"] = e.model_id;
        j["model_file"] = e.model_file;
        j["display_name"] = e.display_name;
        j["url"] = e.url;
        j["size_bytes"] = e.size_bytes;
        return j;
    };
    ordered_json polish = entry(c.polish);
    polish["template_prefix"] = c.polish.template_prefix;
    polish["template_suffix"] = c.polish.template_suffix;
    polish["stop_tokens"] = ordered_json::array();
    for (const auto& t : c.polish.stop_tokens) polish["stop_tokens"].push_back(t);
    polish["system_prefix"] = c.polish.system_prefix;
    polish["system_suffix"] = c.polish.system_suffix;
    // Written as a signed integer. When read back, a non-negative value arrives as unsigned, which
    // read_i64 accepts up to INT64_MAX.
    polish["context_history_count"] = c.polish.context_history_count;

    ordered_json j = ordered_json::object();
    j["asr"] = entry(c.asr);
    j["polish"] = std::move(polish);
    return j;
}

std::string serialize_models_config(const ModelsConfig& config) {
    return dump_json(models_config_to_json(config));
}

std::string serialize_models_config_pretty(const ModelsConfig& config) {
    return dump_json(models_config_to_json(config), 2);
}

ModelsConfig load_models_config() {
    auto home = home_dir();
    if (!home) fatal_exit("Cannot find home directory");
    const fs::path path = *home / ".murmelix" / "models.json";

    auto text = read_file(path);
    bool replaces_user_file = false;
    if (text) {
        // A file that is not UTF-8 falls back silently; only a failed parse is logged.
        if (valid_utf8(*text)) {
            auto parsed = parse_models_config(*text);
            if (parsed) return std::move(parsed).value();
            log_line("[config] Failed to parse models.json, using defaults");
        }
        // Set both for text that is not UTF-8 and for a failed parse, so either one is copied
        // aside before the file is replaced.
        replaces_user_file = true;
    }

    ModelsConfig defaults = default_models_config();

    // The home folder is looked up again here, and a failure ends the process before anything is
    // written.
    if (!home_dir()) fatal_exit("Cannot find home directory");
    std::error_code ec;
    // Errors are ignored here: if the folder cannot be made, the write below fails and the
    // defaults are still returned.
    fs::create_directories(*home, ec);
    (void)ensure_data_dir();

    if (!text) {
        // Something we could not read (a folder, no permission) is left alone: only a missing
        // file is created.
        if (fs::exists(fs::symlink_status(path, ec))) return defaults;
    } else if (replaces_user_file) {
        // Keep the user's edits beside the new file; without a copy, leave theirs in place.
        if (!keep_bad_copy(path, *text)) return defaults;
    }
    (void)write_file_atomic(path, serialize_models_config_pretty(defaults));
    // A failed write is ignored, and the caller gets the defaults in memory either way.
    return defaults;
}

}  // namespace mx
