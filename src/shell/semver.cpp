/*
 * Parses version text strictly into a SemVer. The build part after the first '+' is cut off first,
 * then the pre-release after the first '-' in what is left, then three dot-separated numbers. Two
 * helpers check the identifiers and the numbers, and any failure gives no value rather than a
 * partial version.
 */
#include "shell/semver.h"

#include <cctype>
#include <charconv>

namespace mx::shell {
namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
    // Empty text and a leading zero are refused before from_chars, which would read "007" as 7.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; }

// Dot-separated identifiers of [0-9A-Za-z-], none empty; in a pre-release a numeric one has
// no leading zero ("01" is refused, "0" and "0a" are not).
bool valid_identifiers(std::string_view s, bool pre_release) {
    if (s.empty()) return false;
    size_t start = 0;
    // Running to s.size() inclusive closes the last identifier as a dot would; i == start catches
    // "a..b", a leading dot and a trailing one.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (i == start) return false;
            std::string_view id = s.substr(start, i - start);
            if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
            start = i + 1;
            continue;
        }
        unsigned char c = s[i];
        if (!(std::isalnum(c) || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Cutting at '+' first matters: in "1.0.0-rc.1+b-7" the build "b-7" holds a dash that would
    // otherwise start the pre-release; after the cut, "rc.1" is the pre-release.
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) ||
        !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

}  // namespace mx::shell
