#include "lib/commands.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/states.h"

#ifdef MURMELIX_HAVE_DB
#include "db/settings_store.h"
#endif

namespace mx {
namespace {

using shell::CommandCall;

// How a refused value is named: null, boolean `true`, integer `5`, string "x", ...
std::string value_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_string()) return "string " + dump_json(v);
    return v.is_array() ? "sequence" : "map";
}

// A required text argument, or the bridge's refusal (answered here) and none.
std::optional<std::string> text_arg(CommandCall& call, const char* key) {
    const json& a = call.args;
    auto it = a.is_object() ? a.find(key) : a.end();
    if (!a.is_object() || it == a.end()) {
        call.reply->reject(
            fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                        key, call.name, call.name, key));
        return std::nullopt;
    }
    if (!it->is_string()) {
        call.reply->reject(
            fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                        key, call.name, value_name(*it)));
        return std::nullopt;
    }
    return it->get<std::string>();
}

template <class T>
T* state_arg(CommandCall& call, const char* key) {
    T* s = shell::try_state<T>();
    if (!s)
        call.reply->reject(
            fmt::format("state not managed for field `{}` on command `{}`: no state of this type "
                        "is registered",
                        key, call.name));
    return s;
}

template <class T>
void answer(CommandCall& call, const Result<T>& r) {
    if (!r) return call.reply->reject(error_to_json(r.error()));
    if constexpr (std::is_void_v<T>)
        call.reply->resolve(nullptr);
    else
        call.reply->resolve(r.value());
}

struct Command {
    std::string_view name;
    std::function<void(CommandCall&)> arm;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> k = {
        {"get_platform_key", [](CommandCall& c) { c.reply->resolve("linux-x86_64"); }},
        {"check_accessibility_permission", [](CommandCall& c) { c.reply->resolve(true); }},
        {"check_microphone_permission", [](CommandCall& c) { c.reply->resolve("unknown"); }},
#ifdef MURMELIX_HAVE_DB
        {"get_settings",
         [](CommandCall& c) {
             if (auto* db = state_arg<Database>(c, "db")) answer(c, get_settings(*db));
         }},
        {"set_setting",
         [](CommandCall& c) {
             auto* db = state_arg<Database>(c, "db");
             if (!db) return;
             auto key = text_arg(c, "key");
             if (!key) return;
             auto value = text_arg(c, "value");
             if (!value) return;
             answer(c, set_setting(*db, *key, *value));
         }},
#endif
    };
    return k;
}

}  // namespace

ordered_json error_to_json(const std::string& message) {
    return ordered_json{{"message", message}};
}

bool command_dispatch(CommandCall& call) {
    for (const auto& c : commands())
        if (c.name == call.name) {
            c.arm(call);
            return true;
        }
    return false;
}

}  // namespace mx
