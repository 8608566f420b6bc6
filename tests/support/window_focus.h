// Giving a window of the test's own process the keyboard, on a desktop with or without a window
// manager. Needs GTK started on the test's display.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <utility>

#include "desktop_session.h"
#include "main_loop.h"

namespace mx::test {

// Asks for the toplevel `window` to get the keyboard until `has` holds (by default: the window
// has the toplevel focus), for up to kWindowWaitLimit; false when it did not get it by then. Each
// ask is followed by what answers it, not by a pause: a window manager (which may pass over an
// ask that came before it managed the window) catches up with it, GTK hears of the focus it gave,
// or, with none, of the next event before it is asked again.
inline bool give_keyboard(GtkWidget* window, const std::function<bool()>& has = {}) {
    const auto focused = [&] {
        return has ? has() : static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(window)));
    };
    const auto end = std::chrono::steady_clock::now() + kWindowWaitLimit;
    GdkDisplay* display = gtk_widget_get_display(window);
    const bool managed = gdk_x11_screen_supports_net_wm_hint(
        gtk_widget_get_screen(window), gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
    while (!focused()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
        if (managed) window_manager_caught_up(left);
        gdk_display_sync(display);
        while (gdk_display_has_pending(display)) g_main_context_iteration(nullptr, FALSE);
        if (!managed && !focused()) {
            // Not shown yet, say: asked again once something has happened.
            bool woke = false;
            wait_on_loop([&] { return std::exchange(woke, true); }, left);
        }
    }
    return true;
}

}  // namespace mx::test
