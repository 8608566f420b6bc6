// The tray on the test session's X display and D-Bus (no panel shows it): the menu as
// built, chosen entries, a rebuild in another language, and the icon's fallback.
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "test_support.h"

namespace mx {
namespace {

std::vector<std::string> g_chosen;

void start() {
    static bool done = [] {
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr);
    }();
    ASSERT_TRUE(done);
}

void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::pair<int, int> png_size(const std::string& file) {
    GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!p) return {0, 0};
    std::pair<int, int> s{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
    g_object_unref(p);
    return s;
}

TEST(TrayTest, MenuEntriesChoicesAndRebuild) {
    if (std::getenv("MX_TRAY_FALLBACK_CHILD")) GTEST_SKIP();
    start();
    ASSERT_TRUE(create_tray({.on_event = [](const std::string& id) { g_chosen.push_back(id); }}));
    EXPECT_EQ(tray_title(), "Murmelix");
    EXPECT_EQ(png_size(tray_icon_file()), std::make_pair(44, 44));
    const std::vector<TrayEntry> start_menu = {{"settings", "Settings...", "CmdOrCtrl+,"},
                                               {"history", "History", ""},
                                               {"account", "Account", ""},
                                               {"about", "About", ""},
                                               {"check_updates", "Check for Updates", ""},
                                               {"-", "", ""},
                                               {"quit", "Quit Murmelix", "CmdOrCtrl+Q"}};
    EXPECT_EQ(tray_menu_entries(), start_menu);

    for (const char* id : {"history", "check_updates", "settings"})
        EXPECT_TRUE(activate_tray_entry(id));
    EXPECT_FALSE(activate_tray_entry("-"));
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"history", "check_updates", "settings"}));

    // From the command thread while the loop turns; texts used as they come.
    std::thread t([] {
        rebuild_tray_menu({"Einstellungen", "Verlauf", "Konto",
                           "\xc3\x9c"
                           "ber",
                           "Nach Updates suchen", ""});
    });
    while (tray_menu_entries().front().label != "Einstellungen...") {
        pump();
        g_usleep(1000);
    }
    t.join();
    const std::vector<TrayEntry> german = {{"settings", "Einstellungen...", "CmdOrCtrl+,"},
                                           {"history", "Verlauf", ""},
                                           {"account", "Konto", ""},
                                           {"about",
                                            "\xc3\x9c"
                                            "ber",
                                            ""},
                                           {"check_updates", "Nach Updates suchen", ""},
                                           {"-", "", ""},
                                           {"quit", " Murmelix", "CmdOrCtrl+Q"}};
    EXPECT_EQ(tray_menu_entries(), german);
    g_chosen.clear();
    EXPECT_TRUE(activate_tray_entry("about"));
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"about"}));
    rebuild_tray_menu({"", "H", "A", "B", "C", "Q"});
    EXPECT_EQ(tray_menu_entries().front().label, "...");
}

// Run in a process of its own (the tray is made once per process).
TEST(TrayTest, IconThatDoesNotDecodeFallsBackToTheWindowIcon) {
    if (!std::getenv("MX_TRAY_FALLBACK_CHILD")) {
        setenv("MX_TRAY_FALLBACK_CHILD", "1", 1);
        auto r = test::run_command({"/proc/self/exe", "--gtest_filter=TrayTest.IconThat*"});
        unsetenv("MX_TRAY_FALLBACK_CHILD");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return;
    }
    start();
    // Before any tray exists, a rebuild changes nothing.
    rebuild_tray_menu({"a", "b", "c", "d", "e", "f"});
    EXPECT_TRUE(tray_menu_entries().empty());
    std::vector<unsigned char> rgba(32 * 32 * 4, 200);
    ASSERT_TRUE(create_tray({.png = "not a png",
                             .fallback_rgba = rgba,
                             .fallback_width = 32,
                             .fallback_height = 32,
                             .on_event = nullptr}));
    EXPECT_EQ(png_size(tray_icon_file()), std::make_pair(32, 32));
}

}  // namespace
}  // namespace mx
