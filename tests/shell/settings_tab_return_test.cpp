// The product's settings page in WebKitGTK comes back on the tab the user had when its web
// process ends: the real shell on an X server and a session bus of the test's own, the tab chosen
// from the keyboard in the sidebar (XTest) or through the tray menu's path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "keyboard.h"
#include "lib/setup.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "shell/testing.h"
#include "window_focus.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

json page(const std::string& body) { return page_value("settings", body); }

// The tab the page shows, and the one its sidebar marks; null while no main view is up.
json shown_tab() {
    return page(
        "const main = document.querySelector('main[data-tab]'); return main ? [main.dataset.tab, "
        "document.querySelector('nav button[aria-current=page]')?.dataset.tabId ?? null] : "
        "null;");
}

bool shows(const std::string& tab) { return shown_tab() == json::array({tab, tab}); }

// Ends the settings page's web process and waits for a new page with its main view.
void end_and_wait() {
    ASSERT_EQ(page("window.before = true; return true;"), json(true));
    webkit_web_view_terminate_web_process(shell::web_view_for("settings"));
    ASSERT_TRUE(pump_until(
        [] {
            return page("return !window.before && !!document.querySelector('main[data-tab]');") ==
                   json(true);
        },
        90s))
        << "the settings page did not come back";
}

class SettingsTabReturnTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        ASSERT_TRUE(start_private_bus());
        {
            auto db = try_init_database();
            ASSERT_TRUE(db) << db.error();
            for (auto [k, v] :
                 {std::pair{"onboarding_complete", "true"}, {"autostart_initialized", "true"}})
                ASSERT_TRUE(set_setting(**db, k, v)) << k;
        }
        // A page that ended often is not left down for long here.
        shell::testing::set_first_page_pause(1s);
        start_test_app();
        GtkWindow* w = shell::gtk_window_for("settings");
        gtk_widget_show(GTK_WIDGET(w));
        webkit_web_view_load_uri(shell::web_view_for("settings"),
                                 "murmelix-app://localhost/product-index.html");
        ASSERT_TRUE(pump_until([] { return shows("settings"); }, 60s))
            << "the settings page did not come up";
        ASSERT_TRUE(give_keyboard(GTK_WIDGET(w))) << "the settings window did not get the keyboard";
    }

    // The sidebar's button of `tab` pressed from the keyboard.
    static void choose_in_sidebar(const std::string& tab) {
        ASSERT_EQ(page("const b = document.querySelector('nav button[data-tab-id=" + tab +
                       "]'); b.focus(); return document.activeElement === b;"),
                  json(true));
        ASSERT_TRUE(press({.key = "Return"}));
        ASSERT_TRUE(pump_until([&] { return shows(tab); })) << tab << ": " << shown_tab().dump();
    }
};

TEST_F(SettingsTabReturnTest, ThePageComesBackOnTheTabTheUserHad) {
    struct Case {
        const char* tab;
        bool from_tray;
    };
    for (const Case c : {Case{"history", false}, Case{"account", true}, Case{"vocabulary", false},
                         Case{"about", true}, Case{"settings", false}}) {
        SCOPED_TRACE(std::string(c.tab) + (c.from_tray ? " from the tray" : " from the sidebar"));
        if (c.from_tray) {
            on_tray_menu_event(c.tab);
            ASSERT_TRUE(pump_until([&] { return shows(c.tab); })) << shown_tab().dump();
        } else {
            ASSERT_NO_FATAL_FAILURE(choose_in_sidebar(c.tab));
        }
        ASSERT_NO_FATAL_FAILURE(end_and_wait());
        EXPECT_TRUE(pump_until([&] { return shows(c.tab); }, 10s))
            << "came back on " << shown_tab().dump();
    }
    // Ended twice in a row, the second time before the user did anything; by now the page has
    // ended often, so it may come back after a pause.
    ASSERT_NO_FATAL_FAILURE(choose_in_sidebar("history"));
    ASSERT_NO_FATAL_FAILURE(end_and_wait());
    ASSERT_NO_FATAL_FAILURE(end_and_wait());
    EXPECT_TRUE(pump_until([] { return shows("history"); }, 10s))
        << "came back on " << shown_tab().dump();
}

}  // namespace
}  // namespace mx::test
