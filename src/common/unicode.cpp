/*
 * Implements the UTF-8 helpers by converting through ICU's UnicodeString, whose UTF-8 conversion
 * replaces ill-formed sequences with U+FFFD. trim_unicode alone walks the raw bytes, and it
 * sanitizes only the middle part it keeps.
 */
#include "common/unicode.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mx {
namespace {

icu::UnicodeString from_utf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string sanitize_utf8(std::string_view s) { return to_utf8(from_utf8(s)); }

std::string trim_unicode(std::string_view s) {
    // Walk code points from both ends; invalid bytes are not white space.
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < len) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // U8_NEXT gives a negative c for an ill-formed sequence. That stops the trim, so such
        // bytes stay in the result and are replaced later by sanitize_utf8.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = i;
    }
    int32_t end = len;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // U8_PREV moves i back to the start of the previous code point and never reads before
        // `start`, so the two walks cannot cross.
        U8_PREV(p, start, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return sanitize_utf8(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string to_upper_unicode(std::string_view s) {
    auto u = from_utf8(s);
    u.toUpper(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string to_lower_unicode(std::string_view s) {
    auto u = from_utf8(s);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string escape_control(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace mx
