// The transport's test object (murmelix_http_testing), linked into tests only: the switch of
// http_test_switches.h, set by the test.
#pragma once

#include <string>

#include "common/http_test_switches.h"

namespace mx::http::testing {

// From now on https in this process is verified against the certificates in `pem_file` only.
void trust_certificates(std::string pem_file);

}  // namespace mx::http::testing
