// The window in front, as the window manager reports it (EWMH). Main thread only.
#pragma once

#include <optional>
#include <string>

namespace mx::shell {

// The title of _NET_ACTIVE_WINDOW (_NET_WM_NAME, else WM_NAME); none when there is no
// active window or it has no title.
std::optional<std::string> active_window_title();

// The pointer's position on the root window in physical pixels; none when it cannot be read.
std::optional<std::pair<int, int>> pointer_position();

}  // namespace mx::shell
