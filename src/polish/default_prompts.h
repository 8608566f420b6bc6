// The ten built-in prompt texts, byte for byte as shipped (CR LF line ends), compiled from
// src/polish/default_prompts/ in the order the setup hook writes missing files.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace mx {

struct DefaultPrompt {
    std::string_view name;  // file name in the prompts folder
    std::string_view text;  // exact bytes written to a missing file
};

inline constexpr std::size_t kDefaultPromptCount = 10;

extern const std::array<DefaultPrompt, kDefaultPromptCount> kDefaultPrompts;

}  // namespace mx
