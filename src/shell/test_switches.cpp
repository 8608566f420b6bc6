// The program's answers. Keep this file to the switches alone: the tests' object replaces it
// as a whole.
#include "shell/test_switches.h"

namespace mx::shell::testing {

bool navigation_allowed(std::string_view) { return false; }
bool loopback_update_feeds() { return false; }
std::chrono::milliseconds first_page_pause(std::chrono::milliseconds program) { return program; }

}  // namespace mx::shell::testing
