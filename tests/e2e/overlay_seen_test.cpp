// The overlay as the user meets it in the real program under openbox: a press of the dictation
// shortcut right after the start, while the recorder page still loads, dictates.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "test_support.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

const std::string kDictated = "Gerade diktiert";
const std::string kHeldPress =
    "[hotkeys] The dictation shortcut was pressed while the recorder "
    "page loads";
const std::string kNotHeard =
    "[hotkeys] The dictation shortcut was pressed while the recorder "
    "page cannot hear it";
const Chord kDictate{{"ctrl", "shift"}, "space"};

class OverlaySeen : public OpenboxDesktopTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenboxDesktopTest::SetUp());
        speech_ = say(dir_, "noch ein satz");
    }

    void start() {
        ASSERT_NO_FATAL_FAILURE(
            start_signed_in(service_, {"zuletzt", kDictated}, program_, recorder_));
    }

    std::string log() const { return "\n--- program log ---\n" + program_->err(); }

    // The shortcut pressed until the program captures the microphone; each press waits for
    // the page as long as a page may take to load.
    bool start_dictation() {
        wait_mic_idle();
        if (!pump_until([&] { return !capturing(program_->pid()); }, 30s)) return false;
        if (!press(kDictate)) return false;
        return pump_until([&] { return capturing(program_->pid()); }, 60s);
    }

    TempHome home_;
    TempDir dir_;
    StandIn service_;
    std::optional<ChildProcess> program_;
    std::string recorder_;
    std::string speech_;
};

// Pressed at once after the shortcuts are registered: the recorder page is still loading then
// (its press is logged so), and the press still starts the capture. A start where the page was
// quicker proves nothing and is tried again.
TEST_F(OverlaySeen, APressWhileTheRecorderPageLoadsDictates) {
    bool while_loading = false;
    for (int attempt = 0; attempt < 5 && !while_loading; ++attempt) {
        SCOPED_TRACE(testing::Message() << "start " << attempt + 1);
        ASSERT_NO_FATAL_FAILURE(start());
        wait_mic_idle();
        ASSERT_TRUE(press(kDictate));
        // Told in the log either way, or not at all when the page already listened.
        const bool captured = pump_until([&] { return capturing(program_->pid()); }, 60s);
        // The log comes through a pipe: a line written before the capture may still be on its way.
        while_loading = program_->wait_for_line(
            [](const std::string& l) {
                return l.find(kHeldPress) != std::string::npos ||
                       l.find(kNotHeard) != std::string::npos;
            },
            3s);
        if (while_loading) {
            EXPECT_TRUE(captured) << "a press while the page loaded was lost" << log();
            EXPECT_TRUE(wait_for_windows([&] { return window_viewable(recorder_); }))
                << "the overlay did not show" << log();
            EXPECT_EQ(program_->count_lines(kNotHeard), 0u) << log();
        }
        // Stopped silent: no text, the overlay goes.
        if (captured) ASSERT_TRUE(press(kDictate));
        EXPECT_TRUE(wait_for_windows([&] { return !window_viewable(recorder_); })) << log();
        program_.reset();
    }
    EXPECT_TRUE(while_loading) << "every start's page listened before the press";
}

}  // namespace
}  // namespace mx::test
