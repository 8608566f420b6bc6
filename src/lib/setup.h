// The setup hook: runs on the main thread once both windows exist.
#pragma once

#include <string>

#include "common/result.h"

namespace mx {

Status setup();

// The tray menu's handler: shows and focuses the settings window and sends it the tab to open
// ("check_updates": "about", then updater:check); "quit" ends the process with code 0.
void on_tray_menu_event(const std::string& id);

// The settings window hides on a close request instead of closing (main thread).
void hide_settings_on_close();

}  // namespace mx
