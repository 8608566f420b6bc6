#include "polish/prompts.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "common/log.h"
#include "common/paths.h"
#include "common/unicode.h"
#include "db/private_dir.h"
#include "polish/default_prompts.h"
#include "polish/replace.h"

namespace mx {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPromptKeys = {{
    {"prompt_general", "polish.txt"},
    {"prompt_chat", "polish_chat.txt"},
    {"prompt_email", "polish_email.txt"},
    {"prompt_coding", "polish_coding.txt"},
    {"prompt_article", "polish_article.txt"},
    {"prompt_lang_same", "lang_same.txt"},
    {"prompt_translate", "translate.txt"},
    {"prompt_validate_same", "validate_same.txt"},
    {"prompt_validate_translate", "validate_translate.txt"},
    {"prompts_version", ".version"},
}};

// A file of more than kPromptFileMaxBytes bytes, of which no more are read.
struct TooLarge {};

// The file's text when it reads as UTF-8 within the bound; none for every kind of failure.
std::variant<std::string, TooLarge, std::nullopt_t> read_utf8_file(const fs::path& path) {
    auto bytes = read_file(path, kPromptFileMaxBytes + 1);
    if (bytes && bytes->size() > kPromptFileMaxBytes) return TooLarge{};
    if (!bytes || sanitize_utf8(*bytes) != *bytes) return std::nullopt;
    return std::move(bytes).value();
}

// Creates the prompts folder with its parents; it and a data folder made here are owner-only
// from the start (the start-up pass that makes them private has run before the first write).
Status create_prompts_dir(const fs::path& dir) {
    const fs::path data = dir.parent_path();
    std::error_code ec;
    if (!fs::is_directory(data, ec)) {
        fs::create_directories(data.parent_path(), ec);
        if (ec) return err(os_error_text(ec.value()));
        if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
    }
    return make_private_dir(dir);
}

bool preset_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

fs::path prompts_dir() {
    auto home = home_dir();
    if (!home) fatal_exit("Cannot find home directory");
    return *home / ".murmelix" / "prompts";
}

std::optional<std::string_view> default_prompt(std::string_view name) {
    for (const auto& p : kDefaultPrompts)
        if (p.name == name) return p.text;
    return std::nullopt;
}

std::string load_prompt(std::string_view name) {
    const fs::path dir = prompts_dir();
    if (!is_bare_file_name(name)) return std::string(kGenericInstruction);
    const fs::path path = dir / fs::path(name);
    const auto read = read_utf8_file(path);
    if (const auto* text = std::get_if<std::string>(&read)) return trim_unicode(*text);

    const std::string_view chosen = default_prompt(name).value_or(kGenericInstruction);
    if (std::holds_alternative<TooLarge>(read)) {
        // Left as it is: it may be the user's own, and the line says why it is not used.
        logf(
            "[polish] Prompt file {} is larger than {} bytes, more than the model's context "
            "holds: the built-in prompt is used",
            name, kPromptFileMaxBytes);
        return trim_unicode(chosen);
    }
    if (create_prompts_dir(dir)) (void)write_file_atomic(path, chosen);
    return trim_unicode(chosen);
}

void ensure_default_prompts() {
    const fs::path dir = prompts_dir();
    (void)create_prompts_dir(dir);
    for (const auto& p : kDefaultPrompts) {
        const fs::path path = dir / fs::path(p.name);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) continue;  // exists: never compared, never replaced
        (void)write_file_atomic(path, p.text);
    }
}

std::optional<std::string_view> prompt_file_for_key(std::string_view key) {
    for (const auto& [k, file] : kPromptKeys)
        if (k == key) return file;
    return std::nullopt;
}

Status write_prompt_file(std::string_view key, std::string_view content) {
    const fs::path dir = prompts_dir();
    const auto file = prompt_file_for_key(key);
    if (!file) return err(fmt::format("unknown prompt key: {}", key));
    if (content.empty()) return {};
    MX_TRY(create_prompts_dir(dir));
    return write_file_atomic(dir / fs::path(*file), content);
}

std::optional<std::string> get_prompts_version() {
    const auto read = read_utf8_file(prompts_dir() / ".version");
    const auto* text = std::get_if<std::string>(&read);
    if (!text) return std::nullopt;
    return trim_unicode(*text);
}

std::optional<std::string> preset_prompt_file(std::string_view preset) {
    if (preset == "general") return std::string("polish.txt");
    if (preset.empty() || preset.size() > 64) return std::nullopt;
    for (char c : preset)
        if (!preset_char(c)) return std::nullopt;
    return fmt::format("polish_{}.txt", preset);
}

std::string load_preset_prompt(std::string_view preset) {
    const auto file = preset_prompt_file(preset);
    if (!file) {
        (void)prompts_dir();  // the same home-folder rule as every prompt read
        return std::string(kGenericInstruction);
    }
    return load_prompt(*file);
}

std::string replace_target_language(std::string text, std::string_view target) {
    return replace_all(text, kTargetLanguagePlaceholder, target);
}

}  // namespace mx
