// Windows of another process on the test's X display, found the way a person's tools see them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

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

// Waits until `done`, looking again each time a window on the test's display is made, shown,
// hidden, put in another window or gone, or a property of one changes, not at a clock; the
// default GLib main context turns meanwhile. False at the deadline.
bool wait_for_windows(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = kWindowWaitLimit);

}  // namespace mx::test
