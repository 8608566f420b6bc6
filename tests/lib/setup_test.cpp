// The setup hook in the real program: its log lines, the shortcut failure that start-up
// survives, whether the settings window is shown, and quitting from the tray.
#include "lib/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "desktop_session.h"
#include "lib/app_error.h"
#include "test_support.h"
#include "x11_windows.h"

namespace mx {
namespace {

using namespace mx::test;
using namespace std::chrono_literals;

// The real program with `args`, standard error collected.
ChildProcess start_program(const std::vector<std::string>& args) {
    return ChildProcess({.args = args});
}

// The line that says how registering the shortcuts went.
bool hotkeys_outcome(const std::string& line) {
    return line.find("[hotkeys]") != std::string::npos ||
           line.find("[setup] Failed") != std::string::npos;
}

// Visible windows of `pid`, one id a line.
std::string visible_windows(pid_t pid) {
    std::string out;
    for (const auto& id : viewable_windows(pid)) out += id + "\n";
    return out;
}

// Waits until the setup hook has run: the program has handled an event sent after its
// shortcut line, so a window it showed is mapped by then.
void wait_for_setup(ChildProcess& s) {
    ASSERT_TRUE(s.wait_for_line(hotkeys_outcome, 30s)) << s.err();
    std::string settings;
    ASSERT_TRUE(wait_for_windows([&] {
        return !(settings = window_with_role(s.pid(), "settings")).empty();
    })) << "no settings window\n"
        << s.err();
    ASSERT_TRUE(program_caught_up(std::stoul(settings, nullptr, 0))) << s.err();
}

TEST(SetupTest, FreshStartLogsTheDefaultsAndShowsTheSettingsWindow) {
    TempHome home;
    auto s = start_program({});
    wait_for_setup(s);
    EXPECT_NE(
        s.err().find(
            "[setup] Dictate hotkey: CmdOrCtrl+Shift+Space / Paste hotkey: Control+Shift+L\n"),
        std::string::npos)
        << s.err();
    EXPECT_NE(visible_windows(s.pid()), "") << s.err();
}

TEST(SetupTest, AtLoginOrAfterOnboardingNothingIsShown) {
    struct Case {
        std::vector<std::string> args;
        const char* onboarding;
    };
    const Case cases[] = {{{"--autostart"}, nullptr}, {{}, "true"}, {{"--autostart"}, "true"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "user start" : "at login");
        TempHome home;
        if (c.onboarding) {
            auto db = try_init_database();
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(set_setting(**db, "onboarding_complete", c.onboarding));
        }
        auto s = start_program(c.args);
        wait_for_setup(s);
        EXPECT_EQ(visible_windows(s.pid()), "");
    }
}

// In a Wayland session the overlay comes up by itself at a start in the tray, once its page
// listens, to say that the shortcuts and the paste reach only X11 programs.
TEST(SetupTest, AStartInAWaylandSessionSaysSoInTheOverlay) {
    const std::vector<std::string> sessions[] = {{"XDG_SESSION_TYPE=wayland"},
                                                 {"WAYLAND_DISPLAY=wayland-0"}};
    for (const auto& env : sessions) {
        SCOPED_TRACE(env[0]);
        TempHome home;
        ChildProcess s({.args = {"--autostart"}, .env = env});
        wait_for_setup(s);
        EXPECT_TRUE(
            s.has_line("[setup] A Wayland session: the shortcuts and the paste reach "
                       "only X11 programs"))
            << s.err();
        std::string overlay;
        EXPECT_TRUE(wait_for_windows([&] {
            overlay = window_with_role(s.pid(), "recorder");
            return !overlay.empty() && visible_windows(s.pid()) == overlay + "\n";
        })) << "the overlay did not come up alone: "
            << visible_windows(s.pid()) << s.err();
    }
}

TEST(SetupTest, AnInvalidStoredShortcutIsLoggedAndStartUpGoesOn) {
    TempHome home;
    {
        auto db = try_init_database();
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(set_setting(**db, "hotkey", "Ctrl+\"Nope\"+"));
        ASSERT_TRUE(set_setting(**db, "paste_hotkey", "Control+Alt+Shift+F12"));
    }
    auto s = start_program({});
    const std::string want =
        "[setup] Failed to register hotkeys: AppError { message: \"Invalid dictate hotkey: "
        "Ctrl+\\\"Nope\\\"+\" }";
    ASSERT_TRUE(s.wait_for_line([&](const std::string& l) { return l.ends_with(want); }, 30s))
        << s.err();
    // The paste shortcut is in force all the same.
    EXPECT_TRUE(s.wait_for_line(
        "[hotkeys] Registered dictate=<not registered> paste=Control+Alt+Shift+F12", 30s))
        << s.err();
    // Start-up went on: the settings window comes up.
    EXPECT_TRUE(wait_for_windows([&] { return !visible_windows(s.pid()).empty(); }));
}

TEST(SetupTest, ErrorDebugForm) {
    EXPECT_EQ(app_error_debug(AppError{"a \"b\" \\ c\nd\x01"}),
              "AppError { message: \"a \\\"b\\\" \\\\ c\\nd\\u{1}\" }");
}

// Run in a child: quit ends the process at once with code 0.
TEST(SetupTest, QuitFromTheTrayEndsWithCodeZero) {
    if (!std::getenv("MX_QUIT_CHILD")) {
        setenv("MX_QUIT_CHILD", "1", 1);
        auto r = run_command({"/proc/self/exe", "--gtest_filter=SetupTest.QuitFromTheTray*"});
        unsetenv("MX_QUIT_CHILD");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output.find("after quit"), std::string::npos) << r.output;
        return;
    }
    std::thread worker([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    on_tray_menu_event("quit");
    std::printf("after quit\n");
    worker.join();
}

}  // namespace
}  // namespace mx
