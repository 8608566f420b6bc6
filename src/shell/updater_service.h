// Self-update: the release feed, minisign signatures (Ed25519 over the BLAKE2b-512 of the
// package, with the trusted comment's global signature), and the atomic replacement of the
// program file. Nothing downloaded is written into place before its signature verifies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace mx::shell {

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
};

struct Release {
    std::string version, notes, date, url, signature;
};

// The feed's release when it is newer than `current` (semantic versions), none when not.
// The platform entry `target` under "platforms" wins over the top-level url and signature.
Result<std::optional<Release>> check_for_update(const UpdaterConfig& config,
                                                std::string_view current,
                                                std::string_view target = "linux-x86_64");

// Reads a release record; exposed for the tests of the feed's forms.
Result<Release> parse_release(const json& feed, std::string_view target);

// -1, 0, 1 by semantic-version precedence; none when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct DownloadProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk)> chunk;
    std::function<void()> finished;
};

// What a package download may take before it ends with an error.
struct UpdateDownloadLimits {
    long stall_timeout_secs = 60;  // less than one byte a second for this long
    std::uint64_t max_bytes = 256u << 20;
};

// Streams the package into memory with progress, then verifies it against `pubkey`.
Result<std::string> download_update(const Release& release, const std::string& pubkey,
                                    const DownloadProgress& progress,
                                    const UpdateDownloadLimits& limits = {});

// `signature`: base64 of a minisign signature file, `pubkey`: base64 of a public-key file.
Status verify_minisign(std::string_view data, std::string_view signature, std::string_view pubkey);

// Replaces `target` with `package` atomically: a temporary file beside it, the old file kept
// as "<target>.old", then a rename. Fails when the folder is not writable.
Status install_update(std::string_view package, const std::filesystem::path& target);

// http is refused, except to the loopback address in tests (shell/test_switches.h).
bool allowed_update_url(std::string_view url);

}  // namespace mx::shell
