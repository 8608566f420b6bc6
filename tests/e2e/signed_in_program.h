// The real program of a signed-in user, started as at login, for the tests that paste with it
// into a window of their own; the desktop it runs on, and its history as the tests read it.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "db/database.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "private_servers.h"
#include "standin_client.h"
#include "target_window.h"
#include "x11_windows.h"

namespace mx::test {

// The fixture of the tests that paste on a desktop of their own: an X server and a session bus
// of the suite's own, GTK on them, and openbox as the window manager; each test needs the
// environment's microphone. A fixture with more to start calls these first.
class OpenboxDesktopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24")) << "Xvfb did not start";
        ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_manager_ = start_window_manager().release();
        ASSERT_NE(window_manager_, nullptr) << "openbox did not start";
    }
    static void TearDownTestSuite() {
        delete window_manager_;
        window_manager_ = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv"; }

    static inline DesktopProgram* window_manager_ = nullptr;
};

// The program's history, newest first; none when it cannot be read (the test fails then).
inline std::vector<HistoryEntry> history() {
    auto opened = try_init_database();
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    auto rows = get_history(**opened, std::nullopt, std::nullopt);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<HistoryEntry>{};
}

// What the program pastes: the newest text in its history, and the final text the stand-in
// service answers every dictation with.
struct PasteTexts {
    std::string last;
    std::string dictated;
};

// Stores the settings of a user signed in to `service` (in German) and `texts.last` as the
// newest history entry, then starts the program with "--autostart" into `program`. Returns once
// its shortcuts are registered and its recorder window exists; `recorder` is that window's id.
inline void start_signed_in(StandIn& service, const PasteTexts& texts,
                            std::optional<ChildProcess>& program, std::string& recorder) {
    using namespace std::chrono_literals;
    auto opened = try_init_database();
    ASSERT_TRUE(opened) << opened.error();
    auto db = std::move(opened).value();
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"onboarding_complete", "true"},
                               {"autostart_initialized", "true"},
                               {"auth_token", "tok-paste"},
                               {"language", "de"},
                               {"api_base_url", service.base_url()}})
        ASSERT_TRUE(set_setting(*db, k, v)) << k;
    ASSERT_TRUE(save_history(*db, "raw", texts.last, std::nullopt, std::nullopt));
    service.script("POST /api/v1/dictate", json::array({{{"body",
                                                          {{"raw_text", "gerade diktiert"},
                                                           {"final_text", texts.dictated},
                                                           {"language", "de"}}},
                                                         {"repeat", -1}}}));
    program.emplace(ChildOptions{.args = {"--autostart"}});
    ASSERT_TRUE(program->wait_for_line("[hotkeys] Registered", 30s)) << program->err();
    ASSERT_TRUE(wait_for_windows([&] {
        return !(recorder = window_with_role(program->pid(), "recorder")).empty();
    })) << program->err();
}

// The recorder page listens once it has loaded: a quick paste-last (`chord`) into `entry`,
// which has the focus, until it pastes `last`. False when it never did.
inline bool paste_last_once_listening(TargetWindow& entry, const std::string& last,
                                      Chord chord = {{"ctrl", "shift"}, "l"}) {
    using namespace std::chrono_literals;
    chord.hold = 0ms;
    return pump_until(
        [&] {
            if (entry.text() == last) return true;
            entry.clear();
            press(chord);
            return pump_until([&] { return entry.text() == last; }, 3s);
        },
        60s);
}

}  // namespace mx::test
