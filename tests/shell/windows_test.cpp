// The two windows as a person meets them on a desktop of the test's own X server, under a
// window manager (openbox) and without one: the overlay shown for a dictation leaves the
// keyboard where it is; a page of it can take the keyboard (the language picker) and give it
// back to the application that had it, where the next paste lands; the transparent windows
// show the desktop through a compositor and a colour of their own without one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../e2e/desktop_background.h"
#include "desktop_session.h"
#include "harness.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "target_window.h"
#include "test_support.h"

// Last: Xlib's macros clash with names above.
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

constexpr const char* kWithoutWindowManager = "MX_WINDOWS_TEST_WITHOUT_WM";

class WindowsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        if (!std::getenv(kWithoutWindowManager)) {
            wm_ = start_window_manager();
            ASSERT_TRUE(wm_) << "openbox did not start";
        }
        start_test_app();
    }
    static void TearDownTestSuite() { wm_.reset(); }

    void TearDown() override {
        EXPECT_EQ(page_js("recorder", "return (await t.invoke('hide_recorder')).ok;"), "true");
    }

    // Everything asked of the X server and the window manager so far has been done, and GTK
    // has seen what came of it.
    static void settle() {
        gdk_display_sync(gdk_display_get_default());
        if (wm_) {
            EXPECT_TRUE(window_manager_caught_up()) << "the window manager did not answer";
        }
        gdk_display_sync(gdk_display_get_default());
        pump_until([] { return !gtk_events_pending(); }, std::chrono::seconds(5));
    }

    static unsigned long xid(GtkWidget* w) {
        return gdk_x11_window_get_xid(gtk_widget_get_window(w));
    }

    // Whether the window manager names `w` the active window within the wait's deadline. It
    // says so in a property of the root window, whose changes GDK is made to hear.
    static testing::AssertionResult becomes_active(GtkWidget* w) {
        GdkWindow* root = gdk_get_default_root_window();
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) |
                                                              GDK_PROPERTY_CHANGE_MASK));
        if (wait_on_loop([&] { return active_window() == xid(w); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "the window manager's active window is " << active_window() << ", not " << xid(w);
    }

    // The overlay as a dictation shows it.
    static void show_overlay() {
        ASSERT_EQ(page_js("recorder", "return (await t.invoke('show_recorder')).ok;"), "true");
        ASSERT_TRUE(pump_until([] {
            return gtk_widget_get_mapped(GTK_WIDGET(shell::gtk_window_for("recorder")));
        })) << "the overlay was not shown";
        settle();
    }

    // A stand-in for the language picker: a search field that, once the page has the
    // keyboard, gets it; every key the page sees is kept.
    static std::string open_picker() {
        return page_js("recorder", R"(
            document.body.innerHTML = '<input id="search">';
            window.keys = [];
            addEventListener("keydown", (e) => keys.push(e.key));
            const r = await t.invoke("plugin:window|set_focus", {label: "recorder"});
            document.getElementById("search").focus();
            return r.ok;)");
    }
    static std::string close_picker() {
        return page_js("recorder", R"(
            const r = await t.invoke("plugin:window|set_focusable", {label: "recorder", value: false});
            return r.ok;)");
    }
    static bool page_has_keyboard() {
        return page_js("recorder", "return document.hasFocus();", kPollJs) == "true";
    }

    static inline std::unique_ptr<DesktopProgram> wm_;
};

TEST_F(WindowsTest, ThePickerTakesTheKeyboardAndGivesItBackToTheApplication) {
    TargetWindow entry;
    ASSERT_TRUE(entry.focus());
    if (wm_) {
        ASSERT_TRUE(becomes_active(entry.window()));
    }

    // Shown for a dictation, the overlay leaves the keyboard with the application.
    show_overlay();
    EXPECT_TRUE(entry.has_focus());
    if (wm_) {
        EXPECT_EQ(active_window(), xid(entry.window()));
    }

    ASSERT_EQ(open_picker(), "true");
    ASSERT_TRUE(pump_until(page_has_keyboard)) << "the overlay did not get the keyboard";
    type_keys({XK_d, XK_e, XK_Escape});
    EXPECT_TRUE(pump_until([] {
        return page_js("recorder", "return keys.join(',');", kPollJs) == R"("d,e,Escape")";
    })) << page_js("recorder", "return keys;");
    EXPECT_EQ(page_js("recorder", "return document.getElementById('search').value;"), R"("de")");

    ASSERT_EQ(close_picker(), "true");
    EXPECT_TRUE(pump_until([&] { return entry.has_focus(); }))
        << "the keyboard did not come back to the application";
    // The window manager names the active window after the focus has moved.
    if (wm_) {
        EXPECT_TRUE(becomes_active(entry.window()));
    }

    // The next paste lands in the application, and nothing typed into the picker did.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted", -1);
    EXPECT_EQ(page_js("recorder", "return (await t.invoke('simulate_paste')).ok;"), "true");
    EXPECT_TRUE(pump_until([&] { return entry.text() == "pasted"; })) << entry.text();
}

TEST_F(WindowsTest, AnApplicationChosenMeanwhileKeepsTheKeyboard) {
    TargetWindow first;
    ASSERT_TRUE(first.focus());
    show_overlay();
    ASSERT_EQ(open_picker(), "true");
    ASSERT_TRUE(pump_until(page_has_keyboard)) << "the overlay did not get the keyboard";

    TargetWindow chosen;  // the user clicks into another application
    ASSERT_TRUE(chosen.focus());
    ASSERT_EQ(close_picker(), "true");
    settle();
    EXPECT_TRUE(chosen.has_focus());
    EXPECT_FALSE(first.has_focus());
    if (wm_) {
        EXPECT_TRUE(becomes_active(chosen.window()));
    }
}

// The user's click has given another application the keyboard, and the window manager, held up
// as on a loaded machine, has not named it its active window yet when the picker closes: the
// keyboard stays where the user put it.
TEST_F(WindowsTest, AnApplicationChosenBeforeTheWindowManagerSaysSoKeepsTheKeyboard) {
    if (!wm_) GTEST_SKIP() << "run under the window manager";
    TargetWindow first, chosen;
    ASSERT_TRUE(chosen.focus());  // mapped by the window manager while it runs
    ASSERT_TRUE(first.focus());
    show_overlay();
    ASSERT_EQ(open_picker(), "true");
    ASSERT_TRUE(pump_until(page_has_keyboard)) << "the overlay did not get the keyboard";

    ASSERT_EQ(::kill(wm_->pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{wm_->pid()};
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XSetInputFocus(x, xid(chosen.window()), RevertToParent, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(pump_until([&] { return chosen.has_focus(); })) << "the click's focus did not come";
    ASSERT_EQ(close_picker(), "true");
    ::kill(wm_->pid(), SIGCONT);
    settle();
    EXPECT_TRUE(chosen.has_focus());
    EXPECT_FALSE(first.has_focus());
}

// A window manager held up for longer than a quiet machine's waits, as a loaded one is: the
// application's window still comes up and gets the keyboard once it goes on.
TEST_F(WindowsTest, AnApplicationGetsTheKeyboardFromAWindowManagerHeldUpForSeconds) {
    if (!wm_) GTEST_SKIP() << "run under the window manager";
    ASSERT_EQ(::kill(wm_->pid(), SIGSTOP), 0);
    std::thread resume([pid = wm_->pid()] {
        std::this_thread::sleep_for(std::chrono::seconds(12));
        ::kill(pid, SIGCONT);
    });
    TargetWindow held;
    const bool focused = held.focus();
    resume.join();
    EXPECT_TRUE(focused) << "the window did not get the keyboard";
    EXPECT_TRUE(becomes_active(held.window()));
}

TEST_F(WindowsTest, AWindowCommandRefusesAMissingValue) {
    EXPECT_EQ(page_js("recorder", R"(
        return await t.invoke("plugin:window|set_focusable", {label: "recorder"});)"),
              R"({"ok":false,"value":"invalid args `value` for command `set_focusable`: command )"
              R"(set_focusable missing required key value"})");
}

// A point just inside a window's corner, on the screen; top or bottom, right.
std::pair<int, int> inside_corner(const char* label, bool top) {
    GtkWindow* w = shell::gtk_window_for(label);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(w));
    return {x + width - 4, top ? y + 4 : y + height - 4};
}

TEST_F(WindowsTest, TransparentWindowsShowTheDesktopOnlyThroughACompositor) {
    if (!wm_) GTEST_SKIP() << "run under the window manager";
    constexpr std::uint32_t kDesktop = 0x3366cc;
    ASSERT_TRUE(paint_desktop(kDesktop));
    show_overlay();
    ASSERT_EQ(page_js("settings", R"(
        return (await t.invoke("plugin:window|show", {label: "settings"})).ok;)"),
              "true");
    ASSERT_TRUE(pump_until(
        [] { return gtk_widget_get_mapped(GTK_WIDGET(shell::gtk_window_for("settings"))); }));
    settle();
    struct Case {
        const char* label;
        bool top;
        unsigned long own;  // the window's own colour where nothing shows through
    };
    const Case cases[] = {{"recorder", false, 0x27272a}, {"settings", true, 0xfaf7f3}};
    auto all_show = [&](bool desktop) {
        return pump_until([&] {
            for (const auto& c : cases) {
                auto [x, y] = inside_corner(c.label, c.top);
                if (screen_pixel(x, y) != (desktop ? kDesktop : c.own)) return false;
            }
            return true;
        });
    };
    auto seen = [&] {
        std::string out;
        for (const auto& c : cases) {
            auto [x, y] = inside_corner(c.label, c.top);
            out += fmt::format("{} {:06x}; ", c.label, screen_pixel(x, y));
        }
        return out;
    };
    EXPECT_TRUE(all_show(false)) << "without a compositor: " << seen();

    auto compositor = start_compositor();
    ASSERT_TRUE(compositor) << "xcompmgr did not start";
    EXPECT_TRUE(all_show(true)) << "with a compositor: " << seen();

    ASSERT_TRUE(stop_compositor(compositor));
    EXPECT_TRUE(all_show(false)) << "once the compositor has gone: " << seen();
    page_js("settings", R"(await t.invoke("plugin:window|hide", {label: "settings"});)");
}

// The same walk where no window manager runs: the input focus is set directly.
TEST_F(WindowsTest, WithoutAWindowManagerTheKeyboardComesBackAsWell) {
    if (std::getenv(kWithoutWindowManager)) GTEST_SKIP() << "run by the parent";
    ::setenv(kWithoutWindowManager, "1", 1);
    auto r = run_command(
        {"/proc/self/exe",
         "--gtest_filter=WindowsTest.ThePickerTakesTheKeyboardAndGivesItBackToTheApplication:"
         "WindowsTest.AnApplicationChosenMeanwhileKeepsTheKeyboard"});
    ::unsetenv(kWithoutWindowManager);
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
}  // namespace mx::test
