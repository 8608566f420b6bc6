// What only the tests may do. The program links test_switches.cpp, where every switch is off
// for good; the tests link the shell's test object (testing.cpp, murmelix_shell_testing),
// which defines the same functions in its place.
#pragma once

#include <chrono>
#include <string_view>

namespace mx::shell::testing {

// Whether a window may show `uri` beyond our own pages (a loopback test server).
bool navigation_allowed(std::string_view uri);
// Whether an update feed or package may come over plain http from the loopback address.
bool loopback_update_feeds();
// The first pause before a page whose process ended too often is loaded again: `program`'s,
// or a shorter one for a test.
std::chrono::milliseconds first_page_pause(std::chrono::milliseconds program);

}  // namespace mx::shell::testing
