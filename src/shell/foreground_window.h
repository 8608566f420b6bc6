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

// The X window that has the keyboard: the window manager's active window (EWMH), or the
// input focus where no window manager runs. None when nothing has it.
std::optional<unsigned long> focused_window();

// The X window the server sends the keys to now: the input focus, which the window manager
// names as its active window only some time later (on a loaded machine, long after).
std::optional<unsigned long> input_focus_window();

// Whether the X window `id` is `ancestor` or lies inside it.
bool window_within(unsigned long id, unsigned long ancestor);

// Hands the keyboard to the X window `id`: the window manager is asked to activate it on the
// user's behalf (EWMH), or the input focus is set where no window manager runs. `time` is a
// current X server time.
void activate_window(unsigned long id, unsigned long time);

}  // namespace mx::shell
