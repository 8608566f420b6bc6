#include "shell/windows.h"

#include <map>
#include <string>

#include "shell/foreground_window.h"
#include "shell/page_window.h"

// Last: Xlib's macros (Status, None) clash with the headers above.
#include <gdk/gdkx.h>
#undef Status

namespace mx::shell {
namespace {
GtkWindow* win(std::string_view label) {
    auto* w = find_window(label);
    return w ? w->window : nullptr;
}

unsigned long xid(GtkWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    return gw ? gdk_x11_window_get_xid(gw) : 0;
}

bool is_ours(unsigned long id) {
    for (auto* w : all_windows())
        if (w->window && window_within(id, xid(w->window))) return true;
    return false;
}

// Per window label: the window that had the keyboard before that window took it.
std::map<std::string, unsigned long, std::less<>>& keyboard_before() {
    static auto* m = new std::map<std::string, unsigned long, std::less<>>;
    return *m;
}

guint32 server_time(GtkWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    return gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
}
}  // namespace

std::vector<std::string> window_labels() {
    std::vector<std::string> out;
    for (auto* w : all_windows())
        if (w->window) out.push_back(w->config.label);
    return out;
}

bool window_exists(std::string_view label) { return win(label) != nullptr; }

void window_show(std::string_view label) {
    if (auto* w = win(label)) gtk_widget_show(GTK_WIDGET(w));
}

void window_hide(std::string_view label) {
    if (auto* w = win(label)) gtk_widget_hide(GTK_WIDGET(w));
}

bool window_is_visible(std::string_view label) {
    auto* w = win(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w));
}

void window_center(std::string_view label) {
    auto* w = win(label);
    if (!w) return;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkMonitor* m =
        gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void window_set_focus(std::string_view label) {
    auto* w = win(label);
    if (!w) return;
    if (auto now = focused_window(); now && !is_ours(*now))
        keyboard_before()[std::string(label)] = *now;
    gtk_window_set_accept_focus(w, TRUE);
    if (auto* view = find_window(label)->view) gtk_widget_grab_focus(GTK_WIDGET(view));
    // A current time: window managers refuse the focus to a request older than the user's
    // last action.
    gtk_window_present_with_time(w, server_time(w));
}

void window_set_focusable(std::string_view label, bool focusable) {
    auto* w = win(label);
    if (!w) return;
    gtk_window_set_accept_focus(w, focusable);
    if (focusable) return;
    auto& before = keyboard_before();
    auto it = before.find(label);
    if (it == before.end()) return;
    const unsigned long back = it->second;
    before.erase(it);
    // Given back only while this window still has it: the input focus, not the window manager's
    // active window, which names an application the user chose meanwhile only some time later.
    if (auto now = input_focus_window(); now && window_within(*now, xid(w)))
        activate_window(back, server_time(w));
}

double page_zoom() {
    GtkSettings* settings = gtk_settings_get_default();
    int dpi = -1;  // 1024ths of a dot per inch; -1: GTK's default, 96
    if (settings) g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
    return dpi > 0 ? dpi / 1024.0 / 96.0 : 1.0;
}

void fix_window_size(GtkWindow* window, int width, int height) {
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    const auto mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_geometry_hints(window, nullptr, &fixed, mask);
    gtk_window_resize(window, width, height);
    // GTK passes the hints on at its next layout; a request made before then is held to them.
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_set_geometry_hints(gw, &fixed, mask);
}

void window_minimize(std::string_view label) {
    if (auto* w = win(label)) gtk_window_iconify(w);
}

void window_maximize(std::string_view label) {
    if (auto* w = win(label)) gtk_window_maximize(w);
}

void window_unmaximize(std::string_view label) {
    if (auto* w = win(label)) gtk_window_unmaximize(w);
}

bool window_is_maximized(std::string_view label) {
    auto* w = win(label);
    return w && gtk_window_is_maximized(w);
}

void window_close(std::string_view label) {
    if (auto* w = win(label)) gtk_window_close(w);
}

void window_start_dragging(std::string_view label) {
    auto* w = win(label);
    if (!w) return;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

namespace {

constexpr const char* kOpaqueKey = "murmelix-opaque-background";
constexpr const char* kWindowKey = "murmelix-transparent-window";

void apply_background(WebKitWebView* view) {
    // The window, not the view's toplevel: the view is not in its window yet when first asked.
    auto* top = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kWindowKey));
    GdkScreen* screen = gtk_widget_get_screen(top);
    const bool see_through = gdk_screen_is_composited(screen) &&
                             gtk_widget_get_visual(top) == gdk_screen_get_rgba_visual(screen);
    GdkRGBA clear{0, 0, 0, 0};
    auto* opaque = static_cast<GdkRGBA*>(g_object_get_data(G_OBJECT(view), kOpaqueKey));
    webkit_web_view_set_background_color(view, see_through ? &clear : opaque);
}

// The window's own background under its view, while the screen is not composited: where the
// view has nothing to draw yet (a window just mapped or grown before WebKit has its page's frame
// at that size) the window shows the opaque colour, not black.
gboolean draw_background(GtkWidget* window, cairo_t* cr, gpointer view) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (gdk_screen_is_composited(screen) &&
        gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen))
        return FALSE;
    if (auto* opaque = static_cast<GdkRGBA*>(g_object_get_data(G_OBJECT(view), kOpaqueKey))) {
        gdk_cairo_set_source_rgba(cr, opaque);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    }
    return FALSE;  // the view draws over it
}

}  // namespace

void make_transparent(GtkWindow* window, WebKitWebView* view, const std::string& opaque) {
    GdkScreen* screen = gtk_window_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    auto* colour = g_new(GdkRGBA, 1);
    if (!gdk_rgba_parse(colour, opaque.c_str())) *colour = GdkRGBA{0, 0, 0, 1};
    g_object_set_data_full(G_OBJECT(view), kOpaqueKey, colour, g_free);
    g_object_set_data(G_OBJECT(view), kWindowKey, window);
    g_signal_connect_object(screen, "composited-changed", G_CALLBACK(apply_background), view,
                            G_CONNECT_SWAPPED);
    g_signal_connect(window, "draw", G_CALLBACK(draw_background), view);
    apply_background(view);
}

}  // namespace mx::shell
