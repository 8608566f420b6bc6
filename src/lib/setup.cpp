#include "lib/setup.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fmt/format.h>

#include <memory>

#include "common/events.h"
#include "common/log.h"
#include "shell/app_context.h"
#include "lib/app_error.h"
#include "lib/hotkeys.h"
#include "lib/run.h"
#include "shell/gtk_windows.h"
#include "shell/states.h"
#include "shell/windows.h"

#ifdef MURMELIX_HAVE_DB
#include "db/database.h"
#include "db/history_store.h"
#endif
#if defined(MURMELIX_HAVE_POLISH) && __has_include("polish/prompts.h")
#include "polish/prompts.h"
#define MURMELIX_SETUP_PROMPTS 1
#endif
#ifdef MURMELIX_HAVE_TRAY
#include "tray/tray.h"
#endif

namespace mx {
namespace {

#ifdef MURMELIX_HAVE_DB
// A setting of the shared connection, or `fallback` for no row or a database error. A failed
// holder of the lock ends the process: nothing else can use the database from here on.
std::string shared_setting(Database* db, const char* key, const char* fallback) {
    if (!db) return fallback;
    auto v = query_setting(*db, key);
    if (v) return *v;
    if (v.error() == kPoisonedLock) fatal_exit(v.error());
    return fallback;
}
#endif

void make_transparent(const char* label) {
    GtkWindow* win = shell::gtk_window_for(label);
    if (!win) return;
    GdkScreen* screen = gtk_window_get_screen(win);
    GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (!rgba) return;  // no compositor: the window cannot be transparent, nor its view
    if (!gtk_widget_get_realized(GTK_WIDGET(win))) gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
    if (WebKitWebView* view = shell::web_view_for(label)) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
}

gboolean on_settings_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;  // the close is prevented
}

}  // namespace

void on_tray_menu_event(const std::string& id) {
    if (id == "quit") quit_process(0);
    const bool check = id == "check_updates";
    if (!check && id != "settings" && id != "history" && id != "account" && id != "about") return;
    if (!shell::window_exists("settings")) return;
    shell::window_show("settings");
    shell::window_set_focus("settings");
    emit_event_to("settings", "navigate:tab", check ? "about" : id);
    if (check) emit_event_to("settings", "updater:check");
}

void hide_settings_on_close() {
    if (GtkWindow* win = shell::gtk_window_for("settings"))
        g_signal_connect(win, "delete-event", G_CALLBACK(on_settings_delete), nullptr);
}

Status setup() {
#ifdef MURMELIX_SETUP_PROMPTS
    ensure_default_prompts();
#endif
#ifdef MURMELIX_HAVE_DB
    Database* db = shell::try_state<Database>();
    if (db) prune_history(*db);
    const std::string dictate = shared_setting(db, "hotkey", kDefaultDictateHotkey);
#else
    const std::string dictate = kDefaultDictateHotkey;
#endif
    shell::manage(std::make_shared<HotkeyState>());
#ifdef MURMELIX_HAVE_DB
    const std::string paste = shared_setting(db, "paste_hotkey", kDefaultPasteHotkey);
#else
    const std::string paste = kDefaultPasteHotkey;
#endif
    logf("[setup] Dictate hotkey: {} / Paste hotkey: {}", dictate, paste);
    if (auto st = register_hotkeys(dictate, paste); !st)
        logf("[setup] Failed to register hotkeys: {}", app_error_debug(AppError{st.error()}));

    make_transparent("recorder");
    make_transparent("settings");

#ifdef MURMELIX_HAVE_TRAY
    const auto& icon = shell::app_context().default_window_icon;
    MX_TRY(create_tray({.fallback_rgba = icon.rgba,
                        .fallback_width = icon.width,
                        .fallback_height = icon.height,
                        .on_event = on_tray_menu_event}));
#endif
    hide_settings_on_close();

    const bool at_login = started_at_login();
    std::optional<std::string> onboarded;
#ifdef MURMELIX_HAVE_DB
    onboarded = read_setting("onboarding_complete");
#endif
    if (!at_login && onboarded != "true" && shell::window_exists("settings")) {
        shell::window_show("settings");
        shell::window_center("settings");
    }
    return {};
}

}  // namespace mx
