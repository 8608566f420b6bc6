// The shell's inside view of a window: the page the bridge knows, with the GTK objects and
// the configuration it was made from. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace mx::shell {

struct PageWindow : Page {
    WindowConfig config;
    GtkWindow* window = nullptr;  // nullptr once destroyed
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    // When the page was last loaded again after its web process ended.
    std::vector<std::chrono::steady_clock::time_point> reloads;
    // While the page is down (its process ended too often): when it is loaded again, and the
    // timer that does it, with the document it loads. `pauses`: such pauses in a row, each
    // longer than the last.
    std::optional<std::chrono::steady_clock::time_point> down_until;
    std::string down_document;
    guint retry = 0;
    int pauses = 0;
    // From the start of a load of its page to its end (failed or not).
    bool loading = true;
};

PageWindow* find_window(std::string_view label);
std::vector<PageWindow*> all_windows();

// The shell's own parts: app, event, image, menu, path, resources, tray, webview, window.
std::vector<Plugin> core_plugins();

// Opens an address with the desktop's default handler; the error says why it could not be
// ("could not open <address>: <the desktop's reason>").
Status open_with_system(const std::string& uri);
// Whether links opened in a new window or with Ctrl/Shift go to open_with_system (set by
// the opener plugin); otherwise they are only blocked.
bool links_go_to_system();

}  // namespace mx::shell
