// Windows of another process on the test's X display, found the way a person's tools see them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mx::test {

// The ids of the process's windows whose WM_WINDOW_ROLE is one of `roles`, in creation order.
std::vector<std::string> windows_with_roles(pid_t pid, const std::vector<std::string>& roles);

// The first of them with that role, "" when there is none.
std::string window_with_role(pid_t pid, const std::string& role);

// The ids of the process's windows that are mapped and viewable.
std::vector<std::string> viewable_windows(pid_t pid);

// What xwininfo says of the window.
std::string window_info(const std::string& id);

bool window_viewable(const std::string& id);

}  // namespace mx::test
