// JSON helpers: dumps never throw on invalid UTF-8 (it is replaced).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mx {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class J>
std::string dump_json(const J& j, int indent = -1) {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace mx
