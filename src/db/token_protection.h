// Protection at rest of the sign-in token `auth_token`: libsodium secretbox under a random
// per-user key kept outside the data folder, so a copied data folder does not carry it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mx {

inline constexpr std::string_view kAuthTokenKey = "auth_token";

// Marks a protected value: the prefix, then Base64 of nonce and ciphertext.
inline constexpr std::string_view kProtectedPrefix = "enc1:";

// $XDG_DATA_HOME/murmelix/token.key (an absolute XDG_DATA_HOME only), else
// ~/.local/share/murmelix/token.key.
Result<std::filesystem::path> token_key_path();

// The protected text form of a non-empty token; the key is created (0600) on first use.
Result<std::string> protect_token(std::string_view plain);

// The plain token of a stored value. A value without the protected form is returned as it
// is (written by an earlier version); a protected value that cannot be opened gives none.
std::optional<std::string> unprotect_token(std::string_view stored);

// What a read of the setting `key` gives for the stored `value`: the plain token for
// `auth_token` (none when it cannot be unprotected), every other value unchanged.
std::optional<std::string> plain_setting_value(std::string_view key, std::string value);

}  // namespace mx
