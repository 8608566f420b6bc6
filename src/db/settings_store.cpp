/*
 * Reads and writes the settings table under the database lock. get_settings turns every readable
 * row into one JSON object and passes each value through plain_setting_value, so a protected
 * sign-in token comes back readable. set_setting upserts one key and protects a non-empty token
 * first. The proper-noun list is stored as compact JSON text, which parse_proper_nouns reads back
 * strictly.
 */
#include "db/settings_store.h"

#include <fmt/format.h>

#include <unordered_map>

#include "common/json_strict.h"
#include "common/log.h"
#include "common/unicode.h"
#include "db/token_protection.h"

namespace mx {

Result<SettingsMap> get_settings(Database& db) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    MX_TRY_ASSIGN(sqlite::Statement st, sqlite::prepare(*conn, "SELECT key, value FROM settings"));
    std::unordered_map<std::string, std::string> rows;
    for (;;) {
        MX_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // One unreadable row must not hide all the others from the settings window.
        auto key = setting_text(st, 0);
        if (!key) {
            log_line("[settings] Skipped a setting whose key cannot be read as text");
            continue;
        }
        auto value = setting_text(st, 1);
        if (!value) {
            logf("[settings] Skipped the setting {}: {}", escape_control(*key), value.error());
            continue;
        }
        // A token that plain_setting_value cannot unprotect is listed as "", so the window sees it
        // as unset instead of the whole read failing.
        std::string plain = plain_setting_value(*key, std::move(value).value()).value_or("");
        rows.insert_or_assign(std::move(key).value(), std::move(plain));
    }
    // Rows are gathered in the map while stepping and copied into the JSON object afterwards; a
    // key read twice keeps its last value.
    SettingsMap map = json::object();
    for (auto& [k, v] : rows) map[k] = std::move(v);
    return map;
}

Status set_setting(Database& db, std::string_view key, std::string_view value) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    std::string stored(value);
    // The sign-in token never reaches the table in the clear: no protection, no write.
    if (key == kAuthTokenKey && !value.empty()) {
        // This runs while the lock is held, so creating the key file on first use happens under it
        // too; a failure returns before anything is written.
        MX_TRY_ASSIGN(stored, protect_token(value));
    }
    MX_TRY(sqlite::execute(*conn,
                           "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO "
                           "UPDATE SET value = ?2",
                           {key, std::string_view(stored)}));
    return {};
}

std::string proper_nouns_json(const std::vector<std::string>& nouns) {
    return dump_json(json(nouns));
}

Result<std::vector<std::string>> parse_proper_nouns(std::string_view text) {
    // The strict reader: nothing after the array, not even after a NUL byte.
    MX_TRY_ASSIGN(json parsed, parse_json_strict(text));
    if (!parsed.is_array()) return err("invalid type: expected a JSON array of strings");
    std::vector<std::string> out;
    out.reserve(parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        if (!parsed[i].is_string())
            return err(fmt::format("invalid type: element {} is not a string", i));
        out.push_back(parsed[i].get<std::string>());
    }
    return out;
}

Result<std::vector<std::string>> get_proper_nouns(Database& db) {
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    auto stored =
        sqlite::query_text(*conn, "SELECT value FROM settings WHERE key = 'proper_nouns_custom'");
    // query_text fails both for a missing row and for a value not stored as text; either falls
    // back to "[]", the empty list.
    return parse_proper_nouns(stored ? *stored : "[]");
}

Status set_proper_nouns(Database& db, const std::vector<std::string>& nouns) {
    // The list is serialised before the lock is taken, so the lock covers only the write.
    std::string text = proper_nouns_json(nouns);
    MX_TRY_ASSIGN(auto conn, db.conn.lock());
    MX_TRY(sqlite::execute(*conn,
                           "INSERT INTO settings (key, value) VALUES ('proper_nouns_custom', ?1) "
                           "ON CONFLICT(key) DO UPDATE SET value = ?1",
                           {std::string_view(text)}));
    return {};
}

}  // namespace mx
