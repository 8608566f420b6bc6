/*
 * Reads typed arguments out of a command's or a plugin's call payload, and builds the refusal text
 * when one does not fit. Each public reader pairs required or optional with a value reader for its
 * type, and both find the key through member. member refuses every key when the payload came as
 * bytes. It treats args that are not an object as having no members at all. Refusals name the key,
 * the command and the offending value as json_value_name describes it, with floating values
 * written out by float_text.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "shell/bridge.h"

namespace mx::shell {
namespace {

std::string invalid_args(const CallPayload& c, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, c.command, reason);
}

std::string invalid_type(const CallPayload& c, std::string_view key, const json& v,
                         std::string_view expected) {
    return invalid_args(c, key,
                        fmt::format("invalid type: {}, expected {}", json_value_name(v), expected));
}

// The member named `key`: a refusal for a bytes payload, nullptr when absent.
Decoded<const json*> member(const CallPayload& c, std::string_view key) {
    // A bytes payload has no named members, so any key read is refused rather than reported
    // missing.
    if (c.bytes)
        return refused<const json*>(invalid_args(
            c, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                        "payload",
                        c.command, key)));
    // Args that are not an object, such as an array, act as if every key were absent, so a
    // required read reports the key missing.
    if (!c.args.is_object()) return {nullptr, {}};
    auto it = c.args.find(key);
    return {it == c.args.end() ? nullptr : &*it, {}};
}

std::string missing(const CallPayload& c, std::string_view key) {
    return invalid_args(c, key, fmt::format("command {} missing required key {}", c.command, key));
}

// The value itself (no absence or null handling).
Decoded<std::int64_t> i64_value(const CallPayload& c, std::string_view key, const json& v) {
    if (v.is_number_unsigned()) {
        // Unsigned values above the int64 maximum, such as 2^63, are refused instead of wrapping
        // to a negative number.
        if (v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return refused<std::int64_t>(invalid_args(
                c, key, fmt::format("invalid value: {}, expected i64", json_value_name(v))));
        return {static_cast<std::int64_t>(v.get<std::uint64_t>()), {}};
    }
    // Floating values fall through to the type refusal, including integral ones like 2.0.
    if (v.is_number_integer()) return {v.get<std::int64_t>(), {}};
    return refused<std::int64_t>(invalid_type(c, key, v, "i64"));
}

Decoded<std::string> text_value(const CallPayload& c, std::string_view key, const json& v) {
    if (!v.is_string()) return refused<std::string>(invalid_type(c, key, v, "a string"));
    return {v.get<std::string>(), {}};
}

// Required member: present (null included) or the missing-key refusal.
template <class T, class F>
Decoded<T> required(const CallPayload& c, std::string_view key, F&& read) {
    auto m = member(c, key);
    if (!m) return refused<T>(std::move(m.refusal));
    // Only absence gives the missing-key refusal; a present null goes on to the reader and fails
    // its type check.
    if (!*m.value) return refused<T>(missing(c, key));
    return read(**m.value);
}

// Optional member: absent or null give none.
template <class T, class F>
Decoded<std::optional<T>> optional(const CallPayload& c, std::string_view key, F&& read) {
    auto m = member(c, key);
    if (!m) return refused<std::optional<T>>(std::move(m.refusal));
    // Unlike required, a null here is the same as absence.
    if (!*m.value || (*m.value)->is_null()) return {std::optional<T>(), {}};
    Decoded<T> d = read(**m.value);
    if (!d) return refused<std::optional<T>>(std::move(d.refusal));
    return {std::optional<T>(std::move(*d.value)), {}};
}

}  // namespace

// open_channel is kept by address, so the call must outlive this payload; of the bytes, only
// whether they are present is kept.
CallPayload::CallPayload(const CommandCall& call)
    : command(call.name),
      args(call.args),
      bytes(call.bytes.has_value()),
      open_channel(&call.open_channel) {}

CallPayload::CallPayload(const PluginCall& call)
    : command(call.command), args(call.args), open_channel(&call.open_channel) {}

// Writes a double as plain digits with no exponent, so refusals show the same text whatever form
// fmt picks.
std::string float_text(double v) {
    // NaN is the only value unequal to itself; the infinities are told apart by their sign.
    if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
    // Shortest round-trip digits, then written out without an exponent.
    std::string s = fmt::format("{}", v);
    // The sign is set aside so that positions below count from the first digit.
    const bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    int exp = 0;
    if (auto e = s.find_first_of("eE"); e != std::string::npos) {
        exp = std::atoi(s.c_str() + e + 1);
        s.erase(e);
    }
    auto dot = s.find('.');
    // point is where the decimal point falls within digits once the exponent is applied: a
    // shortest form of 1.5e-07 gives 1 + (-7) = -6.
    int point = static_cast<int>(dot == std::string::npos ? s.size() : dot) + exp;
    std::string digits = s;
    if (dot != std::string::npos) digits.erase(dot, 1);
    std::string out;
    // A point at or before the start needs leading zeros: -6 with digits 15 gives 0.00000015.
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." +
              digits.substr(static_cast<size_t>(point));
    }
    return neg ? "-" + out : out;
}

// Names a value the way refusals show it: booleans and numbers with their text, strings as
// dump_json writes them, arrays and objects by kind only.
std::string json_value_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    if (v.is_number_float()) return fmt::format("floating point `{}`", float_text(v.get<double>()));
    if (v.is_string()) return "string " + dump_json(v);
    return v.is_array() ? "sequence" : "map";
}

Decoded<std::string> read_text_arg(const CallPayload& c, std::string_view key) {
    return required<std::string>(c, key, [&](const json& v) { return text_value(c, key, v); });
}

Decoded<std::optional<std::string>> read_optional_text_arg(const CallPayload& c,
                                                           std::string_view key) {
    return optional<std::string>(c, key, [&](const json& v) { return text_value(c, key, v); });
}

Decoded<std::int64_t> read_i64_arg(const CallPayload& c, std::string_view key) {
    return required<std::int64_t>(c, key, [&](const json& v) { return i64_value(c, key, v); });
}

Decoded<std::optional<std::int64_t>> read_optional_i64_arg(const CallPayload& c,
                                                           std::string_view key) {
    return optional<std::int64_t>(c, key, [&](const json& v) { return i64_value(c, key, v); });
}

Decoded<double> read_f64_arg(const CallPayload& c, std::string_view key) {
    // Any number is accepted, integers included, and read as a double.
    return required<double>(c, key, [&](const json& v) -> Decoded<double> {
        if (!v.is_number()) return refused<double>(invalid_type(c, key, v, "f64"));
        return {v.get<double>(), {}};
    });
}

Decoded<bool> read_bool_arg(const CallPayload& c, std::string_view key) {
    return required<bool>(c, key, [&](const json& v) -> Decoded<bool> {
        if (!v.is_boolean()) return refused<bool>(invalid_type(c, key, v, "a boolean"));
        return {v.get<bool>(), {}};
    });
}

Decoded<std::vector<std::string>> read_text_list_arg(const CallPayload& c, std::string_view key) {
    using List = std::vector<std::string>;
    return required<List>(c, key, [&](const json& v) -> Decoded<List> {
        if (!v.is_array()) return refused<List>(invalid_type(c, key, v, "a sequence"));
        List out;
        out.reserve(v.size());
        // The first element that is not a string refuses the whole list, and the refusal names
        // that element rather than the list.
        for (const auto& e : v) {
            if (!e.is_string()) return refused<List>(invalid_type(c, key, e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return {std::move(out), {}};
    });
}

Decoded<Channel> read_channel_arg(const CallPayload& c, std::string_view key) {
    return required<Channel>(c, key, [&](const json& v) -> Decoded<Channel> {
        if (!v.is_object()) return refused<Channel>(invalid_type(c, key, v, "a channel"));
        // The channel can only be opened through the call's own open_channel; when that is null or
        // empty, every channel value is refused.
        auto ch = c.open_channel && *c.open_channel ? (*c.open_channel)(v) : std::nullopt;
        if (!ch)
            return refused<Channel>(fmt::format(
                "invalid channel value `{}`, expected an object in the `{{\"__channel__\": ID}}` "
                "format",
                dump_json(v)));
        return {std::move(*ch), {}};
    });
}

std::string missing_state_text(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`: no state of this type is registered",
        key, command);
}

}  // namespace mx::shell
