// The paste of the real program under openbox, beside the clipboard manager named by
// $MURMELIX_PASTE_MANAGER ("none", "parcellite", "xfsettingsd" or "clipman"): paste-last and the
// press that stops a dictation, into a GTK entry of this test's own that asks for the clipboard
// at once, after 0.8 s, 2.7 s, 4.5 s or never. The user's clipboard is held by this test, another
// program. The other cases are the waits around it: a copy of the user's own while the entry has
// not asked yet, a chord held longer than the paste waits for it, and a dictation press while a
// text nobody took is still offered or its notice shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "clipboard.h"
#include "clipboard_manager.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "paste_application.h"
#include "private_servers.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

const std::string kLastText = "Zuletzt diktiert: Grüße — naïve café";
const std::string kDictated = "Gerade diktiert: Grüße — naïve café, 你好";
const std::string kUsersOwn = "the user's own clipboard";
const std::string kNotAsked = "[paste] No application asked for the pasted text in time";
const std::string kTaken = "[paste] The application in front took the pasted text";
const std::string kTakenOver = "[paste] Another program took the clipboard";
const std::string kKeysHeld = "[paste] Keys were still held";
const std::string kWaitEnded = "[paste] The next dictation ended the wait";

const Chord kPasteLast{{"ctrl", "shift"}, "l"};
const Chord kDictate{{"ctrl", "shift"}, "space"};

void copy(const std::string& text) { gtk_clipboard_set_text(clipboard(), text.c_str(), -1); }

std::optional<ManagerKind> manager_of_run() {
    const char* name = std::getenv("MURMELIX_PASTE_MANAGER");
    return manager_named(name ? name : "none");
}

// An entry that asks `ask` after Ctrl+V, or never.
TargetOptions asking(std::optional<std::chrono::milliseconds> ask) {
    TargetOptions o;
    o.paste_delay = ask;
    return o;
}

enum class Variant { paste_last, dictation };

class PasteTable : public OpenboxDesktopTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(OpenboxDesktopTest::SetUpTestSuite());
        if (auto kind = manager_of_run()) {
            manager_ = new ClipboardManager(*kind);
            ASSERT_TRUE(manager_->started())
                << manager_name(*kind) << " did not start as the display's clipboard manager";
        }
    }
    static void TearDownTestSuite() {
        delete manager_;
        OpenboxDesktopTest::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenboxDesktopTest::SetUp());
        speech_ = say(dir_, "noch ein satz");
        ASSERT_NO_FATAL_FAILURE(start_program());
    }

    void TearDown() override {
        if (program_) {
            EXPECT_TRUE(program_->running()) << program_->err();
        }
        if (manager_) {
            EXPECT_TRUE(manager_->running()) << "the clipboard manager ended";
        }
    }

    void start_program() {
        ASSERT_NO_FATAL_FAILURE(
            start_signed_in(service_, {kLastText, kDictated}, program_, recorder_));
        target({});
        ASSERT_TRUE(paste_last_once_listening(*target_, kLastText)) << state_of();
        ASSERT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s));
        // Its log line comes through a pipe, after the clipboard is back: the cases count the
        // lines of their own pastes from here on.
        ASSERT_TRUE(pump_until([&] { return lines(kTaken) > 0; }, 10s)) << state_of();
    }

    // A new entry, focused; the clipboard stays as it is.
    TargetWindow& focused(TargetOptions options) {
        target_.reset();
        target_.emplace(options);
        EXPECT_TRUE(target_->focus());
        return *target_;
    }

    // A new entry, focused, and the user's own text on the clipboard, held by this test.
    TargetWindow& target(TargetOptions options) {
        TargetWindow& entry = focused(options);
        copy(kUsersOwn);
        return entry;
    }

    std::size_t lines(const std::string& needle) const { return program_->count_lines(needle); }

    // What a failed wait reports.
    std::string state_of() {
        return "overlay " + std::string(window_viewable(recorder_) ? "shown" : "hidden") +
               ", entry \"" + (target_ ? target_->text() : "") + "\", clipboard \"" +
               clipboard_text() + "\"\n--- program log ---\n" + program_->err();
    }

    // The shortcut that starts a dictation, once the last one's capture has closed; true once
    // the program records.
    bool start_dictation() {
        wait_mic_idle();
        if (!pump_until([&] { return !capturing(program_->pid()); }, 30s)) return false;
        if (!press(kDictate)) return false;
        return pump_until([&] { return capturing(program_->pid()); }, 30s);
    }

    // A dictation spoken and stopped with `stop`: the service answers kDictated at once.
    void dictate(const Chord& stop) {
        ASSERT_TRUE(start_dictation()) << state_of();
        speak(speech_);
        wait_mic_idle();
        ASSERT_TRUE(press(stop));
    }

    // The overlay of the last dictation has gone, so the next press starts one.
    void overlay_gone() {
        EXPECT_TRUE(wait_for_windows([&] { return !window_viewable(recorder_); })) << state_of();
    }

    void paste(Variant v, const Chord& chord) {
        if (v == Variant::paste_last) {
            ASSERT_TRUE(press(chord));
        } else {
            ASSERT_NO_FATAL_FAILURE(dictate(chord));
        }
    }

    const std::string& text_of(Variant v) const {
        return v == Variant::paste_last ? kLastText : kDictated;
    }

    static inline ClipboardManager* manager_ = nullptr;
    TempHome home_;
    TempDir dir_;
    StandIn service_;
    std::optional<ChildProcess> program_;
    std::optional<TargetWindow> target_;
    std::string recorder_;
    std::string speech_;
};

const char* variant_name(Variant v) {
    return v == Variant::paste_last ? "paste-last" : "dictation";
}

TEST_F(PasteTable, TheEntryGetsTheTextWheneverItAsksWithinTheWaitAndTheUsersClipboardComesBack) {
    const std::optional<std::chrono::milliseconds> asks[] = {0ms, 800ms, 2700ms, 4500ms,
                                                             std::nullopt};
    for (Variant v : {Variant::paste_last, Variant::dictation})
        for (auto ask : asks) {
            SCOPED_TRACE(testing::Message()
                         << variant_name(v) << ", the entry asks "
                         << (ask ? "after " + std::to_string(ask->count()) + " ms" : "never"));
            const std::size_t not_asked = lines(kNotAsked), taken = lines(kTaken);
            TargetWindow& entry = target(asking(ask));
            ASSERT_NO_FATAL_FAILURE(paste(v, v == Variant::paste_last ? kPasteLast : kDictate));
            if (ask) {
                EXPECT_TRUE(pump_until([&] { return entry.text() == text_of(v); }, 20s))
                    << state_of();
            } else {
                EXPECT_TRUE(pump_until([&] { return lines(kNotAsked) > not_asked; }, 20s))
                    << state_of();
                EXPECT_EQ(entry.pastes_asked(), 1);
            }
            EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s))
                << state_of();
            if (ask) {
                EXPECT_EQ(lines(kNotAsked), not_asked) << state_of();
                EXPECT_EQ(entry.text(), text_of(v)) << "pasted more than once";
            }
            // The log line comes through a pipe, after the clipboard is back.
            if (ask) {
                EXPECT_TRUE(pump_until([&] { return lines(kTaken) > taken; }, 10s)) << state_of();
            }
            EXPECT_EQ(lines(kTaken), taken + (ask ? 1 : 0)) << state_of();
            EXPECT_EQ(lines(kTakenOver), 0u) << state_of();
            if (v == Variant::dictation) {
                ASSERT_NO_FATAL_FAILURE(overlay_gone());
            }
        }
}

// The applications people dictate into, each as it asks for the clipboard (Chromium a list of
// targets and the text, then both again; Writer over an X connection of its own): the text
// arrives exactly once, the user's clipboard comes back after it, and the program logs that the
// application took it.
TEST_F(PasteTable, RealApplicationsGetTheTextOnceAndTheProgramSaysSo) {
    std::string newest = kLastText;  // what paste-last pastes: the history's newest text
    for (Application app :
         {Application::chromium_textarea, Application::chromium_contenteditable,
          Application::chromium_input, Application::firefox, Application::writer}) {
        SCOPED_TRACE(application_name(app));
        PasteApplication target(app, dir_.path() / ("app-" + std::to_string(int(app))));
        ASSERT_TRUE(target.started()) << application_name(app) << " showed no window";
        for (Variant v : {Variant::paste_last, Variant::dictation}) {
            SCOPED_TRACE(variant_name(v));
            copy(kUsersOwn);
            ASSERT_TRUE(target.focused_and_empty()) << state_of();
            const std::size_t taken = lines(kTaken), not_asked = lines(kNotAsked);
            ASSERT_NO_FATAL_FAILURE(paste(v, v == Variant::paste_last ? kPasteLast : kDictate));
            EXPECT_TRUE(pump_until([&] { return lines(kTaken) > taken; }, 20s)) << state_of();
            EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s))
                << state_of();
            std::string got;
            const std::string& pasted = v == Variant::paste_last ? newest : kDictated;
            EXPECT_TRUE(pump_until([&] { return (got = target.text()) == pasted; }, 20s))
                << "the application has \"" << got << "\"\n"
                << state_of();
            EXPECT_EQ(lines(kTaken), taken + 1) << state_of();
            EXPECT_EQ(lines(kNotAsked), not_asked) << state_of();
            if (v == Variant::dictation) {
                newest = kDictated;
                ASSERT_NO_FATAL_FAILURE(overlay_gone());
            }
        }
        EXPECT_TRUE(target.running()) << application_name(app) << " ended";
    }
}

// The user copies a text of their own while the entry has not asked yet: that copy stays on
// the clipboard, and an entry that asks later pastes it (the dictation is in the history).
TEST_F(PasteTable, AUsersCopyDuringTheWaitStays) {
    struct Case {
        Variant variant;
        std::chrono::milliseconds copy_at;
        std::optional<std::chrono::milliseconds> ask;
    };
    const Case cases[] = {{Variant::paste_last, 1500ms, 4500ms},
                          {Variant::paste_last, 3500ms, 4500ms},
                          {Variant::paste_last, 1500ms, std::nullopt},
                          {Variant::paste_last, 3500ms, std::nullopt},
                          {Variant::dictation, 1500ms, 4500ms}};
    for (const Case& c : cases) {
        const std::string newer = "copied " + std::to_string(c.copy_at.count()) + " ms later";
        SCOPED_TRACE(testing::Message()
                     << variant_name(c.variant) << ", copy after " << c.copy_at.count()
                     << " ms, the entry asks "
                     << (c.ask ? "after " + std::to_string(c.ask->count()) + " ms" : "never"));
        const std::size_t taken_over = lines(kTakenOver);
        TargetWindow& entry = target(asking(c.ask));
        ASSERT_NO_FATAL_FAILURE(
            paste(c.variant, c.variant == Variant::paste_last ? kPasteLast : kDictate));
        ASSERT_TRUE(pump_until([&] { return entry.pastes_asked() == 1; }, 20s)) << state_of();
        pump_for(c.copy_at);
        copy(newer);
        EXPECT_TRUE(pump_until([&] { return lines(kTakenOver) > taken_over; }, 10s)) << state_of();
        if (c.ask) {
            EXPECT_TRUE(pump_until([&] { return entry.text() == newer; }, 10s)) << state_of();
        }
        if (c.variant == Variant::dictation) {
            ASSERT_NO_FATAL_FAILURE(overlay_gone());
        }
        // A paste-last after it (of the newest text in the history) reads the clipboard only
        // once the paste before has ended (the recorder page runs them one after another), so
        // it finds the copy still there, nothing older written over it, and gives it back.
        TargetWindow& next = focused({});
        ASSERT_TRUE(press(kPasteLast));
        EXPECT_TRUE(pump_until([&] { return next.text() == text_of(c.variant); }, 20s))
            << state_of();
        EXPECT_TRUE(pump_until([&] { return clipboard_text() == newer; }, 10s)) << state_of();
        EXPECT_EQ(lines(kNotAsked), 0u) << state_of();
    }
}

// A chord held longer than the paste waits for the keys to go up: no keystroke goes out, with
// the modifiers alone still held (the entry would see Ctrl+Shift+V) or the whole chord. The
// keys are let go once the program says that they were still held at the end of its wait,
// which starts when the text is ready to paste, not at the press.
TEST_F(PasteTable, AChordHeldLongerThanTheWaitSendsNoKeystroke) {
    struct Case {
        Variant variant;
        bool letter_let_go;
    };
    // xdotool's key actions, as the keys go down or up; false when it failed or hung.
    auto keys = [](const std::vector<std::string>& args) {
        ChildProcess xdotool(ChildOptions{.executable = "/usr/bin/xdotool", .args = args});
        return pump_until([&] { return !xdotool.running(); }, 20s) && xdotool.wait_exit(0s) == 0;
    };
    for (const Case& c : {Case{Variant::paste_last, false}, Case{Variant::paste_last, true},
                          Case{Variant::dictation, true}}) {
        SCOPED_TRACE(testing::Message() << variant_name(c.variant) << ", held past the wait, "
                                        << (c.letter_let_go ? "modifiers only" : "whole chord"));
        const std::size_t held = lines(kKeysHeld), not_asked = lines(kNotAsked);
        TargetWindow& entry = target({});
        const std::string key = c.variant == Variant::paste_last ? "l" : "space";
        if (c.variant == Variant::dictation) {
            ASSERT_TRUE(start_dictation()) << state_of();
            speak(speech_);
            wait_mic_idle();
        }
        std::vector<std::string> down{"keydown", "ctrl", "keydown", "shift", "keydown", key};
        if (c.letter_let_go) down.insert(down.end(), {"sleep", "0.15", "keyup", key});
        std::vector<std::string> up{"keyup", "shift", "keyup", "ctrl"};
        if (!c.letter_let_go) up.insert(up.begin(), {"keyup", key});
        ASSERT_TRUE(keys(down));
        const bool told = pump_until([&] { return lines(kKeysHeld) > held; }, 30s);
        ASSERT_TRUE(keys(up));
        EXPECT_TRUE(told) << state_of();
        EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s)) << state_of();
        if (c.variant == Variant::dictation) {
            ASSERT_NO_FATAL_FAILURE(overlay_gone());
        }
        EXPECT_EQ(entry.v_presses(), 0) << state_of();
        EXPECT_EQ(entry.text(), "");
        // A keystroke into the shortcut's own grab reaches no window of this test: the program
        // would then have waited for an application to ask, before giving the clipboard back.
        EXPECT_EQ(lines(kNotAsked), not_asked) << state_of();
    }
}

// A dictation whose text nobody takes: a press 1 s after its keystroke, while the text is still
// offered, or 6 s after, while the overlay says it was not pasted, starts the next recording;
// the wait still running ends, and the user's clipboard comes back at once.
TEST_F(PasteTable, ADictationPressAfterATextNobodyTookStartsTheNextRecording) {
    for (auto after : {1000ms, 6000ms}) {
        SCOPED_TRACE(testing::Message() << "pressed " << after.count() << " ms after the paste");
        const std::size_t not_asked = lines(kNotAsked), ended = lines(kWaitEnded);
        TargetWindow& entry = target(asking(std::nullopt));
        ASSERT_NO_FATAL_FAILURE(dictate(kDictate));
        ASSERT_TRUE(pump_until([&] { return entry.pastes_asked() == 1; }, 20s)) << state_of();
        if (after > 5000ms) {
            ASSERT_TRUE(pump_until([&] { return lines(kNotAsked) > not_asked; }, 10s))
                << state_of();
        }
        pump_for(after > 5000ms ? after - 5000ms : after);
        ASSERT_TRUE(press(kDictate));
        EXPECT_TRUE(pump_until([&] { return capturing(program_->pid()); }, 20s)) << state_of();
        EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s)) << state_of();
        if (after < 5000ms) {
            EXPECT_EQ(lines(kWaitEnded), ended + 1) << state_of();
            EXPECT_EQ(lines(kNotAsked), not_asked) << state_of();
        }
        // The new recording, stopped silent, ends without a text.
        ASSERT_TRUE(press(kDictate));
        ASSERT_NO_FATAL_FAILURE(overlay_gone());
        EXPECT_EQ(entry.text(), "");
    }
}

}  // namespace
}  // namespace mx::test
