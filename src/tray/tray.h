// The tray icon "main" (StatusNotifierItem) and its menu: the settings window's tabs, the
// update check and quit. Main thread only.
#pragma once

#include <string>

#include "common/result.h"

namespace mx {

// Builds the icon and the menu with the English start labels.
Status create_tray();

struct TrayTexts {
    std::string settings, history, account, about, check_updates, quit;
};

// Replaces the menu with labels in another language; all seven entries or nothing. Does
// nothing when the tray does not exist. Safe from any thread.
void rebuild_tray_menu(const TrayTexts& texts);

// The handler of a chosen menu entry (by its id).
void on_tray_menu_event(const std::string& id);

}  // namespace mx
