/*
 * Trims the text, then compares its lower-cased form with a fixed table of phrases and scans it
 * code point by code point for anything other than white space or ASCII punctuation; either test
 * empties the result.
 */
#include "asr/hallucination_filter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/unicode.h"

namespace mx {
namespace {

// Whole-text matches only: "Thank you." is kept, since its lower-cased form "thank you." is not in
// the table and its letters fail the punctuation scan.
constexpr std::array<std::string_view, 13> kPhrases = {
    ".",
    ",",
    "bye",
    "you",
    "goodbye",
    "the end",
    "thank you",
    "please subscribe",
    "like and subscribe",
    "thanks for watching",
    "thanks for listening",
    "thank you for watching",
    "thank you for listening",
};

bool is_ascii_punctuation(UChar32 c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool only_space_and_ascii_punctuation(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // A negative c is a malformed UTF-8 sequence, which counts as content and keeps the text.
        if (c < 0 || !(is_ascii_punctuation(c) || u_isUWhiteSpace(c))) return false;
    }
    return true;
}

}  // namespace

std::string filter_hallucination(std::string_view text) {
    std::string t = trim_unicode(text);
    const std::string lower = to_lower_unicode(t);
    if (std::find(kPhrases.begin(), kPhrases.end(), lower) != kPhrases.end()) return {};
    if (only_space_and_ascii_punctuation(t)) return {};
    return t;
}

}  // namespace mx
