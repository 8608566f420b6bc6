// The WebKit backend of the bridge: one GTK window per configured window, its web view with
// the transport script, the navigation policy, and the hooks the bridge calls. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/page_window.h"

namespace mx::shell {

// What a window does with a navigation: show it, refuse it, or refuse it and hand the address
// to the desktop (links that leave our pages).
enum class Navigation { show, refuse, open_outside };
// `new_window`: a request for a window of its own; `with_modifier`: a link clicked with Ctrl or
// Shift. Nothing but our own pages (and about:blank) is shown in our windows.
Navigation decide_navigation(std::string_view uri, bool new_window, bool with_modifier);

// Creates the window of `cfg` (loading its page; shown when configured visible) and joins its
// page to `bridge`. The window lives until the process ends.
PageWindow& create_page_window(const WindowConfig& cfg, WebKitWebContext* web_context,
                               const Icon& icon, Bridge& bridge);

}  // namespace mx::shell
