// Launch at login: an XDG autostart desktop entry (~/.config/autostart/murmelix.desktop).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace mx::shell {

std::filesystem::path autostart_entry_path();

// The entry's text: the Exec line quotes `executable` and appends `args`.
std::string autostart_entry(const std::string& executable, const std::vector<std::string>& args);

Status enable_autostart(const std::vector<std::string>& args);
Status disable_autostart();
bool autostart_enabled();

}  // namespace mx::shell
