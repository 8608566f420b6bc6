// What only the tests may do with the transport. The program links http_test_switches.cpp, where
// the switch is off for good; the tests that need it link the test object (http_testing.cpp,
// murmelix_http_testing), which defines the same function in its place.
#pragma once

#include <string>

namespace mx::http::testing {

// A file of certificates that https is verified against instead of the system's (a loopback test
// server's own); empty for the system's.
std::string trusted_certificates();

}  // namespace mx::http::testing
