// Operations on the windows by label. Main thread only; an unknown label is a no-op / false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mx::shell {

std::vector<std::string> window_labels();
bool window_exists(std::string_view label);
void window_show(std::string_view label);
void window_hide(std::string_view label);
bool window_is_visible(std::string_view label);
void window_center(std::string_view label);
void window_set_focus(std::string_view label);
void window_minimize(std::string_view label);
void window_maximize(std::string_view label);
void window_unmaximize(std::string_view label);
bool window_is_maximized(std::string_view label);
void window_close(std::string_view label);
void window_start_dragging(std::string_view label);

}  // namespace mx::shell
