/*
 * Turns an AppError into the JSON form a failed command answers with, and into an escaped debug
 * text for log lines. The debug form walks the message one code point at a time: printable decides
 * which characters are shown as they are, and append_escaped writes either a backslash escape or
 * the original bytes. The overloads of error_to_json and command_error_text all end in the same
 * one-member object.
 */
#include "lib/app_error.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "common/unicode.h"

namespace mx {
namespace {

// Unprintable: controls, format characters, surrogates, private use, unassigned, and every
// separator but the plain blank.
bool printable(UChar32 c) {
    // The plain blank is a space separator, so it must be let through before the switch rejects
    // that whole category.
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_escaped(std::string_view text, std::string& out) {
    const std::string valid = sanitize_utf8(text);
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const std::int32_t n = static_cast<std::int32_t>(valid.size());
    // U8_NEXT moves i past one whole code point; start keeps where it began, so an unescaped
    // character is copied byte for byte.
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        switch (c) {
            case '"':
                out += "\\\"";
                // i has already advanced, so continue goes straight to the next code point.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0 || !printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))
            out += fmt::format("\\u{{{:x}}}", c < 0 ? 0xfffd : c);
        else
            out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
}

}  // namespace

ordered_json error_to_json(const AppError& error) {
    return ordered_json{{"message", error.message}};
}

ordered_json error_to_json(const std::string& message) { return error_to_json(AppError{message}); }

ordered_json command_error_text(AppError error) { return error_to_json(error); }

// Appends to sink and keeps what it already held.
void app_error_debug(const AppError& error, std::string& sink) {
    sink += "AppError { message: \"";
    append_escaped(error.message, sink);
    sink += "\" }";
}

std::string app_error_debug(const AppError& error) {
    std::string s;
    app_error_debug(error, s);
    return s;
}

}  // namespace mx
