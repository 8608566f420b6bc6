// The tray icon "main" (StatusNotifierItem) and its menu: the settings window's tabs, the
// update check and quit. Main thread only, except rebuild_tray_menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mx {

// The icon embedded in the program (a 44 x 44 RGBA PNG).
std::string_view embedded_tray_icon();

struct TrayOptions {
    std::string_view png = embedded_tray_icon();
    // Used when `png` cannot be decoded: the default window icon's RGBA pixels.
    std::vector<unsigned char> fallback_rgba{};
    unsigned fallback_width = 0, fallback_height = 0;
    // Called on the main thread with the chosen entry's id.
    std::function<void(const std::string& id)> on_event;
};

// Builds the icon and the menu with the English start labels. An icon that cannot be written
// is logged and the tray is made without a picture.
Status create_tray(TrayOptions options);

// The file the indicator names for the icon `png`: one fixed place for every start,
// <runtime folder, else cache folder>/murmelix/murmelix-tray.png, written whole and only when its
// content differs. Folders of earlier versions' one-per-start icons are removed.
Result<std::string> store_tray_icon(std::string_view png);

struct TrayTexts {
    std::string settings, history, account, about, check_updates, quit;
};

// Replaces the menu with labels in another language; all seven entries or nothing. Does
// nothing when the tray does not exist or the labels are those shown already. Safe from any
// thread: from another one it waits for the main thread's loop to do it.
void rebuild_tray_menu(const TrayTexts& texts);

// For tests and diagnostics: the current menu's entries (id, label, accelerator text; a
// separator has the id "-"), the icon file the indicator shows, and choosing an entry.
struct TrayEntry {
    std::string id, label, accelerator;
    bool enabled = true;
    bool operator==(const TrayEntry&) const = default;
};
std::vector<TrayEntry> tray_menu_entries();
std::string tray_icon_file();
std::string tray_title();
bool activate_tray_entry(const std::string& id);

}  // namespace mx
