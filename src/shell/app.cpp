#include "shell/app.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/events.h"
#include "common/log.h"
#include "shell/acl.h"
#include "shell/command_thread.h"
#include "shell/gtk_windows.h"
#include "shell/main_thread.h"
#include "shell/page_window.h"
#include "shell/scheme.h"
#include "shell/testing.h"

namespace mx::shell {
namespace {

struct Shell {
    AppContext context;
    std::vector<Plugin> plugins;
    CommandDispatcher dispatcher;
    SetupHook setup;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<PageWindow>> windows;
    std::atomic<bool> setup_done{false};
};

Shell* g_shell = nullptr;

std::string random_token() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string hex;
    for (unsigned char c : b) hex += fmt::format("{:02x}", c);
    return hex;
}

// The transport object every page of ours finds before its own scripts run. The token
// marks messages from our top frame: other frames and other origins never see it.
std::string transport_script(const PageWindow& w) {
    return fmt::format(R"JS((function () {{
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmelix;
  if (!h) return;
  var token = {};
  var ipc = {{ onMessage: null }};
  Object.defineProperty(ipc, "label", {{ value: {}, enumerable: true }});
  Object.defineProperty(ipc, "post", {{ enumerable: true, value: function (m) {{
    h.postMessage(token + "\n" + String(m)).then(function (r) {{
      if (typeof ipc.onMessage === "function") ipc.onMessage(r);
    }});
  }} }});
  Object.defineProperty(window, "__MURMELIX_IPC__", {{ value: ipc }});
}})();)JS",
                       dump_json(json(w.token)), dump_json(json(w.config.label)));
}

bool is_own_page(const char* uri) {
    return uri && std::strncmp(uri, kPageOrigin, std::strlen(kPageOrigin)) == 0 &&
           uri[std::strlen(kPageOrigin)] == '/';
}

std::string page_url(const std::string& url) {
    if (url.find("://") != std::string::npos) return url;
    return std::string(kPageOrigin) + "/" + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
}

void post_to_page(PageWindow* w, const ordered_json& message) {
    if (!w->view) return;
    std::string js =
        "window.__MURMELIX_IPC__&&typeof window.__MURMELIX_IPC__.onMessage==='function'&&"
        "window.__MURMELIX_IPC__.onMessage(" +
        dump_json(json(dump_json(message))) + ")";
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

Channel make_channel(PageWindow* w, std::uint64_t id) {
    const std::uint64_t gen = w->generation.load();
    return Channel(id, [w, gen, id](const ordered_json& msg) {
        if (w->generation.load() != gen) return false;
        post_to_main([w, gen, id, msg] {
            if (w->generation.load() != gen) return;
            post_to_page(w, ordered_json{{"kind", "channel"}, {"id", id}, {"message", msg}});
        });
        return true;
    });
}

std::function<std::optional<Channel>(const json&)> channel_opener(PageWindow* w) {
    return [w](const json& value) -> std::optional<Channel> {
        auto id = channel_id(value);
        if (!id) return std::nullopt;
        return make_channel(w, *id);
    };
}

// The script-message reply, answered on the main thread.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};

std::shared_ptr<Reply> make_reply(json id, JSCValue* message, WebKitScriptMessageReply* r) {
    auto pending = std::make_shared<PendingReply>(r, jsc_value_get_context(message));
    return std::make_shared<Reply>([pending, id](bool ok, const ordered_json& value) {
        std::string text =
            dump_json(ordered_json{{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}});
        post_to_main([pending, text] {
            JSCValue* v = jsc_value_new_string(pending->js, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, v);
            g_object_unref(v);
        });
    });
}

void route_call(PageWindow* w, const Origin& origin, std::string cmd, json args,
                std::shared_ptr<Reply> reply) {
    Shell& s = *g_shell;
    if (cmd.rfind("plugin:", 0) == 0) {
        auto grants =
            resolve_access(s.context.access, cmd, w->config.label, w->config.label, origin);
        auto bar = cmd.find('|');
        if (!grants || bar == std::string::npos) return reply->reject(not_allowed_text(cmd));
        PluginCall call;
        call.plugin = cmd.substr(7, bar - 7);
        call.command = cmd.substr(bar + 1);
        call.args = std::move(args);
        call.window_label = w->config.label;
        call.reply = reply;
        call.grants = std::move(*grants);
        call.open_channel = channel_opener(w);
        for (auto& p : s.plugins)
            if (p.name == call.plugin && p.handle) return p.handle(call);
        return reply->reject(not_allowed_text(cmd));
    }
    // Our own commands answer only our own pages: a page from elsewhere could otherwise
    // read the settings, sign-in token included.
    if (!origin.local) return reply->reject(not_allowed_text(cmd));
    auto call = std::make_shared<CommandCall>();
    call->name = std::move(cmd);
    call->args = std::move(args);
    call->window_label = w->config.label;
    call->reply = std::move(reply);
    call->open_channel = channel_opener(w);
    post_command([call, dispatcher = s.dispatcher] {
        bool handled = dispatcher && dispatcher(*call);
        if (!handled) call->reply->reject(not_found_text(call->name));
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r,
                           gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s;
        g_free(s);
    }
    Origin origin;
    origin.url =
        w->view && webkit_web_view_get_uri(w->view) ? webkit_web_view_get_uri(w->view) : "";
    auto nl = text.find('\n');
    std::string body = text;
    if (nl != std::string::npos && text.compare(0, nl, w->token) == 0) {
        body = text.substr(nl + 1);
        origin.local = is_own_page(origin.url.c_str());
    }
    json m = json::parse(body, nullptr, false);
    const auto is_string = [&](const char* key) { return m.contains(key) && m[key].is_string(); };
    if (m.is_discarded() || !m.is_object() || !is_string("kind") || m["kind"] != "invoke" ||
        !is_string("cmd")) {
        json id = m.is_object() && m.contains("id") ? m["id"] : json();
        make_reply(id, value, r)->reject("malformed message");
        return TRUE;
    }
    json args = m.contains("args") ? m["args"] : json::object();
    auto reply = make_reply(m.value("id", json()), value, r);
    // Nothing thrown may cross back into WebKit; the call still gets its answer.
    try {
        route_call(w, origin, m["cmd"].get<std::string>(), std::move(args), reply);
    } catch (const std::exception& e) {
        reply->reject(std::string("internal error: ") + e.what());
    } catch (...) {
        reply->reject("internal error");
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    if (ev != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<PageWindow*>(data);
    // A new document: its predecessor's listeners and channels are gone.
    w->generation.fetch_add(1);
    w->listeners.clear();
}

bool is_external_scheme(const char* uri) {
    for (const char* s : {"http:", "https:", "mailto:", "tel:"})
        if (g_ascii_strncasecmp(uri, s, std::strlen(s)) == 0) return true;
    return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const unsigned mods = webkit_navigation_action_get_modifiers(action);
    const bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool with_modifier = link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    if ((new_window || with_modifier) && is_external_scheme(uri)) {
        if (links_go_to_system()) open_with_system(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!new_window && (is_own_page(uri) || std::strcmp(uri, "about:blank") == 0 ||
                        testing::navigation_allowed(uri)))
        return FALSE;
    // Nothing but our own pages is shown in our windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    w->window = nullptr;
    w->view = nullptr;
    w->listeners.clear();
    w->generation.fetch_add(1);
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
    if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4 || icon.width == 0)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

void create_window(Shell& s, const WindowConfig& cfg) {
    auto w = std::make_unique<PageWindow>();
    w->config = cfg;
    w->token = random_token();
    PageWindow* pw = w.get();

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(win, cfg.title.c_str());
    gtk_window_set_role(win, cfg.label.c_str());
    gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
        GdkGeometry g{};
        int mask = 0;
        if (cfg.min_width || cfg.min_height) {
            g.min_width = static_cast<int>(cfg.min_width.value_or(0));
            g.min_height = static_cast<int>(cfg.min_height.value_or(0));
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (cfg.max_width || cfg.max_height) {
            g.max_width = static_cast<int>(cfg.max_width.value_or(G_MAXSHORT));
            g.max_height = static_cast<int>(cfg.max_height.value_or(G_MAXSHORT));
            mask |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
    }
    gtk_window_set_resizable(win, cfg.resizable);
    gtk_window_set_decorated(win, cfg.decorations);
    gtk_window_set_deletable(win, cfg.closable);
    gtk_window_set_keep_above(win, cfg.always_on_top);
    gtk_window_set_keep_below(win, cfg.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
    gtk_window_set_focus_on_map(win, cfg.focus);
    gtk_window_set_accept_focus(win, cfg.focusable);
    if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (cfg.x && cfg.y) gtk_window_move(win, static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));
    if (cfg.visible_on_all_workspaces) gtk_window_stick(win);
    if (cfg.maximized) gtk_window_maximize(win);
    if (cfg.fullscreen) gtk_window_fullscreen(win);
    if (GdkPixbuf* icon = icon_pixbuf(s.context.default_window_icon)) {
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }
    if (cfg.transparent) {
        // A transparent window needs an RGBA visual (there is none without a compositor).
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(win)))
            gtk_widget_set_visual(GTK_WIDGET(win), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const gchar* allow[] = {"murmelix-app://*/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(transport_script(*pw).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-with-reply-received::murmelix",
                     G_CALLBACK(on_script_message), pw);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "murmelix",
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !cfg.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings,
                                                cfg.devtools.value_or(testing::devtools_default()));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (cfg.user_agent) webkit_settings_set_user_agent(settings, cfg.user_agent->c_str());

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    pw->window = win;
    pw->view = view;
    pw->ucm = ucm;
    if (cfg.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), pw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), pw);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), pw);
    // The page sets no minimum: the window keeps the configured size even when it
    // cannot be resized.
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(GTK_WIDGET(win));
    if (!cfg.maximizable || !cfg.minimizable) {
        // Window-manager functions: what the frame may offer.
        int functions = GDK_FUNC_ALL;
        if (!cfg.maximizable) functions |= GDK_FUNC_MAXIMIZE;
        if (!cfg.minimizable) functions |= GDK_FUNC_MINIMIZE;
        gdk_window_set_functions(gtk_widget_get_window(GTK_WIDGET(win)),
                                 static_cast<GdkWMFunction>(functions));
    }
    webkit_web_view_load_uri(view, page_url(cfg.url).c_str());
    if (cfg.visible) gtk_widget_show(GTK_WIDGET(win));
    s.windows.push_back(std::move(w));
}

void start_windows_and_setup() {
    Shell& s = *g_shell;
    for (const auto& cfg : s.context.windows)
        if (cfg.create) create_window(s, cfg);
    if (s.setup) {
        Status st = s.setup();
        if (!st) fatal_exit("error while setting up the application: " + st.error());
    }
    s.setup_done.store(true);
}

}  // namespace

PageWindow* find_window(std::string_view label) {
    if (!g_shell) return nullptr;
    for (auto& w : g_shell->windows)
        if (w->config.label == label) return w.get();
    return nullptr;
}

std::vector<PageWindow*> all_windows() {
    std::vector<PageWindow*> out;
    if (g_shell)
        for (auto& w : g_shell->windows) out.push_back(w.get());
    return out;
}

const AppContext& app_context() { return g_shell->context; }

std::function<std::optional<Channel>(const json&)> channel_opener_for(PageWindow* w) {
    return channel_opener(w);
}

void send_to_page(PageWindow* w, const ordered_json& message) { post_to_page(w, message); }

GtkWindow* gtk_window_for(std::string_view label) {
    auto* w = find_window(label);
    return w ? w->window : nullptr;
}

WebKitWebView* web_view_for(std::string_view label) {
    auto* w = find_window(label);
    return w ? w->view : nullptr;
}

std::string unavailable_text(const PluginCall& call) {
    return fmt::format("plugin:{}|{} is not available", call.plugin, call.command);
}

void answer_unavailable(PluginCall& call) { call.reply->reject(unavailable_text(call)); }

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

AppBuilder& AppBuilder::invoke_handler(CommandDispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Status AppBuilder::start(AppContext context) {
    if (g_shell) return err("the application is already running");
    auto* s = new Shell;  // lives until the process ends
    s->context = std::move(context);
    // The shell's own parts come first, then the plugins in the order they were added.
    s->plugins = core_plugins();
    for (auto& p : plugins_) s->plugins.push_back(std::move(p));
    s->dispatcher = std::move(dispatcher_);
    s->setup = std::move(setup_);
    for (auto& p : s->plugins)
        if (p.setup) {
            auto it = s->context.plugins.find(p.name);
            p.setup(it == s->context.plugins.end() ? ordered_json(nullptr) : *it);
        }
    s->web_context = webkit_web_context_new();
    register_page_scheme(s->web_context, &s->context.assets);
    g_shell = s;
    install_event_sink();
    post_to_main(start_windows_and_setup);
    return {};
}

Status AppBuilder::run(AppContext context) {
    MX_TRY(start(std::move(context)));
    gtk_main();
    return {};
}

}  // namespace mx::shell
