// Semantic versions (semver 2.0.0): the configured version and the update feed's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mx::shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    bool operator==(const SemVer&) const = default;
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; none when the text does not parse. Numbers and
// numeric pre-release identifiers have no leading zero.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace mx::shell
