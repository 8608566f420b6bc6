// The program's answer. Keep this file to the switch alone: the tests' object replaces it as a
// whole.
#include "common/http_test_switches.h"

namespace mx::http::testing {

std::string trusted_certificates() { return {}; }

}  // namespace mx::http::testing
