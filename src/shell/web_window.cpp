#include "shell/web_window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/gtk_windows.h"
#include "shell/test_switches.h"
#include "shell/windows.h"

namespace mx::shell {
namespace {

// Never destroyed: windows live until the process ends.
std::vector<std::unique_ptr<PageWindow>>& registry() {
    static auto* r = new std::vector<std::unique_ptr<PageWindow>>;
    return *r;
}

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

// The transport object every page of ours finds before its own scripts run. `post` numbers its
// message and gives a promise of the reply's text, which the program hands to `answer` by that
// number, as it hands channel messages to onMessage. The numbers of one document start at a
// random point, so that a reply on its way to the document before never settles a call of this
// one.
std::string transport_script(const PageWindow& w) {
    return fmt::format(R"JS((function () {{
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmelix;
  if (!h) return;
  var token = {};
  var next = 1 + Math.floor(Math.random() * 1099511627776);
  var waiting = new Map();
  var ipc = {{ onMessage: null }};
  Object.defineProperty(ipc, "label", {{ value: {}, enumerable: true }});
  Object.defineProperty(ipc, "post", {{ enumerable: true, value: function (m) {{
    var n = next++;
    var reply = new Promise(function (resolve) {{ waiting.set(n, resolve); }});
    try {{
      h.postMessage(token + "\n" + n + "\n" + String(m));
    }} catch (e) {{
      waiting.delete(n);
      throw e;
    }}
    return reply;
  }} }});
  Object.defineProperty(ipc, "answer", {{ value: function (n, text) {{
    var resolve = waiting.get(n);
    if (!resolve) return;
    waiting.delete(n);
    resolve(text);
  }} }});
  Object.defineProperty(window, "__MURMELIX_IPC__", {{ value: ipc }});
}})();)JS",
                       dump_json(json(w.token)), dump_json(json(w.config.label)));
}

std::string page_url(const std::string& url) {
    if (url.find("://") != std::string::npos) return url;
    return std::string(kPageOrigin) + "/" + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
}

// Calls a function of the page's transport, in order with every other call. Texts go in as JSON
// string literals, which no text can leave; the program makes no script value of its own.
void call_transport(PageWindow* w, std::string_view function, const std::string& args) {
    if (!w->view) return;
    const std::string js = fmt::format(
        "window.__MURMELIX_IPC__&&typeof window.__MURMELIX_IPC__.{0}==='function'&&"
        "window.__MURMELIX_IPC__.{0}({1});",
        function, args);
    webkit_web_view_evaluate_javascript(w->view, js.data(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void deliver_to_view(PageWindow* w, const std::string& text) {
    call_transport(w, "onMessage", dump_json(json(text)));
}

void answer_in_view(PageWindow* w, CallNumber call, const std::string& reply) {
    call_transport(
        w, "answer",
        (call ? std::to_string(*call) : std::string("null")) + "," + dump_json(json(reply)));
}

struct WindowSignals {
    PageWindow* window;
    Bridge* bridge;
};

// The handler keeps nothing of WebKit's for a call: a reply object lives in a script context that
// WebKit lets go of after ten quiet seconds, and a late reply through one crashed the program.
// Replies go back by number through answer_in_view.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* s = static_cast<WindowSignals*>(data);
    PageWindow* w = s->window;
    std::string text;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value && jsc_value_is_string(value)) {
        // As bytes: a NUL inside the message must reach the reader, not end the text there.
        if (GBytes* b = jsc_value_to_string_as_bytes(value)) {
            gsize n = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(b, &n));
            if (data) text.assign(data, n);
            g_bytes_unref(b);
        }
    }
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    s->bridge->receive(*w, text, uri ? uri : "");
}

// The work waiting for the pages to load; each runs once, by the loads or by its timer.
struct PagesLoadedWaiter {
    std::function<void()> fn;
    guint timer = 0;
};

std::vector<std::shared_ptr<PagesLoadedWaiter>>& pages_loaded_waiters() {
    static auto* w = new std::vector<std::shared_ptr<PagesLoadedWaiter>>;  // lives until the end
    return *w;
}

bool a_page_is_loading() {
    for (const PageWindow* w : all_windows())
        if (w->view && w->loading) return true;
    return false;
}

void run_waiter(const std::shared_ptr<PagesLoadedWaiter>& waiter) {
    std::erase(pages_loaded_waiters(), waiter);
    if (waiter->timer) g_source_remove(waiter->timer);
    waiter->timer = 0;
    if (auto fn = std::exchange(waiter->fn, nullptr)) fn();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* s = static_cast<WindowSignals*>(data);
    s->window->loading = ev != WEBKIT_LOAD_FINISHED;
    if (!s->window->loading && !a_page_is_loading())
        for (auto waiters = pages_loaded_waiters(); const auto& w : waiters) run_waiter(w);
    if (ev != WEBKIT_LOAD_COMMITTED) return;
    s->bridge->document_changed(*s->window);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    const unsigned mods = webkit_navigation_action_get_modifiers(action);
    const bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    switch (decide_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                              link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))) {
        case Navigation::show:
            return FALSE;
        case Navigation::open_outside:
            // A link nothing could open stays where it is, as a refused one does.
            if (links_go_to_system()) (void)open_with_system(uri);
            break;
        case Navigation::refuse:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

std::function<void(const std::string& label)>& page_process_handler() {
    static auto* h = new std::function<void(const std::string&)>;  // lives until the end
    return *h;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "the program ended it";
    }
    return "for an unknown reason";
}

// Loads at once within a minute before a page whose process keeps ending is left down for a
// while: a page that cannot live must not take the machine's time in a loop of loads. Each
// pause in a row is twice the one before, up to the longest; a page that has lived a minute
// since its last load starts afresh.
constexpr int kReloadsPerMinute = 5;
constexpr std::chrono::milliseconds kFirstPause{15'000};
constexpr std::chrono::milliseconds kLongestPause{300'000};

std::chrono::milliseconds pause_before_load(int pauses_before) {
    const auto first = std::min(testing::first_page_pause(kFirstPause), kLongestPause);
    auto pause = std::max(first, std::chrono::milliseconds(1));
    for (int i = 0; i < pauses_before && pause < kLongestPause; ++i) pause *= 2;
    return std::min(pause, kLongestPause);
}

// The document the page had when its process ended: WebKit forgets it later.
std::string document_of(PageWindow* w) {
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri && *uri ? std::string(uri) : page_url(w->config.url);
}

void load_again(PageWindow* w, const std::string& uri) {
    if (!w->view) return;
    w->reloads.push_back(std::chrono::steady_clock::now());
    webkit_web_view_load_uri(w->view, uri.c_str());
}

gboolean load_after_pause(gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    w->retry = 0;
    w->down_until.reset();
    logf("[shell] Loading the {} page again", w->label);
    load_again(w, std::exchange(w->down_document, {}));
    return G_SOURCE_REMOVE;
}

// A page without its process shows nothing and hears nothing (no shortcut, no result), so it is
// loaded again, and the program first puts right what it kept for that page.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* s = static_cast<WindowSignals*>(data);
    PageWindow* w = s->window;
    const auto now = std::chrono::steady_clock::now();
    auto& times = w->reloads;
    std::erase_if(times, [&](auto t) { return now - t > std::chrono::minutes(1); });
    if (times.empty()) w->pauses = 0;
    if (w->retry) g_source_remove(std::exchange(w->retry, 0));
    const bool at_once = w->pauses == 0 && times.size() < static_cast<size_t>(kReloadsPerMinute);
    std::string next = "loading the page again";
    if (!at_once) {
        const auto pause = pause_before_load(w->pauses++);
        w->down_until = now + pause;
        w->down_document = document_of(w);
        w->retry = g_timeout_add(static_cast<guint>(pause.count()), load_after_pause, w);
        next = fmt::format("it ended too often, loading the page again in {:g} s",
                           static_cast<double>(pause.count()) / 1000);
    }
    logf("[shell] The {} page's web process ended ({}); {}", w->label, termination_text(reason),
         next);
    s->bridge->document_changed(*w);
    if (page_process_handler()) page_process_handler()(w->label);
    if (at_once) load_again(w, document_of(w));
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* s = static_cast<WindowSignals*>(data);
    s->window->window = nullptr;
    s->window->view = nullptr;
    s->bridge->document_changed(*s->window);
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

// The configured sizes are the page's own pixels: the window holds them as WebKit draws them.
void size_window(GtkWindow* win, const WindowConfig& cfg, bool at_start) {
    const double zoom = page_zoom();
    auto px = [zoom](double v) { return static_cast<int>(std::lround(v * zoom)); };
    if (at_start) gtk_window_set_default_size(win, px(cfg.width), px(cfg.height));
    if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
        GdkGeometry g{};
        int mask = 0;
        if (cfg.min_width || cfg.min_height) {
            g.min_width = px(cfg.min_width.value_or(0));
            g.min_height = px(cfg.min_height.value_or(0));
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (cfg.max_width || cfg.max_height) {
            g.max_width = cfg.max_width ? px(*cfg.max_width) : G_MAXSHORT;
            g.max_height = cfg.max_height ? px(*cfg.max_height) : G_MAXSHORT;
            mask |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
    }
    if (cfg.resizable) {
        gtk_window_set_resizable(win, TRUE);
        if (!at_start) gtk_window_resize(win, px(cfg.width), px(cfg.height));
    } else {
        fix_window_size(win, px(cfg.width), px(cfg.height));
    }
}

// The font resolution changed (the desktop's settings): each window to its page's new size.
void on_font_dpi_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<PageWindow*>(data);
    if (w->window) size_window(w->window, w->config, false);
}

GtkWindow* make_gtk_window(const WindowConfig& cfg, const Icon& icon) {
    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(win, cfg.title.c_str());
    gtk_window_set_role(win, cfg.label.c_str());
    size_window(win, cfg, true);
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
    if (GdkPixbuf* pb = icon_pixbuf(icon)) {
        gtk_window_set_icon(win, pb);
        g_object_unref(pb);
    }
    return win;
}

// One of the engine's switchable features, by its identifier; an engine without it is left as
// it is.
void set_engine_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(all);
}

}  // namespace

Navigation decide_navigation(std::string_view uri, bool new_window, bool with_modifier) {
    auto has_scheme = [&](std::string_view scheme) {
        return uri.size() >= scheme.size() &&
               g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
    };
    const bool external =
        has_scheme("http:") || has_scheme("https:") || has_scheme("mailto:") || has_scheme("tel:");
    if ((new_window || with_modifier) && external) return Navigation::open_outside;
    if (!new_window &&
        (is_own_page(uri) || uri == "about:blank" || testing::navigation_allowed(uri)))
        return Navigation::show;
    return Navigation::refuse;
}

PageWindow& create_page_window(const WindowConfig& cfg, WebKitWebContext* web_context,
                               const Icon& icon, Bridge& bridge) {
    auto owned = std::make_unique<PageWindow>();
    PageWindow* pw = owned.get();
    pw->config = cfg;
    pw->label = cfg.label;
    pw->token = random_token();
    pw->deliver = [pw](const std::string& text) { deliver_to_view(pw, text); };
    pw->answer = [pw](CallNumber call, const std::string& reply) {
        answer_in_view(pw, call, reply);
    };
    auto* signals = new WindowSignals{pw, &bridge};  // lives as long as the window

    GtkWindow* win = make_gtk_window(cfg, icon);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const gchar* allow[] = {"murmelix-app://*/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(transport_script(*pw).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-received::murmelix", G_CALLBACK(on_script_message),
                     signals);
    webkit_user_content_manager_register_script_message_handler(ucm, "murmelix");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !cfg.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, cfg.devtools.value_or(false));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (cfg.user_agent) webkit_settings_set_user_agent(settings, cfg.user_agent->c_str());
    if (!cfg.async_overflow_scrolling)
        set_engine_feature(settings, "AsyncOverflowScrolling", false);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    pw->window = win;
    pw->view = view;
    pw->ucm = ucm;
    if (cfg.transparent) make_transparent(win, view, cfg.opaque_background);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), signals);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), signals);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     signals);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), signals);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                     G_CALLBACK(on_font_dpi_changed), pw);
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
    registry().push_back(std::move(owned));
    bridge.add_page(*pw);
    return *pw;
}

void on_page_process_ended(std::function<void(const std::string& label)> handler) {
    page_process_handler() = std::move(handler);
}

void when_pages_loaded(std::function<void()> fn, std::chrono::milliseconds latest) {
    if (!a_page_is_loading()) {
        fn();
        return;
    }
    auto waiter = std::make_shared<PagesLoadedWaiter>();
    waiter->fn = std::move(fn);
    // The timer holds its own reference, released when the source goes.
    waiter->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(latest.count()),
        [](gpointer p) -> gboolean {
            auto waiter = *static_cast<std::shared_ptr<PagesLoadedWaiter>*>(p);
            waiter->timer = 0;  // ends with this call
            run_waiter(waiter);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PagesLoadedWaiter>(waiter),
        [](gpointer p) { delete static_cast<std::shared_ptr<PagesLoadedWaiter>*>(p); });
    pages_loaded_waiters().push_back(std::move(waiter));
}

std::optional<std::chrono::steady_clock::time_point> page_down_until(std::string_view label) {
    const PageWindow* w = find_window(label);
    return w ? w->down_until : std::nullopt;
}

bool page_listens(std::string_view label, std::string_view event) {
    const PageWindow* w = find_window(label);
    if (!w || !w->view) return false;
    for (const auto& l : w->listeners)
        if (l.event == event) return true;
    return false;
}

PageWindow* find_window(std::string_view label) {
    for (auto& w : registry())
        if (w->config.label == label) return w.get();
    return nullptr;
}

std::vector<PageWindow*> all_windows() {
    std::vector<PageWindow*> out;
    for (auto& w : registry()) out.push_back(w.get());
    return out;
}

GtkWindow* gtk_window_for(std::string_view label) {
    auto* w = find_window(label);
    return w ? w->window : nullptr;
}

WebKitWebView* web_view_for(std::string_view label) {
    auto* w = find_window(label);
    return w ? w->view : nullptr;
}

}  // namespace mx::shell
