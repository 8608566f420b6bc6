// Switches that exist only in test builds of the shell (MURMELIX_TEST_BUILD); in the
// product they are constants.
#pragma once

#include <string>
#include <string_view>

namespace mx::shell::testing {

#ifdef MURMELIX_TEST_BUILD
// Lets the windows navigate to addresses starting with `prefix` (a loopback test server).
void allow_navigation(std::string prefix);
bool navigation_allowed(std::string_view uri);
// Loads `uri` into the window `label`.
void load_uri(std::string_view label, const std::string& uri);
inline bool devtools_default() { return false; }
#else
inline bool navigation_allowed(std::string_view) { return false; }
inline bool devtools_default() { return false; }
#endif

}  // namespace mx::shell::testing
