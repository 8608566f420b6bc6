// The shell's own parts that pages reach as "plugin:<part>|<command>".
#include <string>

#include "shell/command_args.h"
#include "shell/events.h"
#include "shell/page_window.h"
#include "shell/windows.h"

namespace mx::shell {
namespace {

// The window a window command acts on: its `label` argument, else the caller's.
std::string target_window(const PluginCall& call) {
    if (call.args.is_object() && call.args.contains("label") && call.args["label"].is_string())
        return call.args["label"].get<std::string>();
    return call.window_label;
}

void handle_window(PluginCall& call) {
    const std::string label = target_window(call);
    if (!window_exists(label)) return call.reply->reject("window not found");
    using Op = void (*)(std::string_view);
    struct Action {
        const char* name;
        Op op;
    };
    static constexpr Action kActions[] = {
        {"show", window_show},
        {"hide", window_hide},
        {"center", window_center},
        {"set_focus", window_set_focus},
        {"minimize", window_minimize},
        {"maximize", window_maximize},
        {"unmaximize", window_unmaximize},
        {"close", window_close},
        {"start_dragging", window_start_dragging},
    };
    for (const auto& a : kActions)
        if (call.command == a.name) {
            a.op(label);
            return call.reply->resolve(nullptr);
        }
    if (call.command == "set_focusable") {
        auto value = read_bool_arg(call, "value");
        if (!value) return call.reply->reject(value.refusal);
        window_set_focusable(label, *value.value);
        return call.reply->resolve(nullptr);
    }
    if (call.command == "is_visible") return call.reply->resolve(window_is_visible(label));
    if (call.command == "is_maximized") return call.reply->resolve(window_is_maximized(label));
    answer_unavailable(call);
}

void handle_app(PluginCall& call) {
    const AppContext& c = app_context();
    if (call.command == "version") return call.reply->resolve(c.identity.version);
    if (call.command == "name") return call.reply->resolve(c.package.name);
    if (call.command == "identifier") return call.reply->resolve(c.identity.identifier);
    answer_unavailable(call);
}

Plugin unavailable(const char* name) { return Plugin{name, nullptr, answer_unavailable}; }

}  // namespace

std::vector<Plugin> core_plugins() {
    return {Plugin{"app", nullptr, handle_app},
            event_plugin(),
            unavailable("image"),
            unavailable("menu"),
            unavailable("path"),
            unavailable("resources"),
            unavailable("tray"),
            unavailable("webview"),
            Plugin{"window", nullptr, handle_window}};
}

}  // namespace mx::shell
