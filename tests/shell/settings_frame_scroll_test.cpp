// The settings window's frame holds still under the mouse wheel: the product's page in WebKitGTK
// at the window's own size, the wheel turned through XTest on an X server of the test's own, as a
// person turns it, past the end of each tab's content.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "page_input.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "test_support.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

json page(const std::string& body) { return page_value("settings", body); }

// Where the frame is and how far the document and the tab's scrolling area are scrolled.
const std::string kPlace =
    "const frame = document.getElementById('root').firstElementChild.getBoundingClientRect();"
    "const el = {AREA}; return {frameTop: frame.top, frameBottom: frame.bottom, "
    "documentScroll: document.scrollingElement.scrollTop, windowScroll: window.scrollY, "
    "area: el ? Math.round(el.scrollTop) : null, areaEnd: el ? el.scrollHeight - el.clientHeight : "
    "null};";

json place(const std::string& area) {
    std::string body = kPlace;
    body.replace(body.find("{AREA}"), 6, area);
    return page(body);
}

// The place once a wheel's smooth scrolling has come to rest.
json settled(const std::string& area) {
    json now = place(area), before;
    pump_until([&] {
        pump_for(300ms);
        before = std::exchange(now, place(area));
        return now == before && now.is_object();
    });
    return now;
}

// A long history over many days, so that every day has its heading deep in the list.
void store_rows() {
    auto db = try_init_database();
    ASSERT_TRUE(db) << db.error();
    for (auto [k, v] :
         {std::pair{"onboarding_complete", "true"}, {"autostart_initialized", "true"}})
        ASSERT_TRUE(set_setting(**db, k, v)) << k;
    auto conn = (*db)->conn.lock();
    ASSERT_TRUE(conn);
    for (int n = 1; n <= 60; ++n) {
        auto done = sqlite::execute(
            **conn, "INSERT INTO history (raw_text, created_at) VALUES (?1, datetime('now', ?2))",
            {"dictation " + std::to_string(n), std::to_string(n - 60) + " days"});
        ASSERT_TRUE(done) << done.error();
    }
}

class SettingsFrameScrollTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        ASSERT_TRUE(start_private_bus());
        ASSERT_NO_FATAL_FAILURE(store_rows());
        start_test_app();
        GtkWindow* w = shell::gtk_window_for("settings");
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        ASSERT_EQ(std::pair(width, height), std::pair(720, 500)) << "not the window's own size";
        show_settings_with_keyboard();
        webkit_web_view_load_uri(shell::web_view_for("settings"),
                                 "murmelix-app://localhost/product-index.html");
        ASSERT_TRUE(pump_until(
            [] { return page("return !!document.querySelector('main[data-tab]');") == json(true); },
            60s))
            << "the settings page did not come up";
    }

    static void open_tab(const std::string& id) {
        ASSERT_EQ(page("const b = document.querySelector('nav button[data-tab-id=" + id +
                       "]'); b?.click(); return !!b;"),
                  json(true));
        ASSERT_TRUE(pump_until([&] {
            return page("return document.querySelector('main')?.dataset.tab;") == json(id);
        })) << id;
    }
};

TEST_F(SettingsFrameScrollTest, TheWheelPastTheEndOfEachTabLeavesTheFrameWhereItIs) {
    struct Case {
        const char* tab;
        // The area the pointer is over, which the wheel scrolls, and when it is ready.
        const char* area;
        const char* ready;
    };
    const std::string main = "document.querySelector('main')";
    const std::string list = "document.querySelector('[data-testid=history-list]')";
    for (const Case c :
         {Case{"settings", main.c_str(), "!!document.querySelector('[data-shortcut-field]')"},
          Case{"history", list.c_str(),
               "document.querySelectorAll('[data-testid=history-entry]').length > 0"},
          Case{"vocabulary", main.c_str(), "true"}, Case{"account", main.c_str(), "true"},
          Case{"about", main.c_str(), "true"}}) {
        SCOPED_TRACE(c.tab);
        ASSERT_NO_FATAL_FAILURE(open_tab(c.tab));
        ASSERT_TRUE(pump_until([&] {
            return page(std::string("return ") + c.ready + ";") == json(true);
        })) << "the tab did not fill: "
            << page("return document.querySelector('main').innerText.slice(0, 300);");
        const json start = settled(c.area);
        ASSERT_EQ(start["frameTop"], json(0)) << start.dump();

        // Down to the end of the content, however long it is, then on past it.
        json end = start;
        for (int turns = 0; turns < 10 && end["area"] != end["areaEnd"]; ++turns) {
            ASSERT_NO_FATAL_FAILURE(turn_wheel_over("settings", c.area, 20));
            end = settled(c.area);
        }
        ASSERT_EQ(end["area"], end["areaEnd"])
            << "the wheel did not scroll the tab: " << end.dump();
        ASSERT_NO_FATAL_FAILURE(turn_wheel_over("settings", c.area, 20));
        end = settled(c.area);
        EXPECT_EQ(end["frameTop"], json(0)) << end.dump();
        EXPECT_EQ(end["frameBottom"], json(500)) << end.dump();
        EXPECT_EQ(end["documentScroll"], json(0)) << end.dump();
        EXPECT_EQ(end["windowScroll"], json(0)) << end.dump();
        EXPECT_EQ(end["area"], end["areaEnd"]) << end.dump();

        ASSERT_NO_FATAL_FAILURE(
            turn_wheel_over("settings", c.area, -(20 + end["area"].get<int>() / 40)));
        const json back = settled(c.area);
        EXPECT_EQ(back["frameTop"], json(0)) << back.dump();
        EXPECT_EQ(back["area"], json(0)) << back.dump();
    }
}

}  // namespace
}  // namespace mx::test
