// The shell's test object (murmelix_shell_testing), linked into tests only: the switches of
// test_switches.h turned on, and what the tests do with them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/test_switches.h"

namespace mx::shell::testing {

// Lets the windows navigate to addresses starting with `prefix` (a loopback test server).
void allow_navigation(std::string prefix);
// The first pause before a page whose process ended too often is loaded again (none: the
// program's).
void set_first_page_pause(std::optional<std::chrono::milliseconds> pause);
// Loads `uri` into the window `label`.
void load_uri(std::string_view label, const std::string& uri);
// When the shell loaded the page of `label` again after its web process ended, of those it
// still counts (the last minute's at its last end), oldest first. Main thread.
std::vector<std::chrono::steady_clock::time_point> page_loads_after_ends(std::string_view label);

}  // namespace mx::shell::testing
