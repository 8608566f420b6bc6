// Reading a command's arguments from the page's payload by key, with the bridge's refusal
// texts: the program's commands and the shell's own read them alike. Every refusal is a bare
// JSON string; the body does not run after one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/command.h"

namespace mx::shell {

struct PluginCall;

// A decoded value, or the refusal with which the call is answered.
template <class T>
struct Decoded {
    std::optional<T> value;
    std::string refusal;
    explicit operator bool() const { return value.has_value(); }
};

template <class T>
Decoded<T> refused(std::string text) {
    return Decoded<T>{std::nullopt, std::move(text)};
}

// The payload of a call, a program command's or a plugin's, as the readers see it.
struct CallPayload {
    // Implicit, so that each reader takes either call.
    CallPayload(const CommandCall& call);
    CallPayload(const PluginCall& call);
    std::string_view command;  // as a refusal names it
    const json& args;
    bool bytes = false;  // a raw-bytes payload, which has no keys
    const std::function<std::optional<Channel>(const json& value)>* open_channel = nullptr;
};

// How a value found in the payload is named in a refusal: null, boolean `true`,
// integer `5`, floating point `5.0`, string "x", sequence, map.
std::string json_value_name(const json& v);

// The shortest decimal form that reads back as `v`, always with a decimal point (5.0, 1e20 as
// 100000000000000000000.0).
std::string float_text(double v);

Decoded<std::string> read_text_arg(const CallPayload& call, std::string_view key);
Decoded<std::optional<std::string>> read_optional_text_arg(const CallPayload& call,
                                                           std::string_view key);
Decoded<std::int64_t> read_i64_arg(const CallPayload& call, std::string_view key);
Decoded<std::optional<std::int64_t>> read_optional_i64_arg(const CallPayload& call,
                                                           std::string_view key);
Decoded<double> read_f64_arg(const CallPayload& call, std::string_view key);
Decoded<bool> read_bool_arg(const CallPayload& call, std::string_view key);
Decoded<std::vector<std::string>> read_text_list_arg(const CallPayload& call, std::string_view key);
// A channel the page made for this call ({"__channel__": id}).
Decoded<Channel> read_channel_arg(const CallPayload& call, std::string_view key);

// The refusal for a state that is not registered.
std::string missing_state_text(std::string_view key, std::string_view command);

}  // namespace mx::shell
