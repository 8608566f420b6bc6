// A page whose web process ends comes back: the real shell with the product's pages, on an X
// server and a session bus of the test's own, signed in to the loopback stand-in of the web
// service, dictating through the test environment's microphone. Each window's web process is
// ended (the settings page's by WebKit's own call, the recorder page's by SIGKILL, once while
// idle and once during a recording); each time the page is loaded again, a recording under way
// is cancelled, and the next press of the shortcut dictates. A page that keeps ending is left
// down for a pause that grows; while the recorder page is down the user is told on screen that
// dictation is off (a press of the shortcut tells it again), and then that it is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "asr/recording_state.h"
#include "db/database.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "harness.h"
#include "lib/dictation_notice.h"
#include "log_capture.h"
#include "microphone.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "shell/notice_window.h"
#include "shell/state_registry.h"
#include "shell/testing.h"
#include "shell/windows.h"
#include "standin_client.h"
#include "test_support.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first pause before a page that ended too often is loaded again, short for the test; the
// second is twice as long.
constexpr auto kFirstPause = 8s;

// The web processes of this process's pages.
std::set<pid_t> web_processes() {
    const std::vector<pid_t> all = web_processes_of(::getpid());
    return {all.begin(), all.end()};
}

size_t history_rows() {
    auto db = try_init_database();
    EXPECT_TRUE(db) << db.error();
    if (!db) return 0;
    auto rows = get_history(**db, 1000, 0);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? rows->size() : 0;
}

bool recording() {
    auto* state = shell::try_state<RecordingState>();
    auto on = state ? state->is_recording.with([](bool& v) { return v; }) : Result<bool>(false);
    return on && *on;
}

// The shell's loads of the page of `label` after an end, in the minute before the end it
// logged at `end`: those surely in it, and those at most. The shell takes the time of an end
// just before its line and that of a load just after, so one a hair over a minute before the
// line may be in the shell's minute too. The minute is the shell's, not this test's: on a
// loaded machine the test's steps between the ends can take longer than one.
struct LoadsInTheMinute {
    size_t surely = 0;
    size_t at_most = 0;
};
LoadsInTheMinute loads_in_the_minute(const std::string& label, Clock::time_point end) {
    LoadsInTheMinute n;
    for (const auto load : shell::testing::page_loads_after_ends(label)) {
        if (load >= end) continue;  // the load after this very end
        n.surely += end - load <= 1min;
        n.at_most += end - load <= 1min + 1s;
    }
    return n;
}

// At most five loads within a minute: the ends that may come before the page is left down.
constexpr int kMostEnds = 12;

// Ctrl and Shift held, Space tapped, then the modifiers let go, as a person does.
void press_dictation_shortcut() {
    ASSERT_EQ(run_command({"xdotool", "keydown", "ctrl+shift+space", "keyup", "space", "keyup",
                           "shift", "keyup", "ctrl"})
                  .exit_code,
              0);
}

class PageProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24")) << "Xvfb did not start";
        ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
        service_ = new StandIn;
        {
            auto db = try_init_database();
            ASSERT_TRUE(db) << db.error();
            for (auto [k, v] : {std::pair{"onboarding_complete", "true"},
                                {"autostart_initialized", "true"},
                                {"auth_token", "tok-pages"},
                                {"language", "en"}})
                ASSERT_TRUE(set_setting(**db, k, v)) << k;
            ASSERT_TRUE(set_setting(**db, "api_base_url", service_->base_url()));
        }
        shell::testing::set_first_page_pause(kFirstPause);
        start_test_app();
        for (auto [label, doc] : {std::pair("settings", "product-index.html"),
                                  std::pair("recorder", "product-recorder.html")})
            webkit_web_view_load_uri(shell::web_view_for(label),
                                     (std::string("murmelix-app://localhost/") + doc).c_str());
    }
    static void TearDownTestSuite() { delete service_; }

    void SetUp() override {
        ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv";
        speech_ = say(dir_, "please write this sentence down for me");
    }

    // Waits until the recorder page hears the shortcut again.
    static void wait_recorder_listening() {
        ASSERT_TRUE(pump_until([] { return shell::page_listens("recorder", "hotkey:start"); }, 60s))
            << "the recorder page does not listen for the shortcut";
    }

    // The shortcut, until the overlay shows and the microphone is captured.
    void start_dictating() {
        ASSERT_FALSE(recording());
        wait_mic_idle();
        press_dictation_shortcut();
        ASSERT_TRUE(pump_until([] { return shell::window_is_visible("recorder"); }, 20s))
            << "the overlay did not show";
        ASSERT_TRUE(pump_until([] { return capturing(::getpid()); }, 30s))
            << "the microphone is not captured; " << testing::PrintToString(log_.lines());
    }

    // One whole dictation: it is kept in the history and the overlay goes away.
    void dictate() {
        const size_t rows = history_rows();
        ASSERT_NO_FATAL_FAILURE(start_dictating());
        speak(speech_);
        wait_mic_idle();
        press_dictation_shortcut();
        ASSERT_TRUE(pump_until([&] { return history_rows() == rows + 1; }, 60s))
            << "the dictation was not kept; service requests: "
            << service_->requests("/api/v1/dictate").dump();
        EXPECT_TRUE(pump_until([] { return !shell::window_is_visible("recorder"); }, 20s));
        EXPECT_FALSE(recording());
    }

    // The first line since the log was cleared that tells that the `label` page's web process
    // ended (`why`), with the loads the shell had made of it in the minute before.
    struct End {
        std::string text;  // after "ended (why); "
        LoadsInTheMinute loads;
    };
    End wait_end(const std::string& label, const std::string& why) {
        const std::string start =
            "[shell] The " + label + " page's web process ended (" + why + "); ";
        std::vector<LogCapture::Line> ends;
        EXPECT_TRUE(pump_until([&] { return !(ends = log_.timed(start)).empty(); }, 20s))
            << testing::PrintToString(log_.lines());
        if (ends.empty()) return {};
        return {ends.front().text.substr(start.size()),
                loads_in_the_minute(label, ends.front().at)};
    }

    // Waits for the line saying that the `label` page's web process ended `why`.
    bool ended_line(const std::string& label, const std::string& why) {
        const std::string line = "[shell] The " + label + " page's web process ended (" + why +
                                 "); loading the page again";
        return pump_until(
            [&] {
                for (const auto& l : log_.matching("[shell]"))
                    if (l == line) return true;
                return false;
            },
            20s);
    }

    static inline StandIn* service_ = nullptr;
    TempDir dir_;
    std::string speech_;
    LogCapture log_;
};

TEST_F(PageProcessTest, EachPagesProcessEndedComesBackAndTheShortcutStillDictates) {
    ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
    ASSERT_TRUE(pump_until([] { return shell::page_listens("settings", "navigate:tab"); }, 60s));
    const std::set<pid_t> at_start = web_processes();
    ASSERT_EQ(at_start.size(), 2u);

    // The settings page's process, ended through WebKit: the page comes back.
    webkit_web_view_terminate_web_process(shell::web_view_for("settings"));
    ASSERT_TRUE(ended_line("settings", "the program ended it"))
        << testing::PrintToString(log_.lines());
    ASSERT_TRUE(pump_until([] { return shell::page_listens("settings", "navigate:tab"); }, 60s))
        << "the settings page did not come back";
    pid_t recorder = 0;
    for (pid_t p : web_processes())
        if (at_start.count(p)) recorder = p;
    ASSERT_NE(recorder, 0) << "the recorder page's process went too";
    ASSERT_NO_FATAL_FAILURE(dictate());

    // The recorder page's process killed while idle: the next press dictates.
    std::set<pid_t> before = web_processes();
    ASSERT_EQ(::kill(recorder, SIGKILL), 0);
    ASSERT_TRUE(ended_line("recorder", "it crashed")) << testing::PrintToString(log_.lines());
    ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
    recorder = 0;
    for (pid_t p : web_processes())
        if (!before.count(p)) recorder = p;
    ASSERT_NE(recorder, 0);
    ASSERT_NO_FATAL_FAILURE(dictate());

    // Killed during a recording: the recording is cancelled and nothing kept, the overlay goes,
    // and the next press starts a dictation of its own.
    const size_t rows = history_rows();
    log_.clear();
    ASSERT_NO_FATAL_FAILURE(start_dictating());
    ASSERT_EQ(::kill(recorder, SIGKILL), 0);
    ASSERT_TRUE(ended_line("recorder", "it crashed")) << testing::PrintToString(log_.lines());
    EXPECT_TRUE(pump_until([] { return !recording(); }, 20s)) << "the recording was left open";
    EXPECT_TRUE(pump_until([] { return !capturing(::getpid()); }, 20s))
        << "the microphone is still captured";
    EXPECT_TRUE(pump_until([] { return !shell::window_is_visible("recorder"); }, 20s))
        << "the overlay stayed up";
    EXPECT_EQ(
        log_.matching("[asr] The recording under way was cancelled: its page had ended").size(), 1u)
        << testing::PrintToString(log_.lines());
    ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_EQ(history_rows(), rows + 1);

    // A page whose process keeps ending is not loaded again and again: after five loads within
    // a minute (the settings page has had one, maybe more than a minute ago) it is left down
    // for a pause, then comes back.
    for (int end = 2;; ++end) {
        SCOPED_TRACE(end);
        ASSERT_LE(end, kMostEnds) << "the settings page was never left down";
        log_.clear();
        webkit_web_view_terminate_web_process(shell::web_view_for("settings"));
        const End e = wait_end("settings", "the program ended it");
        if (e.text == "it ended too often, loading the page again in 8 s") {
            EXPECT_GE(e.loads.at_most, 5u) << "left down after fewer loads in the minute";
            break;
        }
        ASSERT_EQ(e.text, "loading the page again");
        EXPECT_LT(e.loads.surely, 5u) << "loaded again after five loads in the minute";
        ASSERT_TRUE(
            pump_until([] { return shell::page_listens("settings", "navigate:tab"); }, 60s));
    }
    EXPECT_FALSE(shell::notice_is_visible()) << "dictation is not off";
    EXPECT_TRUE(pump_until([] { return shell::page_listens("settings", "navigate:tab"); }, 60s))
        << "the settings page did not come back after its pause"
        << testing::PrintToString(log_.lines());
    EXPECT_EQ(log_.matching("[shell] Loading the settings page again").size(), 1u);
}

TEST_F(PageProcessTest, ARecorderPageThatKeepsEndingSaysDictationIsOffAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
    const std::string too_often = "it ended too often, loading the page again in ";
    // Ends the recorder page's web process (found as the one new since `before`) by SIGKILL.
    auto kill_recorder = [&](const std::set<pid_t>& before) {
        pid_t recorder = 0;
        for (pid_t p : web_processes())
            if (!before.count(p)) recorder = p;
        ASSERT_NE(recorder, 0) << "no new web process for the recorder page";
        ASSERT_EQ(::kill(recorder, SIGKILL), 0);
    };

    // Its first end by WebKit's own call: its next process is then the one that is new.
    log_.clear();
    std::set<pid_t> before = web_processes();
    webkit_web_view_terminate_web_process(shell::web_view_for("recorder"));
    End e = wait_end("recorder", "the program ended it");
    // Killed again each time it is back, until it is left down.
    for (int end = 2; e.text.find(too_often) == std::string::npos; ++end) {
        SCOPED_TRACE(end);
        ASSERT_EQ(e.text, "loading the page again");
        EXPECT_LT(e.loads.surely, 5u) << "loaded again after five loads in the minute";
        ASSERT_LE(end, kMostEnds) << "the recorder page was never left down";
        ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
        EXPECT_FALSE(shell::notice_is_visible()) << "dictation is not off while it reloads";
        const std::set<pid_t> now = web_processes();
        log_.clear();
        ASSERT_NO_FATAL_FAILURE(kill_recorder(before));
        before = now;
        e = wait_end("recorder", "it crashed");
    }
    EXPECT_EQ(e.text, too_often + "8 s");
    EXPECT_GE(e.loads.at_most, 5u) << "left down after fewer loads in the minute";

    // Down: the user is told, without a terminal, that dictation is off, and it comes back by
    // itself; then the notice says it is ready.
    ASSERT_TRUE(shell::notice_is_visible()) << "nobody was told that dictation is off";
    EXPECT_TRUE(
        shell::notice_text().starts_with("Dictation is off \u2014 the recorder stopped "
                                         "working. Trying again in "))
        << shell::notice_text();
    EXPECT_FALSE(shell::window_is_visible("recorder"));
    ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
    EXPECT_TRUE(pump_until([] { return shell::notice_text() == kDictationReadyText; }, 20s))
        << shell::notice_text();

    // Ended again within the minute of the load after the pause (at once, before that minute
    // can pass): left down for twice as long. A press meanwhile shows the notice again (the
    // user had closed it): no overlay and no recording.
    log_.clear();
    std::set<pid_t> now = web_processes();
    ASSERT_NO_FATAL_FAILURE(kill_recorder(before));
    before = now;
    e = wait_end("recorder", "it crashed");
    EXPECT_GE(e.loads.at_most, 1u) << "the page took more than a minute to come back";
    EXPECT_EQ(e.text, too_often + "16 s");
    ASSERT_TRUE(shell::notice_is_visible());
    shell::hide_notice();
    press_dictation_shortcut();
    EXPECT_TRUE(pump_until(
        [&] {
            return log_.matching(
                           "[hotkeys] The dictation shortcut was pressed while the "
                           "recorder page cannot hear it")
                       .size() == 1;
        },
        20s))
        << "the press was not seen while the page was down; "
        << testing::PrintToString(log_.lines());
    EXPECT_TRUE(shell::notice_is_visible()) << "a press while dictation is off showed nothing";
    EXPECT_TRUE(shell::notice_text().starts_with("Dictation is off")) << shell::notice_text();
    EXPECT_FALSE(shell::window_is_visible("recorder"));
    EXPECT_FALSE(recording());

    // Back after its pause: the ready notice goes by itself, and the press of the shortcut
    // dictates (its toggle was left in step).
    ASSERT_NO_FATAL_FAILURE(wait_recorder_listening());
    EXPECT_EQ(log_.matching("[shell] Loading the recorder page again").size(), 1u);
    EXPECT_TRUE(pump_until([] { return shell::notice_text() == kDictationReadyText; }, 20s))
        << shell::notice_text();
    EXPECT_TRUE(pump_until([] { return !shell::notice_is_visible(); }, 30s))
        << "the ready notice stayed";
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_FALSE(shell::notice_is_visible());
}

}  // namespace
}  // namespace mx::test
