/*
 * Keeps one notice window with a wrapping label, built on first show and never destroyed. A single
 * pending hide timer decides when the window disappears, and each show, close or new hide cancels
 * it. Closing only hides the window, so later calls reuse it.
 */
#include "shell/notice_window.h"

#include <gtk/gtk.h>

#include <utility>

namespace mx::shell {
namespace {

struct Notice {
    GtkWindow* window = nullptr;
    GtkLabel* label = nullptr;
    // Id of the pending g_timeout_add source, or 0; it is zeroed whenever the source is removed or
    // fires, so cancel_hide never removes a stale id.
    guint hide_timer = 0;
};

Notice& notice() {
    static auto* n = new Notice;  // the window lives until the process ends
    return *n;
}

void cancel_hide() {
    if (notice().hide_timer) g_source_remove(std::exchange(notice().hide_timer, 0));
}

// Closing it only hides it: it is shown again when there is news.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    cancel_hide();
    gtk_widget_hide(widget);
    // TRUE stops the default handling, so the window is not destroyed and the stored pointer stays
    // valid.
    return TRUE;
}

Notice& made() {
    Notice& n = notice();
    if (n.window) return n;
    n.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(n.window, "Murmelix");
    gtk_window_set_role(n.window, "notice");
    gtk_window_set_resizable(n.window, FALSE);
    gtk_window_set_keep_above(n.window, TRUE);
    gtk_window_set_skip_taskbar_hint(n.window, FALSE);
    // The user may be typing elsewhere: the notice is seen, not given the keys.
    gtk_window_set_accept_focus(n.window, FALSE);
    gtk_window_set_focus_on_map(n.window, FALSE);
    gtk_window_set_position(n.window, GTK_WIN_POS_CENTER);
    n.label = GTK_LABEL(gtk_label_new(""));
    gtk_label_set_line_wrap(n.label, TRUE);
    gtk_label_set_max_width_chars(n.label, 48);
    gtk_widget_set_margin_start(GTK_WIDGET(n.label), 24);
    gtk_widget_set_margin_end(GTK_WIDGET(n.label), 24);
    gtk_widget_set_margin_top(GTK_WIDGET(n.label), 18);
    gtk_widget_set_margin_bottom(GTK_WIDGET(n.label), 18);
    gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(n.label));
    gtk_widget_show(GTK_WIDGET(n.label));
    g_signal_connect(n.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    return n;
}

}  // namespace

void show_notice(const std::string& text) {
    Notice& n = made();
    cancel_hide();
    if (notice_text() != text) gtk_label_set_text(n.label, text.c_str());
    if (!gtk_widget_get_visible(GTK_WIDGET(n.window))) gtk_widget_show(GTK_WIDGET(n.window));
}

void hide_notice(std::chrono::milliseconds after) {
    Notice& n = notice();
    // Before the first show there is nothing to hide; made() is not called, so hiding never builds
    // the window.
    if (!n.window) return;
    cancel_hide();
    // Zero or negative hides at once; 1500 ms arms a timer that hides it 1.5 s later unless a show
    // cancels it first.
    if (after.count() <= 0) {
        gtk_widget_hide(GTK_WIDGET(n.window));
        return;
    }
    n.hide_timer = g_timeout_add(
        static_cast<guint>(after.count()),
        [](gpointer) -> gboolean {
            // Zeroed before returning G_SOURCE_REMOVE, so a later cancel_hide does not remove a
            // finished source.
            notice().hide_timer = 0;
            gtk_widget_hide(GTK_WIDGET(notice().window));
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

bool notice_is_visible() {
    return notice().window && gtk_widget_get_visible(GTK_WIDGET(notice().window));
}

std::string notice_text() {
    const char* t = notice().label ? gtk_label_get_text(notice().label) : nullptr;
    return t ? t : "";
}

}  // namespace mx::shell
