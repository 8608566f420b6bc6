// The application context the shell is started with: identity, windows, plugin settings
// and the access table, all compiled in (values in app_context.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/assets.h"
#include "shell/semver.h"

namespace mx::shell {

// A window as created at start. Optional members are "not set": the shell decides.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 800, height = 600;
    bool create = true, visible = true, center = false;
    std::optional<double> x, y, min_width, min_height, max_width, max_height;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool focus = true, focusable = true;
    bool decorations = true, transparent = false, shadow = true;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
    bool visible_on_all_workspaces = false, content_protected = false;
    bool drag_drop_enabled = true, zoom_hotkeys_enabled = false, incognito = false;
    bool browser_extensions_enabled = false, use_https_scheme = false, javascript_disabled = false;
    std::optional<bool> devtools, background_throttling;
    std::optional<std::string> background_color, theme, user_agent;
    // A transparent window's background where the screen is not composited (nothing shows
    // through there): "#rrggbb".
    std::string opaque_background = "#000000";
    // Scrolled boxes in the page get layers of their own, scrolled apart from the page.
    bool async_overflow_scrolling = true;
};

struct Identity {
    std::string product_name;
    std::string version;  // as written in the configuration
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors, description;
    std::string package_name;
};

struct Icon {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

// One grant of one shell command.
struct CommandGrant {
    bool local = true;                  // admits only our own embedded pages
    std::string remote_url_pattern;     // for remote grants
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over web-view labels
    std::optional<std::uint64_t> scope_id;
};

struct ScopeSet {
    std::vector<ordered_json> allow, deny;
};

struct AccessTable {
    std::map<std::string, std::vector<CommandGrant>> allowed, denied;
    std::map<std::uint64_t, ScopeSet> command_scopes;
    std::map<std::string, ScopeSet> global_scopes;
    bool app_commands_need_grant = false;
};

struct AppContext {
    Identity identity;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;  // the pages' build folder by name only: they are embedded
    std::vector<std::string> bundle_icons;
    std::optional<std::string> csp;  // none
    ordered_json plugins;            // plugin name -> settings
    EmbeddedAssets assets;
    Icon default_window_icon;
    AccessTable access;
};

// Assembles the whole context; takes over the page assets. Throws std::runtime_error when a
// built-in text does not parse (never with the shipped values).
AppContext build_app_context(EmbeddedAssets assets);

// Forms of the context that other modules read (the shell keeps the one it was started with).
const AppContext& app_context();

}  // namespace mx::shell
