// The GTK objects behind a window label, for shell services that work with GTK directly.
// Main thread only. nullptr for an unknown label or a destroyed window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace mx::shell {

GtkWindow* gtk_window_for(std::string_view label);
WebKitWebView* web_view_for(std::string_view label);

}  // namespace mx::shell
