// JSON helpers: dumps never throw on invalid UTF-8 (it is replaced), and numbers with a fraction
// are written in their shortest form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mx {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text, or with `indent` >= 0 the pretty form with that many blanks per level. Floats are
// written by shortest_double_text; everything else as nlohmann writes it.
std::string dump_json(const json& j, int indent = -1);
std::string dump_json(const ordered_json& j, int indent = -1);

// The fewest significant digits that read back as `v`, laid out as JSON writers do: a decimal
// point also for whole values (50.0), an exponent outside 1e-5..1e15 (1e+20, 1e-05); "null"
// for infinities and NaN.
std::string shortest_double_text(double v);

}  // namespace mx
