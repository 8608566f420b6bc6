// One left-to-right pass of replacements; the inserted text is not searched again.
#pragma once

#include <string>
#include <string_view>

namespace mx {

inline std::string replace_all(std::string_view text, std::string_view needle,
                               std::string_view with) {
    if (needle.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos;
         from = at + needle.size()) {
        out.append(text.substr(from, at - from));
        out.append(with);
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace mx
