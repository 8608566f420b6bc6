// Our web-view shell: plugins, the command handler and the setup hook are put together on
// a builder; run() creates the windows of the application context (hidden, in order), calls
// the setup hook and runs the GTK event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/app_context.h"
#include "shell/command.h"

namespace mx::shell {

// The custom scheme our pages are served from (the deep-link scheme is "murmelix").
inline constexpr const char* kPageScheme = "murmelix-app";
inline constexpr const char* kPageOrigin = "murmelix-app://localhost";

// One call of a shell command ("plugin:<plugin>|<command>") that the access table allowed.
struct PluginCall {
    std::string plugin;   // "window"
    std::string command;  // "hide"
    json args = json::object();
    std::string window_label;
    std::shared_ptr<Reply> reply;
    std::vector<const CommandGrant*> grants;
    std::function<std::optional<Channel>(const json& value)> open_channel;
};

struct Plugin {
    std::string name;
    // Reads the plugin's entry of the configuration's plugin map (null when it has none).
    std::function<void(const ordered_json& settings)> setup;
    // Runs on the main thread and answers call.reply (now or later).
    std::function<void(PluginCall& call)> handle;
};

// "plugin:dialog|save is not available": an allowed command whose service is not built yet.
std::string unavailable_text(const PluginCall& call);
void answer_unavailable(PluginCall& call);

// Runs on the main thread once both windows exist; an error ends the process.
using SetupHook = std::function<Status()>;

class AppBuilder {
  public:
    AppBuilder();
    AppBuilder& plugin(Plugin p);
    AppBuilder& invoke_handler(CommandDispatcher dispatcher);
    AppBuilder& setup(SetupHook hook);

    // Takes the context and schedules the windows and the setup hook for the loop's first
    // turn; does not run the loop. Main thread only.
    Status start(AppContext context);
    // start(), then the event loop until the process ends.
    Status run(AppContext context);

  private:
    std::vector<Plugin> plugins_;
    CommandDispatcher dispatcher_;
    SetupHook setup_;
};

// True once the windows exist and the setup hook has returned.
bool setup_done();

// Sends an event to the pages' listeners (main thread). `target` empty: every window.
void deliver_event(const std::string& target, const std::string& event,
                   const ordered_json& payload);

// Installs the event sink of common/events.h: events are posted to the main thread in the
// order emitted and delivered to the listeners registered through plugin:event|listen.
void install_event_sink();

}  // namespace mx::shell
