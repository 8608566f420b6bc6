// The shell's inside view of a window: GTK objects, the page's transport token, the
// listeners its page registered. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace mx::shell {

struct EventListener {
    std::uint64_t id;
    std::string event;
    std::string target;  // a window label, or empty for any
    std::uint64_t channel;
};

struct PageWindow {
    WindowConfig config;
    GtkWindow* window = nullptr;  // nullptr once destroyed
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    std::string token;
    // Counts documents: channels and listeners belong to one document.
    std::atomic<std::uint64_t> generation{0};
    std::vector<EventListener> listeners;
    std::uint64_t next_listener = 1;
};

PageWindow* find_window(std::string_view label);
std::vector<PageWindow*> all_windows();
std::function<std::optional<Channel>(const json&)> channel_opener_for(PageWindow* w);
// Hands one message to the page's transport (its onMessage).
void send_to_page(PageWindow* w, const ordered_json& message);

// The shell's own parts: app, event, image, menu, path, resources, tray, webview, window.
std::vector<Plugin> core_plugins();

// Opens an address with the desktop's default handler (links that leave our pages).
void open_with_system(const std::string& uri);
// Whether links opened in a new window or with Ctrl/Shift go to open_with_system (set by
// the opener plugin); otherwise they are only blocked.
bool links_go_to_system();

}  // namespace mx::shell
