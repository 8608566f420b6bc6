// Test-build switch of the updater plugin: another feed, key and program file.
#pragma once

#include <filesystem>
#include <string>

namespace mx::shell::testing {

#ifdef MURMELIX_TEST_BUILD
// The feed address (loopback), the base64 public-key file, and the file install replaces.
void set_updater(std::string endpoint, std::string pubkey, std::filesystem::path target);
#endif

}  // namespace mx::shell::testing
