/*
 * Tests the settings store against a temporary database and home folder: plain reads and writes,
 * protection of auth_token with a key file, the proper-noun list kept as JSON, failures under a
 * poisoned lock or SQLite errors, and values that are not text. Most tests use the StoreTest
 * fixture, here named SettingsStore, which provides db_ and home_. The helpers below read stored
 * values and file bytes directly, so checks see what reached disk rather than what the store
 * decodes. The last test builds its own home and database for each case.
 */
#include "db/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "db/token_protection.h"
#include "db_test_util.h"

using namespace mx;
using namespace mx::test;

namespace {

// Checks search stored values and raw file bytes for this whole text, so it must not occur in them
// by chance.
const std::string kToken = "tok_5f1e0c9a-secret-bearer-value";

// Returns the value exactly as stored, bypassing the store's decoding; the key is pasted into the
// SQL, so only fixed keys without quotes are passed.
std::string stored_value(const std::string& key) {
    return query_text("SELECT value FROM settings WHERE key = '" + key + "'");
}

// The database file and its write-ahead log, byte for byte.
std::string raw_db_bytes() {
    // The write-ahead log is appended because recent writes can sit in the -wal file before a
    // checkpoint, and searching the main file alone could miss a clear copy.
    std::string all = read_text(db_file());
    fs::path wal = db_file();
    wal += "-wal";
    if (fs::exists(wal)) all += read_text(wal);
    return all;
}

// Throws inside conn.with and swallows the exception; the poisoned-lock test shows every later
// store call then fails instead of running.
void poison(Database& db) {
    try {
        (void)db.conn.with([](sqlite::Connection&) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

using SettingsStore = StoreTest;

TEST_F(SettingsStore, SetInsertsReplacesAndKeepsEmptyValues) {
    ASSERT_TRUE(set_setting(*db_, "auth_user_name", "Zoë"));
    ASSERT_TRUE(set_setting(*db_, "hotkey", ""));
    ASSERT_TRUE(set_setting(*db_, "language", "de"));
    ASSERT_TRUE(set_setting(*db_, "language", " fr "));
    auto map = get_settings(*db_);
    ASSERT_TRUE(map) << map.error();
    // Fourteen rows: hotkey and language replace seeded rows while auth_user_name adds one, and
    // the same seeded set counts 13 in the last test.
    EXPECT_EQ(map->size(), 14u);
    EXPECT_EQ((*map)["auth_user_name"], "Zoë");
    EXPECT_EQ((*map)["hotkey"], "");
    // Leading and trailing spaces are kept as written; the second write replaces the row rather
    // than adding one, as the count below confirms.
    EXPECT_EQ((*map)["language"], " fr ");
    // Never written here, so the value comes from the seeded defaults.
    EXPECT_EQ((*map)["asr_source"], "cloud");
    EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key = 'language'"), 1);
}

TEST_F(SettingsStore, TokenIsNeverStoredInTheClear) {
    ASSERT_TRUE(set_setting(*db_, "auth_token", kToken));
    std::string stored = stored_value("auth_token");
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(stored.rfind(std::string(kProtectedPrefix), 0), 0u) << "marked as protected";
    EXPECT_EQ(stored.find(kToken), std::string::npos);
    EXPECT_EQ(raw_db_bytes().find(kToken), std::string::npos);

    // Every read gives the plain token.
    EXPECT_EQ((*get_settings(*db_))["auth_token"], kToken);
    // Three read paths are checked because each one must decode the stored form by itself.
    EXPECT_EQ(read_setting("auth_token"), kToken);
    EXPECT_EQ(query_setting(*db_, "auth_token").value_or("?"), kToken);

    // Two writes of the same token differ (fresh nonce) and both read back.
    ASSERT_TRUE(set_setting(*db_, "auth_token", kToken));
    // A fresh nonce per write makes the stored form differ even for the same token.
    EXPECT_NE(stored_value("auth_token"), stored);
    EXPECT_EQ(read_setting("auth_token"), kToken);

    // Sign-out stores the empty text unchanged.
    ASSERT_TRUE(set_setting(*db_, "auth_token", ""));
    // An empty token is stored as plain empty text, not protected.
    EXPECT_EQ(stored_value("auth_token"), "");
    EXPECT_EQ(read_setting("auth_token"), "");
}

TEST_F(SettingsStore, KeyFileIsPrivateAndOutsideTheDataFolder) {
    fs::path key = home_.path() / ".local/share/murmelix/token.key";
    // The web views' data goes there too, and WebKit makes the folder first, open to all.
    fs::create_directories(key.parent_path());
    ::chmod(key.parent_path().c_str(), 0755);
    ASSERT_TRUE(set_setting(*db_, "auth_token", kToken));
    ASSERT_EQ(token_key_path().value_or(""), key);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key file holds exactly 32 bytes.
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No file whose name contains "key" may appear under the data folder.
    for (const auto& e : fs::recursive_directory_iterator(data_folder()))
        EXPECT_EQ(e.path().filename().string().find("key"), std::string::npos) << e.path();

    // An absolute XDG_DATA_HOME holds the key instead; a relative one is ignored.
    ::setenv("XDG_DATA_HOME", (home_.path() / "xdg").c_str(), 1);
    EXPECT_EQ(token_key_path().value_or(""), home_.path() / "xdg/murmelix/token.key");
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    // A relative XDG_DATA_HOME falls back to the home-based path.
    EXPECT_EQ(token_key_path().value_or(""), key);
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(SettingsStore, LegacyClearTokenReadsUnchangedAndIsProtectedAtNextWrite) {
    // Written straight into the table without the prefix, so the reads must pass it through
    // unchanged.
    exec_sql("INSERT INTO settings (key, value) VALUES ('auth_token', '" + kToken + "')");
    EXPECT_EQ((*get_settings(*db_))["auth_token"], kToken);
    EXPECT_EQ(read_setting("auth_token"), kToken);

    ASSERT_TRUE(set_setting(*db_, "auth_token", kToken));
    EXPECT_EQ(stored_value("auth_token").find(kToken), std::string::npos);
    EXPECT_EQ(read_setting("auth_token"), kToken);
}

TEST_F(SettingsStore, TokenProtectedUnderAnotherKeyReadsAsNobodySignedIn) {
    ASSERT_TRUE(set_setting(*db_, "auth_token", kToken));
    fs::path key = *token_key_path();
    // Same length as a real key, so only the content differs; reads must fail to open the token
    // rather than error.
    write_text(key, std::string(32, '\x42'));  // another user's key
    // The map reports an unopenable token as empty text, while read_setting reports it as no
    // value.
    EXPECT_EQ((*get_settings(*db_))["auth_token"], "");
    EXPECT_EQ(read_setting("auth_token"), std::nullopt);

    // Damaged stored forms read the same way.
    for (std::string bad : {"enc1:", "enc1:!!!not-base64", "enc1:AAAA"}) {
        exec_sql("UPDATE settings SET value = '" + bad + "' WHERE key = 'auth_token'");
        EXPECT_EQ((*get_settings(*db_))["auth_token"], "") << bad;
        EXPECT_EQ(read_setting("auth_token"), std::nullopt) << bad;
    }

    // Without any key file nothing can be opened either.
    ASSERT_TRUE(set_setting(*db_, "auth_token", kToken));
    fs::remove(key);
    EXPECT_EQ(read_setting("auth_token"), std::nullopt);
}

TEST_F(SettingsStore, TokenThatCannotBeProtectedIsNotStored) {
    ASSERT_TRUE(set_setting(*db_, "auth_token", "old"));
    std::string before = stored_value("auth_token");
    // A damaged key file: the token is refused rather than stored in the clear.
    write_text(*token_key_path(), "short");
    auto s = set_setting(*db_, "auth_token", kToken);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("could not protect auth_token: ", 0), 0u) << s.error();
    // The failed write leaves the earlier protected row untouched.
    EXPECT_EQ(stored_value("auth_token"), before);
    EXPECT_EQ(raw_db_bytes().find(kToken), std::string::npos);

    // No place for a key at all.
    fs::remove_all(home_.path() / ".local");
    // A plain file where the folder must go, so no key folder can be created.
    write_text(home_.path() / ".local", "a plain file");
    s = set_setting(*db_, "auth_token", kToken);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("could not protect auth_token: ", 0), 0u) << s.error();
    EXPECT_EQ(stored_value("auth_token"), before);
}

TEST_F(SettingsStore, ProperNounsRoundTripInCompactForm) {
    auto empty = get_proper_nouns(*db_);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    // Reading a missing list returns empty without creating the row.
    EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key = 'proper_nouns_custom'"), 0)
        << "reading writes nothing";

    ASSERT_TRUE(set_proper_nouns(*db_, {}));
    EXPECT_EQ(stored_value("proper_nouns_custom"), "[]");
    EXPECT_TRUE(get_proper_nouns(*db_)->empty());

    // Duplicates and order must survive, along with quotes, backslashes, a tab and control bytes.
    const std::vector<std::string> nouns = {"Zoë Ångström", "say \"hi\" \\ back", "Zoë Ångström",
                                            std::string("tab\there\x01\x1f\x7f")};
    ASSERT_TRUE(set_proper_nouns(*db_, nouns));
    EXPECT_EQ(stored_value("proper_nouns_custom"),
              "[\"Zoë Ångström\",\"say \\\"hi\\\" \\\\ back\",\"Zoë Ångström\","
              "\"tab\\there\\u0001\\u001f\x7f\"]");
    auto back = get_proper_nouns(*db_);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, nouns);
}

TEST_F(SettingsStore, NonJsonListFailsUntilRepaired) {
    // set_setting stores the text as is, so the list reader later meets non-JSON text.
    ASSERT_TRUE(set_setting(*db_, "proper_nouns_custom", "Anna, Bob"));
    auto broken = get_proper_nouns(*db_);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
    // Writing a list through set_proper_nouns replaces the bad text and reading works again.
    ASSERT_TRUE(set_proper_nouns(*db_, {"Anna"}));
    EXPECT_EQ(get_proper_nouns(*db_).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"Anna"});
}

TEST(ProperNounReader, AcceptsOnlyAnArrayOfStrings) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Whitespace around the array is allowed; trailing text, a second array, objects, bare
    // strings, non-string items, trailing commas, a leading byte-order mark and empty text are
    // rejected.
    const Case cases[] = {
        {" [ \"a\" ,\n\t\"b\" ] \r\n", true},
        {"[]", true},
        {"[\"a\"] x", false},
        {"[\"a\"][\"b\"]", false},
        {"{\"a\":1}", false},
        {"\"a\"", false},
        {"[1]", false},
        {"[\"a\",null]", false},
        {"[\"a\",]", false},
        {"\xEF\xBB\xBF[\"a\"]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto r = parse_proper_nouns(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (!r) {
            // Every rejection carries a message.
            EXPECT_FALSE(r.error().empty());
        }
    }
}

TEST_F(SettingsStore, PoisonedLockRefusesEveryOperation) {
    poison(*db_);
    const std::string kPoisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(get_settings(*db_).error(), kPoisoned);
    EXPECT_EQ(set_setting(*db_, "hotkey", "x").error(), kPoisoned);
    EXPECT_EQ(get_proper_nouns(*db_).error(), kPoisoned);
    EXPECT_EQ(set_proper_nouns(*db_, {"x"}).error(), kPoisoned);
    EXPECT_EQ(query_setting(*db_, "hotkey").error(), kPoisoned);
    // The token write fails on the lock before any key work.
    EXPECT_EQ(set_setting(*db_, "auth_token", kToken).error(), kPoisoned);
    EXPECT_FALSE(fs::exists(*token_key_path())) << "nothing done, not even a key made";
    // The seeded hotkey is still stored, so the refused write changed nothing.
    EXPECT_EQ(stored_value("hotkey"), "CmdOrCtrl+Shift+Space");
}

TEST_F(SettingsStore, DatabaseErrorsPassSqlitesText) {
    exec_sql("DROP TABLE settings");
    auto map = get_settings(*db_);
    ASSERT_FALSE(map);
    // SQLite's own message is passed through unchanged.
    EXPECT_EQ(map.error(), "no such table: settings");
    EXPECT_EQ(set_setting(*db_, "k", "v").error(), "no such table: settings");
    // A missing table is an unreadable row for the list: empty, no error.
    EXPECT_TRUE(get_proper_nouns(*db_).value_or(std::vector<std::string>{"?"}).empty());
}

// Settings written by hand or by other tools: every value is read as SQLite converts it to
// text; one that gives no text is left out and logged by its key alone.
TEST(SettingsValues, NonTextValuesAreReadAsTextOrSkippedByKey) {
    // Each case prepares the settings table, names values that must read back as text, and names
    // keys that must be skipped and logged.
    struct Case {
        const char* what;
        const char* before_start;  // SQL run on the file before the database starts
        const char* after_start;
        std::vector<std::pair<std::string, std::string>> expected;  // key, value read
        std::vector<std::string> skipped;                           // keys logged
        size_t size;                                                // members of the map
    };
    // Case one adds three rows to the 13 seeded ones and skips one, giving 15; case two makes the
    // table before start with integer affinity, so 750 reads as "750", and its NULL row is
    // skipped, leaving 13.
    const Case cases[] = {
        {"a BLOB among text values",
         "",
         "INSERT INTO settings VALUES ('blob_utf8', CAST('Zoë' AS BLOB));"
         "INSERT INTO settings VALUES ('blob_bytes', X'00FF10FE');"
         "INSERT INTO settings VALUES ('real_value', 2.5);",
         {{"blob_utf8", "Zoë"}, {"real_value", "2.5"}, {"hotkey", "CmdOrCtrl+Shift+Space"}},
         {"blob_bytes"},
         15},
        {"a value column of integers",
         "CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER);"
         "INSERT INTO settings VALUES ('no_value', NULL);",
         "UPDATE settings SET value = 750 WHERE key = 'hotkey_hold_ms';",
         {{"hotkey_hold_ms", "750"}, {"auto_paste", "true"}, {"language", "auto"}},
         {"no_value"},
         13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home and no XDG_DATA_HOME per case, so each case starts from an empty data
        // folder.
        NoXdgDataHome no_xdg;
        TempHome home;
        // An empty before_start string means the store creates the table itself.
        if (*c.before_start) {
            // The data folder must exist before SQL is run on the database file inside it.
            fs::create_directories(data_folder());
            exec_sql(c.before_start);
        }
        auto db = start_database();
        exec_sql(c.after_start);
        // Capture starts after startup, so only lines logged by the reads below are counted.
        LogCapture log;
        auto map = get_settings(*db);
        ASSERT_TRUE(map) << map.error();
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(map->value(key, "<missing>"), value) << key;
            EXPECT_EQ(query_setting(*db, key).value_or("<failed>"), value) << key;
            EXPECT_EQ(read_setting(key).value_or("<failed>"), value) << key;
        }
        std::vector<std::string> lines = log.lines();
        // The extra per-key reads in the loop above must log nothing, or this count breaks.
        ASSERT_EQ(lines.size(), c.skipped.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < c.skipped.size(); ++i) {
            EXPECT_FALSE(map->contains(c.skipped[i]));
            EXPECT_EQ(lines[i], "[settings] Skipped the setting " + c.skipped[i] +
                                    ": its value cannot be read as text");
        }
        EXPECT_EQ(map->size(), c.size) << map->dump();
    }
}
