// The text of a generation, collected as bytes and turned into UTF-8 once at the end, so a
// character whose bytes arrive in two tokens stays whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mx {

class GeneratedText {
  public:
    explicit GeneratedText(const std::vector<std::string>& stop_tokens)
        : stop_tokens_(stop_tokens) {}

    // Appends one token's bytes. When a stop token (first in list order) now occurs, the text
    // is cut at the start of its first occurrence and true is returned: generation ends.
    bool append(std::string_view piece);

    // The text with invalid bytes replaced by U+FFFD, every stop token removed and white space
    // trimmed at both ends.
    std::string finish() const;

  private:
    std::vector<std::string> stop_tokens_;
    std::string bytes_;
};

}  // namespace mx
