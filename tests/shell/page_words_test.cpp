// The product's settings page in WebKitGTK in the German interface, as a screen reader finds it:
// the names and tooltips of its controls, its headings and the history's times and dates, read
// from the accessibility tree on a session bus of the test's own. The rows are the program's own
// database rows, listed by its own commands; the zone is UTC, so the times are known.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "accessibility_tree.h"
#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "keyboard.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

json page(const std::string& body) { return page_value("settings", body); }

// The tree's objects in web pages that have a name or a description.
std::vector<json> named(const json& tree) {
    std::vector<json> out;
    for (const auto& o : tree["named"]) out.push_back(o);
    return out;
}

bool has(const json& tree, const std::string& role, const std::string& name) {
    for (const auto& o : named(tree))
        if (o["role"] == role && o["name"] == name) return true;
    return false;
}

bool has_description(const json& tree, const std::string& description) {
    for (const auto& o : named(tree))
        if (o.value("description", "") == description) return true;
    return false;
}

// Names and tooltips of the English interface that the German one must not say.
// (The vocabulary tab has no German word: it is "Vocabulary" there.)
const std::vector<std::string> kEnglish = {"Sign out",
                                           "Minimize",
                                           "Maximize",
                                           "Close",
                                           "More",
                                           "Click to change shortcut",
                                           "Click to set a shortcut",
                                           "Disable this shortcut"};

void expect_no_english(const json& tree) {
    for (const auto& o : named(tree))
        for (const std::string& english : kEnglish) {
            EXPECT_NE(o["name"], english) << o.dump();
            EXPECT_NE(o.value("description", ""), english) << o.dump();
        }
}

class PageWordsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before the web processes start, which take the zone with them.
        ::setenv("TZ", "UTC", 1);
        ASSERT_TRUE(start_private_display("1024x768x24"));
        ASSERT_TRUE(start_private_bus());
        // The test environment keeps the programs it runs off the accessibility bus.
        ::unsetenv("NO_AT_BRIDGE");
        {
            auto db = try_init_database();
            ASSERT_TRUE(db) << db.error();
            for (auto [k, v] : {std::pair{"onboarding_complete", "true"},
                                {"autostart_initialized", "true"},
                                {"interface_language", "de"},
                                {"auth_token", "tok-words"},
                                {"auth_user_name", "Erika Mustermann"},
                                {"auth_user_email", "erika@example.org"}})
                ASSERT_TRUE(set_setting(**db, k, v)) << k;
            auto conn = (*db)->conn.lock();
            ASSERT_TRUE(conn);
            ASSERT_TRUE(sqlite::execute(**conn, "DELETE FROM history"));
            for (auto [text, at] : {std::pair{"erste Notiz", "2026-12-14 15:27:00"},
                                    std::pair{"ohne Datum", "not a date"}}) {
                auto done = sqlite::execute(**conn,
                                            "INSERT INTO history (raw_text, audio_path, "
                                            "created_at) VALUES (?1, 'a.opus', ?2)",
                                            {std::string(text), std::string(at)});
                ASSERT_TRUE(done) << done.error();
            }
        }
        start_test_app();
        GtkWindow* w = shell::gtk_window_for("settings");
        gtk_window_resize(w, 900, 640);
        gtk_widget_show(GTK_WIDGET(w));
        webkit_web_view_load_uri(shell::web_view_for("settings"),
                                 "murmelix-app://localhost/product-index.html");
        ASSERT_TRUE(pump_until([] {
            return page("return !!document.querySelector('nav button[data-tab-id=history]');") ==
                   json(true);
        })) << "the settings page did not come up";
    }

    static void open_tab(const char* id) {
        ASSERT_EQ(page(std::string("const b = document.querySelector('nav button[data-tab-id=") +
                       id + "]'); b?.click(); return !!b;"),
                  json(true));
        ASSERT_TRUE(pump_until([&] {
            return page("return document.querySelector('main')?.dataset.tab;") == json(id);
        })) << id;
    }
};

TEST_F(PageWordsTest, TheFrameAndTheHistoryAreNamedInGerman) {
    ASSERT_NO_FATAL_FAILURE(open_tab("history"));
    ASSERT_TRUE(pump_until([] {
        return page("return document.querySelectorAll('[data-testid=history-entry]').length;") ==
               json(2);
    })) << "the stored rows are not listed: "
        << page("return document.querySelector('main')?.innerText;");
    const json tree = accessibility_tree_when(
        [](const json& t) { return has(t, "push button", "Abmelden"); }, "no sign-out button");
    for (const char* name : {"Vocabulary", "Abmelden", "Minimieren", "Maximieren", "Schließen"})
        EXPECT_TRUE(has(tree, "push button", name)) << name << " in " << tree["named"].dump();
    // A button that opens a menu is a combo box to the reader.
    EXPECT_TRUE(has(tree, "combo box", "Mehr")) << tree["named"].dump();
    // A row is named by its time, then its text; the headings keep their own case.
    std::vector<std::string> items;
    for (const auto& item : tree["items"]) items.push_back(item["name"]);
    EXPECT_EQ(items, (std::vector<std::string>{"ohne Datum", "15:27 erste Notiz"}));
    std::vector<json> headings;
    for (const auto& o : named(tree))
        if (o["role"] == "heading" && o["name"] != "Verlauf") headings.push_back(o);
    EXPECT_EQ(json(headings), json::parse(R"([
        {"role": "heading", "name": "Unbekanntes Datum", "text": "Unbekanntes Datum"},
        {"role": "heading", "name": "14.12.2026", "text": "14.12.2026"}])"));
    expect_no_english(tree);

    // The open menu of a row, from the keyboard.
    ASSERT_EQ(page("const b = document.querySelector('[data-testid=entry-menu-button]'); "
                   "b.focus(); return document.activeElement === b;"),
              json(true));
    ASSERT_TRUE(press({.key = "Return"}));
    accessibility_tree_when([](const json& t) { return has(t, "menu", "Mehr"); },
                            "the open menu is not named in German");
    ASSERT_TRUE(press({.key = "Escape"}));
}

TEST_F(PageWordsTest, TheShortcutFieldsSayWhatAClickDoesInGerman) {
    // (Their clear buttons are inside the field's button, where readers see only the field.)
    ASSERT_NO_FATAL_FAILURE(open_tab("settings"));
    ASSERT_TRUE(pump_until([] {
        return page("return document.querySelectorAll('[data-shortcut-field] kbd').length > 0;") ==
               json(true);
    })) << "the shortcut fields show no shortcut";
    const json tree = accessibility_tree_when(
        [](const json& t) { return has_description(t, "Klicken, um das Tastenkürzel zu ändern"); },
        "the shortcut fields' tooltips are not in German");
    // Section headings are drawn in capitals and said in their own case.
    EXPECT_TRUE(has(tree, "heading", "Tastenkürzel")) << tree["named"].dump();
    for (const auto& o : named(tree))
        if (o["role"] == "heading") {
            EXPECT_EQ(o["text"], o["name"]) << o.dump();
        }
    expect_no_english(tree);
}

}  // namespace
}  // namespace mx::test
