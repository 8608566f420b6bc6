// The product's history tab in WebKitGTK shows the history as stored now: the settings window
// closed (hidden) and opened again from the tray, shown again, and a dictation stored by the
// recorder page while the tab is in view. The real shell on an X server and a session bus of the
// test's own, the rows the program's own database rows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/database.h"
#include "harness.h"
#include "lib/setup.h"
#include "page_input.h"
#include "shell/gtk_windows.h"
#include "test_support.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

json page(const std::string& body) { return page_value("settings", body); }

GtkWidget* window() { return GTK_WIDGET(shell::gtk_window_for("settings")); }

// The ids of the rows the tab lists, in order; null while it shows no list.
json listed() {
    return page(
        "const tab = document.querySelector('main[data-tab=history]'); if (!tab) return null; "
        "return [...tab.querySelectorAll('[data-testid=history-entry]')].map((li) => "
        "Number(li.dataset.entryId));");
}

bool lists(const std::vector<std::int64_t>& ids) {
    return pump_until([&] { return listed() == json(ids); });
}

// A dictation stored behind the page's back, as by a program run that the page did not hear.
std::int64_t store_row(const std::string& text) {
    auto db = try_init_database();
    EXPECT_TRUE(db) << db.error();
    if (!db) return 0;
    auto conn = (*db)->conn.lock();
    EXPECT_TRUE(conn);
    if (!conn) return 0;
    auto done = sqlite::execute(**conn, "INSERT INTO history (raw_text) VALUES (?1)", {text});
    EXPECT_TRUE(done) << done.error();
    return sqlite::last_insert_rowid(**conn);
}

// The window closed with its own Close button, which only hides it.
void close_window() {
    ASSERT_EQ(page("document.querySelector('button[aria-label=Close]').click(); return true;"),
              json(true));
    ASSERT_TRUE(pump_until([] { return !gtk_widget_get_visible(window()); }))
        << "the window did not hide";
    ASSERT_TRUE(pump_until([] { return page("return document.visibilityState;") == "hidden"; }))
        << "the page did not see the window go";
}

class HistoryCurrentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(start_with_product_settings());
        ASSERT_TRUE(pump_until([] {
            return page(
                       "const b = document.querySelector('nav button[data-tab-id=history]'); "
                       "b?.click(); return !!b;") == json(true);
        })) << "the settings page did not come up";
        ASSERT_TRUE(pump_until([] {
            return page("return !!document.querySelector('[data-testid=history-empty]');") ==
                   json(true);
        })) << "the empty history is not shown";
    }
};

TEST_F(HistoryCurrentTest, TheTabShowsTheHistoryAsItIsNow) {
    // Looked at empty, closed; dictations meanwhile; History chosen in the tray.
    ASSERT_NO_FATAL_FAILURE(close_window());
    const std::int64_t first = store_row("first"), second = store_row("second");
    on_tray_menu_event("history");
    EXPECT_TRUE(lists({second, first})) << "from the tray: " << listed().dump();

    // Closed again, another dictation, and the window shown without a tab chosen.
    ASSERT_NO_FATAL_FAILURE(close_window());
    const std::int64_t third = store_row("third");
    gtk_widget_show(window());
    EXPECT_TRUE(lists({third, second, first})) << "shown again: " << listed().dump();

    // Stored by the recorder page while the tab is in view.
    const json saved = json::parse(
        page_js("recorder", "return (await t.invoke('save_history', {rawText: 'fourth'})).value;"));
    ASSERT_TRUE(saved.is_number_integer()) << saved.dump();
    EXPECT_TRUE(lists({saved.get<std::int64_t>(), third, second, first}))
        << "stored while in view: " << listed().dump();
}

}  // namespace
}  // namespace mx::test
