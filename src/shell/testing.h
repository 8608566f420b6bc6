// The shell's test object (murmelix_shell_testing), linked into tests only: the switches of
// test_switches.h turned on, and what the tests do with them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shell/test_switches.h"

namespace mx::shell::testing {

// Lets the windows navigate to addresses starting with `prefix` (a loopback test server).
void allow_navigation(std::string prefix);
// The first pause before a page whose process ended too often is loaded again (none: the
// program's).
void set_first_page_pause(std::optional<std::chrono::milliseconds> pause);
// Loads `uri` into the window `label`.
void load_uri(std::string_view label, const std::string& uri);

}  // namespace mx::shell::testing
