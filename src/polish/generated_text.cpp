/*
 * Accumulates raw token bytes and checks after each append whether a stop token now appears;
 * finish converts the bytes to valid UTF-8 once, drops stop tokens and trims.
 */
#include "polish/generated_text.h"

#include "common/unicode.h"
#include "polish/replace.h"

namespace mx {

bool GeneratedText::append(std::string_view piece) {
    bytes_.append(piece);
    for (const auto& stop : stop_tokens_) {
        if (auto at = bytes_.find(stop); at != std::string::npos) {
            bytes_.resize(at);
            return true;
        }
    }
    return false;
}

std::string GeneratedText::finish() const {
    std::string text = sanitize_utf8(bytes_);
    for (const auto& stop : stop_tokens_) text = replace_all(text, stop, "");
    return trim_unicode(text);
}

}  // namespace mx
