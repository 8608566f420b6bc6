// The application configuration compiled into the program: identity, the two windows, the
// plugin settings and the access table. Nothing here is read at run time.
#include "shell/app_context.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mx::shell {
namespace {

constexpr const char* kProductName = "Murmelix";
constexpr const char* kVersion = "1.0.19";
constexpr const char* kIdentifier = "app.murmelix.desktop";

// Update feed and the public half of the key that signs update packages (minisign file,
// base64). Replace together with the maker's signing key.
constexpr const char* kUpdateFeed = "https://murmelix.app/version.json";
constexpr const char* kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDc2Q0QzRTgwQzM5ODcwODAKUldTQWNKakRnRDdO"
    "ZHQ0d3ZoYVV4Zmp1KzlNR1V0a3FOcFo5QXYxMXdTdUZDYkhCY3VYbk42enYK";

std::vector<WindowConfig> windows() {
    WindowConfig settings;
    settings.label = "settings";
    settings.url = "/index.html";
    settings.title = kProductName;
    settings.width = 720;
    settings.height = 500;
    settings.visible = false;
    settings.center = true;
    settings.decorations = false;
    settings.transparent = true;
    // Without a compositor the frame's rounded corners show the frame's own colour.
    settings.opaque_background = "#faf7f3";
    // The history list scrolls with the page's own layer: as a layer of its own it kept about
    // 30 KiB of textures per loaded row in the web process, long after those rows were drawn.
    settings.async_overflow_scrolling = false;

    WindowConfig recorder;
    recorder.label = "recorder";
    recorder.url = "recorder.html";
    recorder.title = "";
    recorder.width = 300;
    recorder.height = 80;
    recorder.visible = false;
    recorder.resizable = false;
    recorder.decorations = false;
    recorder.transparent = true;
    // Without a compositor the pill stands on a panel of the overlay's dark grey.
    recorder.opaque_background = "#27272a";
    recorder.always_on_top = true;
    recorder.skip_taskbar = true;
    recorder.shadow = false;
    // The overlay never takes the keyboard focus on its own: the paste has to land in the
    // user's application, not in the overlay that was just shown. Its language picker asks
    // for the keyboard (set_focus) and gives it back (set_focusable false).
    recorder.focus = false;
    recorder.focusable = false;
    return {std::move(settings), std::move(recorder)};
}

// Shell commands the pages may call, per plugin (all granted locally to both windows).
struct PluginCommands {
    const char* plugin;
    std::vector<const char*> commands;
};

const std::vector<PluginCommands>& allowed_commands() {
    static const std::vector<PluginCommands> k = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
          "shell_version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"clipboard-manager", {"read_text", "write_text"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"register", "unregister"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"available_monitors",
          "center",
          "close",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "set_focus",
          "set_focusable",
          "set_position",
          "set_size",
          "show",
          "start_dragging",
          "theme",
          "title",
          "unmaximize"}},
    };
    return k;
}

AccessTable access_table() {
    AccessTable t;
    CommandGrant grant;
    grant.local = true;
    grant.windows = {"recorder", "settings"};
    for (const auto& p : allowed_commands())
        for (const char* c : p.commands)
            t.allowed[std::string("plugin:") + p.plugin + "|" + c].push_back(grant);
    ScopeSet opener;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        opener.allow.push_back(ordered_json{{"url", pattern}});
    t.global_scopes.emplace("opener", std::move(opener));
    t.app_commands_need_grant = false;
    return t;
}

ordered_json plugin_settings() {
    ordered_json plugins = ordered_json::object();
    plugins["deep-link"] = {{"desktop", {{"schemes", {"murmelix"}}}}};
    plugins["updater"] = {{"endpoints", {kUpdateFeed}}, {"pubkey", kUpdatePubkey}};
    return plugins;
}

// 32 x 32 RGBA: the product's dark disc with a light ring, used where an image is missing.
Icon default_window_icon() {
    Icon icon{32, 32, std::vector<unsigned char>(32 * 32 * 4, 0)};
    for (unsigned y = 0; y < 32; ++y)
        for (unsigned x = 0; x < 32; ++x) {
            const double dx = x + 0.5 - 16, dy = y + 0.5 - 16, r2 = dx * dx + dy * dy;
            unsigned char* px = &icon.rgba[(y * 32 + x) * 4];
            if (r2 > 15.5 * 15.5) continue;
            const bool ring = r2 > 11.0 * 11.0 && r2 < 13.0 * 13.0;
            px[0] = ring ? 0xfa : 0x3d;
            px[1] = ring ? 0xf7 : 0x35;
            px[2] = ring ? 0xf3 : 0x29;
            px[3] = 0xff;
        }
    return icon;
}

}  // namespace

AppContext build_app_context(EmbeddedAssets assets) {
    AppContext c;
    c.identity = {kProductName, kVersion, kIdentifier};
    auto version = parse_semver(c.identity.version);
    if (!version)
        throw std::runtime_error("invalid version in the configuration: " + c.identity.version);
    c.package = {kProductName, *version, "", "", "murmelix"};
    c.windows = windows();
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.csp = std::nullopt;
    c.plugins = plugin_settings();
    c.assets = assets;
    c.default_window_icon = default_window_icon();
    c.access = access_table();
    return c;
}

}  // namespace mx::shell
