/*
 * Keeps the running shell in one Shell object that start() builds and g_shell points to;
 * app_context and setup_done read it. The constructor selects the X11 backend, opens the display
 * and marks the main thread, so it has to run before start(). start() calls each plugin's setup
 * with its settings, or null when it has none, hands the plugins to the Bridge, and posts
 * start_windows_and_setup to the main loop.
 */
#include "shell/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <utility>

#include "common/log.h"
#include "shell/events.h"
#include "shell/main_thread.h"
#include "shell/page_window.h"
#include "shell/scheme.h"
#include "shell/web_window.h"

namespace mx::shell {
namespace {

struct Shell {
    AppContext context;
    std::unique_ptr<Bridge> bridge;
    SetupHook setup;
    WebKitWebContext* web_context = nullptr;
    std::atomic<bool> setup_done{false};
};

Shell* g_shell = nullptr;

void start_windows_and_setup() {
    Shell& s = *g_shell;
    for (const auto& cfg : s.context.windows)
        if (cfg.create)
            create_page_window(cfg, s.web_context, s.context.default_window_icon, *s.bridge);
    if (s.setup) {
        Status st = s.setup();
        // A failing setup hook ends the process, so setup_done never turns true.
        if (!st) fatal_exit("error while setting up the application: " + st.error());
    }
    s.setup_done.store(true);
}

}  // namespace

// Dereferences g_shell unchecked: callable only after start() has succeeded.
const AppContext& app_context() { return g_shell->context; }

bool setup_done() { return g_shell && g_shell->setup_done.load(); }

AppBuilder::AppBuilder() {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
        fatal_exit("cannot open the X11 display: is DISPLAY set?");
    mark_main_thread();
}

AppBuilder& AppBuilder::plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandDispatcher dispatcher, CommandLane lane) {
    dispatcher_ = std::move(dispatcher);
    lane_ = std::move(lane);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Status AppBuilder::start(AppContext context) {
    // A second start is refused; the Shell is never deleted.
    if (g_shell) return err("the application is already running");
    auto* s = new Shell;  // lives until the process ends
    s->context = std::move(context);
    // The shell's own parts come first, then the plugins in the order they were added.
    std::vector<Plugin> plugins = core_plugins();
    for (auto& p : plugins_) plugins.push_back(std::move(p));
    for (auto& p : plugins)
        if (p.setup) {
            auto it = s->context.plugins.find(p.name);
            p.setup(it == s->context.plugins.end() ? ordered_json(nullptr) : *it);
        }
    s->bridge = std::make_unique<Bridge>(s->context.access, std::move(plugins),
                                         std::move(dispatcher_), std::move(lane_));
    s->setup = std::move(setup_);
    s->web_context = webkit_web_context_new();
    register_page_scheme(s->web_context, &s->context.assets);
    // Set only once the bridge and web context exist, so the posted task finds them.
    g_shell = s;
    install_event_sink(*s->bridge);
    // Runs on the loop's first turn: start() returns before any window exists.
    post_to_main(start_windows_and_setup);
    return {};
}

Status AppBuilder::run(AppContext context) {
    MX_TRY(start(std::move(context)));
    gtk_main();
    return {};
}

}  // namespace mx::shell
