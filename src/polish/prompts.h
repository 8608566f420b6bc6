// The system prompts: text files in ~/.murmelix/prompts, ten of them with built-in defaults.
// They are read afresh at every use, so a changed file takes effect at the next polish.
// Every function here ends the process with "Cannot find home directory" when there is none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "polish/llm.h"

namespace mx {

// For every name without a built-in default.
inline constexpr std::string_view kGenericInstruction =
    "Polish this text. Output only the polished text.";
inline constexpr std::string_view kTargetLanguagePlaceholder = "{{target_language}}";
// The most of a prompt file that is read: a larger one could never fit the local model's
// context, and reading it whole cost seconds and gigabytes before the model refused it.
inline constexpr std::size_t kPromptFileMaxBytes = kLlmPromptMaxBytes;

// ~/.murmelix/prompts (not created).
std::filesystem::path prompts_dir();

// The built-in text of a file name (exact, case-sensitive match), or none.
std::optional<std::string_view> default_prompt(std::string_view name);

// The file's text trimmed of white space. A file that is missing, unreadable, not UTF-8 or a
// folder is replaced by its default (or the generic instruction), which is then returned
// trimmed; failures to write it are ignored. A file that trims to nothing gives "". A file of
// more than kPromptFileMaxBytes is not used but left in place: the built-in text is returned
// and a line says why.
// Only a bare file name touches the disk; any other name gets the generic instruction.
std::string load_prompt(std::string_view name);

// Writes each built-in default whose file does not exist; existing files are left alone.
void ensure_default_prompts();

// The prompt file of a page's prompt key; none for a key outside the table.
std::optional<std::string_view> prompt_file_for_key(std::string_view key);

// Replaces the key's file whole with `content` (an empty content changes nothing).
// "unknown prompt key: {}", or the OS error text of the folder creation or the write.
Status write_prompt_file(std::string_view key, std::string_view content);

// ~/.murmelix/prompts/.version trimmed, or none when it cannot be read.
std::optional<std::string> get_prompts_version();

// "polish.txt" for the preset "general", otherwise "polish_<preset>.txt". Only presets of
// 1 to 64 characters from [A-Za-z0-9_-] name a file; any other preset gives none, since the
// preset comes from the pages and must not steer a path.
std::optional<std::string> preset_prompt_file(std::string_view preset);

// The preset's prompt through load_prompt; the generic instruction for a preset that names
// no file.
std::string load_preset_prompt(std::string_view preset);

// Every "{{target_language}}" replaced by `target`.
std::string replace_target_language(std::string text, std::string_view target);

}  // namespace mx
