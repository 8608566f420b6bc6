// The pages' access to the settings table: all settings as one map, one setting written
// by key, and the custom proper-noun list kept as JSON under `proper_nouns_custom`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/database.h"

namespace mx {

// Every settings row as one JSON object of strings (member order unspecified), with
// `auth_token` unprotected ("" when it cannot be).
using SettingsMap = json;

inline constexpr std::string_view kProperNounsKey = "proper_nouns_custom";

Result<SettingsMap> get_settings(Database& db);

// Writes one row as given; a non-empty `auth_token` is stored only in its protected form
// (failing rather than storing it in the clear).
Status set_setting(Database& db, std::string_view key, std::string_view value);

// The stored list in order; empty when the row is missing or unreadable. Fails with the
// JSON reader's text when the stored value is not a JSON array of strings.
Result<std::vector<std::string>> get_proper_nouns(Database& db);

// Replaces the stored list (compact JSON, order and duplicates kept).
Status set_proper_nouns(Database& db, const std::vector<std::string>& nouns);

// The compact JSON text of a proper-noun list, as set_proper_nouns stores it.
std::string proper_nouns_json(const std::vector<std::string>& nouns);

// Strict reader of that text: an array of strings with nothing but blanks around it.
Result<std::vector<std::string>> parse_proper_nouns(std::string_view text);

}  // namespace mx
