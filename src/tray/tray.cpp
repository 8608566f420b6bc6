#include "tray/tray.h"

namespace mx {

Status create_tray() { return {}; }
void rebuild_tray_menu(const TrayTexts&) {}
void on_tray_menu_event(const std::string&) {}

}  // namespace mx
