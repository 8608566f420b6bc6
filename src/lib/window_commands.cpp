#include "lib/window_commands.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cmath>

#include "shell/foreground_window.h"
#include "shell/gtk_windows.h"
#include "shell/main_thread.h"
#include "shell/windows.h"

namespace mx {
namespace {

constexpr double kWidth = 300, kHeight = 80, kFromBottom = 160;

bool contains(const MonitorInfo& m, std::int64_t x, std::int64_t y) {
    return m.x <= x && x < m.x + static_cast<std::int64_t>(m.width) && m.y <= y &&
           y < m.y + static_cast<std::int64_t>(m.height);
}

// GDK places windows in its own units: physical pixels over the display's scale factor.
int gdk_scale(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

std::vector<MonitorInfo> monitors(std::optional<MonitorInfo>* primary) {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    auto info = [](GdkMonitor* m) {
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        const int s = std::max(1, gdk_monitor_get_scale_factor(m));
        // The overlay's logical pixels are its page's, which WebKit draws larger at a font
        // resolution above 96 dpi.
        return MonitorInfo{g.x * s, g.y * s, static_cast<std::uint32_t>(g.width * s),
                           static_cast<std::uint32_t>(g.height * s), s * shell::page_zoom()};
    };
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(info(m));
    if (GdkMonitor* p = gdk_display_get_primary_monitor(d)) *primary = info(p);
    return out;
}

// The desktop's settings tool on one of its pages; the child is not waited for and a
// failure (no such tool) is ignored. Fixed argument vector, no shell.
void open_settings_page(const char* page) {
    const char* argv[] = {"gnome-control-center", page, nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error))
        g_clear_error(&error);
}

}  // namespace

std::optional<LogicalPoint> recorder_position(std::int32_t cursor_x, std::int32_t cursor_y,
                                              const std::vector<MonitorInfo>& list,
                                              std::optional<MonitorInfo> primary) {
    std::optional<MonitorInfo> chosen;
    for (const auto& m : list)
        if (contains(m, cursor_x, cursor_y)) {
            chosen = m;
            break;
        }
    if (!chosen) chosen = primary;
    if (!chosen && !list.empty()) chosen = list.front();
    if (!chosen) return std::nullopt;
    const double s = chosen->scale > 0 ? chosen->scale : 1.0;
    return LogicalPoint{chosen->x / s + (chosen->width / s - kWidth) / 2,
                        chosen->y / s + chosen->height / s - kFromBottom, s};
}

namespace {

// Where the overlay belongs, kept here rather than read back from GTK: while a move or resize
// is on its way, GTK's idea of the window's place and size is the old one. Main thread only.
struct RecorderPlace {
    std::optional<std::pair<double, double>> bottom_left;  // GDK units
    double ratio = 1.0;       // GDK units per logical pixel on the chosen monitor
    double height = kHeight;  // logical, as the page asked for it
};

RecorderPlace& recorder_place() {
    static RecorderPlace place;
    return place;
}

void place_recorder(GtkWindow* w) {
    auto& p = recorder_place();
    if (!p.bottom_left) {
        // Never shown: its left and bottom edges stay where the window is.
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(w, &x, &y);
        gtk_window_get_size(w, &width, &height);
        p.bottom_left = {x, y + height};
    }
    const int width = static_cast<int>(std::lround(kWidth * p.ratio));
    const int height = std::max(1, static_cast<int>(std::lround(p.height * p.ratio)));
    const int x = static_cast<int>(std::lround(p.bottom_left->first));
    const int y = static_cast<int>(std::lround(p.bottom_left->second)) - height;
    shell::fix_window_size(w, width, height);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(w)))
        // Place and size in one request: the window is never seen at its new size in the old
        // place, nor the other way round.
        gdk_window_move_resize(gw, x, y, width, height);
    else
        gtk_window_move(w, x, y);  // where it is mapped
}

}  // namespace

void show_recorder() {
    shell::run_on_main([] {
        GtkWindow* w = shell::gtk_window_for("recorder");
        if (!w) return;
        auto& place = recorder_place();
        const bool shown = gtk_widget_get_visible(GTK_WIDGET(w));
        auto cursor = shell::pointer_position().value_or(std::make_pair(0, 0));
        std::optional<MonitorInfo> primary;
        auto list = monitors(&primary);
        if (auto p = recorder_position(cursor.first, cursor.second, list, primary)) {
            // The chosen monitor's scale turns logical into physical; GDK wants its own units.
            place.ratio = p->scale / gdk_scale(w);
            place.bottom_left = {p->x * place.ratio, (p->y + kHeight) * place.ratio};
            // A dictation's overlay starts at its configured height; shown again while it
            // is up, it keeps the height the page has asked for since.
            if (!shown) place.height = kHeight;
            place_recorder(w);
        }
        gtk_window_set_focus_on_map(w, FALSE);
        // Shown for a dictation, it never takes the keyboard, whatever a page left it at.
        if (!shown) gtk_window_set_accept_focus(w, FALSE);
        gtk_widget_show(GTK_WIDGET(w));
        // Shown again: back above a window that came in front of it meanwhile (one mapped or
        // raised since; without a window manager nothing else keeps it on top).
        if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)); shown && gw) gdk_window_raise(gw);
    });
}

void hide_recorder() {
    shell::run_on_main([] {
        if (GtkWindow* w = shell::gtk_window_for("recorder")) gtk_widget_hide(GTK_WIDGET(w));
    });
}

void resize_recorder(double height) {
    shell::run_on_main([height] {
        GtkWindow* w = shell::gtk_window_for("recorder");
        if (!w) return;
        recorder_place().height = height;
        place_recorder(w);
    });
}

std::string get_platform_key() { return "linux-x86_64"; }

std::string get_frontmost_app() {
    auto title = shell::run_on_main([] { return shell::active_window_title(); });
    if (!title) return "Unknown";
    // Trim white space; invalid UTF-8 becomes U+FFFD.
    gchar* valid = g_utf8_make_valid(title->data(), static_cast<gssize>(title->size()));
    std::string t(valid);
    g_free(valid);
    const char* ws = " \t\r\n\v\f";
    auto b = t.find_first_not_of(ws);
    if (b == std::string::npos) return "Unknown";
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

void open_microphone_settings() { open_settings_page("sound"); }
void open_accessibility_settings() { open_settings_page("universal-access"); }

}  // namespace mx
