// The setup hook in the real program: its log lines, the shortcut failure that start-up
// survives, whether the settings window is shown, and quitting from the tray.
#include "lib/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "db/database.h"
#include "db/settings_store.h"
#include "lib/app_error.h"
#include "test_support.h"

namespace mx {
namespace {

using namespace mx::test;

struct Started {
    pid_t pid = -1;
    fs::path err;
    std::string stderr_text() const { return read_text(err); }
};

Started start_program(const std::vector<std::string>& args, const TempDir& d) {
    Started s;
    s.err = d.path() / "stderr";
    s.pid = ::fork();
    if (s.pid == 0) {
        FILE* f = std::fopen(s.err.c_str(), "w");
        ::dup2(fileno(f), 2);
        std::vector<std::string> argv{(binary_dir() / "src/lib/murmelix").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& x : argv) a.push_back(x.data());
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    return s;
}

bool wait_for(const std::function<bool()>& done, int ms = 30000) {
    for (int i = 0; i < ms / 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Visible windows of `pid` (xdotool's search by process id).
std::string visible_windows(pid_t pid) {
    return run_command(
               {"timeout", "5", "xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)})
        .output;
}

void stop(const Started& s) {
    ::kill(s.pid, SIGKILL);
    int st;
    ::waitpid(s.pid, &st, 0);
}

TEST(SetupTest, FreshStartLogsTheDefaultsAndShowsTheSettingsWindow) {
    TempHome home;
    TempDir d;
    auto s = start_program({}, d);
    ASSERT_TRUE(wait_for([&] {
        return s.stderr_text().find("[hotkeys]") != std::string::npos ||
               s.stderr_text().find("[setup] Failed") != std::string::npos;
    })) << s.stderr_text();
    EXPECT_NE(
        s.stderr_text().find(
            "[setup] Dictate hotkey: CmdOrCtrl+Shift+Space / Paste hotkey: Control+Shift+L\n"),
        std::string::npos)
        << s.stderr_text();
    EXPECT_TRUE(wait_for([&] { return !visible_windows(s.pid).empty(); })) << s.stderr_text();
    stop(s);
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
        TempDir d;
        if (c.onboarding) {
            auto db = try_init_database();
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(set_setting(**db, "onboarding_complete", c.onboarding));
        }
        auto s = start_program(c.args, d);
        ASSERT_TRUE(wait_for([&] {
            return s.stderr_text().find("[hotkeys]") != std::string::npos ||
                   s.stderr_text().find("[setup] Failed") != std::string::npos;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(visible_windows(s.pid), "");
        stop(s);
    }
}

TEST(SetupTest, AnInvalidStoredShortcutIsLoggedAndStartUpGoesOn) {
    TempHome home;
    TempDir d;
    {
        auto db = try_init_database();
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(set_setting(**db, "hotkey", "Ctrl+\"Nope\"+"));
        ASSERT_TRUE(set_setting(**db, "paste_hotkey", "Control+Alt+Shift+F12"));
    }
    auto s = start_program({}, d);
    const std::string want =
        "[setup] Failed to register hotkeys: AppError { message: \"Invalid dictate hotkey: "
        "Ctrl+\\\"Nope\\\"+\" }\n";
    ASSERT_TRUE(wait_for([&] { return s.stderr_text().find(want) != std::string::npos; }))
        << s.stderr_text();
    EXPECT_EQ(s.stderr_text().find("[hotkeys] Registered"), std::string::npos);
    // Start-up went on: the settings window comes up.
    EXPECT_TRUE(wait_for([&] { return !visible_windows(s.pid).empty(); }));
    stop(s);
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
