// An X server and a D-Bus session bus of a test's own, so other tests' windows, keys and bus
// names stay out of its way. Both end with the test process.
#pragma once

#include <string>

namespace mx::test {

// Starts Xvfb on a free display of the given size ("1024x768x24") and points DISPLAY at it.
bool start_private_display(const std::string& screen);

// Starts a session bus and points DBUS_SESSION_BUS_ADDRESS at it.
bool start_private_bus();

}  // namespace mx::test
