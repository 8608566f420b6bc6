// Shortcuts held as people hold them, with the real program under openbox: paste-last, and
// the press that stops a dictation whose text the service answers at once, each pasted into a
// GTK entry of this test's own while the chord may still be down. The entry must get a plain
// Ctrl+V however long the chord is held and in whichever order it is let go: while the
// shortcut's key is down the program's own grab takes every key event, and while Ctrl+Shift
// are down the entry would see Ctrl+Shift+V, which it ignores.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "clipboard.h"
#include "db/database.h"
#include "db/history_store.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "private_servers.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

// Longer than one word and not ASCII: the whole of it must arrive.
const std::string kLastText = "Zuletzt diktiert: Grüße aus Köln, 你好, ¿qué tal?";
const std::string kDictated = "Gerade diktiert — une phrase un peu plus longue, 日本語も。";
const std::string kUsersOwn = "the user's own clipboard";
const std::string kNotAsked = "[paste] No application asked for the pasted text in time";

const char* order_name(Release r) {
    return r == Release::key_first ? "key first" : "modifiers first";
}

class HeldShortcuts : public OpenboxDesktopTest {
  protected:
    // What a failed wait reports.
    std::string state_of() {
        std::string newest = "none";
        if (auto opened = try_init_database())
            if (auto rows = get_history(**opened, 1, std::nullopt); rows && !rows->empty())
                newest = rows->front().polished_text.value_or(rows->front().raw_text);
        return "overlay " + std::string(window_viewable(recorder_) ? "shown" : "hidden") +
               ", entry \"" + target_->text() + "\", focus " +
               (target_->has_focus() ? "on the entry" : "elsewhere") + ", newest history \"" +
               newest + "\"\n--- program log ---\n" + program_->err();
    }

    // The paste shortcut pasted once the entry holds the newest history text, and the
    // user's clipboard is back.
    void paste_last(std::chrono::milliseconds hold, Release order) {
        target_->clear();
        ASSERT_TRUE(target_->focus());
        ASSERT_TRUE(press({{"ctrl", "shift"}, "l", hold, order}));
        EXPECT_TRUE(pump_until([&] { return target_->text() == kLastText; }, 15s)) << state_of();
        EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s))
            << clipboard_text();
        expect_taken();
    }

    // The program saw the entry ask for the text: it did not wait out its bound.
    void expect_taken() { EXPECT_FALSE(program_->has_line(kNotAsked)) << state_of(); }

    // One dictation, started with a person's press and stopped with the chord held `hold`.
    void dictation(std::chrono::milliseconds hold, Release order) {
        target_->clear();
        ASSERT_TRUE(target_->focus());
        wait_mic_idle();
        // The last dictation's capture stream has closed, so the one waited for below is new.
        ASSERT_TRUE(pump_until([&] { return !capturing(program_->pid()); }, 30s)) << state_of();
        ASSERT_TRUE(press({{"ctrl", "shift"}, "space"}));
        ASSERT_TRUE(pump_until([&] { return capturing(program_->pid()); }, 30s)) << state_of();
        speak(speech_);
        wait_mic_idle();
        ASSERT_TRUE(press({{"ctrl", "shift"}, "space", hold, order}));
        EXPECT_TRUE(pump_until([&] { return target_->text() == kDictated; }, 20s)) << state_of();
        EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s))
            << clipboard_text();
        expect_taken();
        // The done phase ends; the next press starts a dictation again.
        EXPECT_TRUE(wait_for_windows([&] { return !window_viewable(recorder_); })) << state_of();
    }

    TempHome home_;
    TempDir dir_;
    StandIn service_;
    std::optional<ChildProcess> program_;
    std::optional<TargetWindow> target_;
    std::string recorder_;
    std::string speech_;
};

TEST_F(HeldShortcuts, PasteLastAndADictationStopPasteAPlainCtrlVHoweverLongTheChordIsHeld) {
    speech_ = say(dir_, "noch ein satz");
    ASSERT_NO_FATAL_FAILURE(start_signed_in(service_, {kLastText, kDictated}, program_, recorder_));
    target_.emplace();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kUsersOwn.c_str(), -1);
    ASSERT_TRUE(target_->focus());
    ASSERT_TRUE(paste_last_once_listening(*target_, kLastText)) << state_of();

    const std::chrono::milliseconds holds[] = {0ms, 50ms, 150ms, 300ms, 600ms};
    for (Release order : {Release::key_first, Release::modifiers_first})
        for (auto hold : holds) {
            SCOPED_TRACE(testing::Message()
                         << "paste-last held " << hold.count() << " ms, " << order_name(order));
            ASSERT_NO_FATAL_FAILURE(paste_last(hold, order));
        }
    {
        // A second press while the first one's paste still waits for the keys: both arrive.
        SCOPED_TRACE("paste-last twice in a row");
        target_->clear();
        ASSERT_TRUE(press({{"ctrl", "shift"}, "l", 300ms}));
        ASSERT_TRUE(press({{"ctrl", "shift"}, "l", 300ms, Release::modifiers_first}));
        EXPECT_TRUE(pump_until([&] { return target_->text() == kLastText + kLastText; }, 20s))
            << state_of();
        EXPECT_TRUE(pump_until([&] { return clipboard_text() == kUsersOwn; }, 10s))
            << clipboard_text();
        expect_taken();
    }
    for (Release order : {Release::key_first, Release::modifiers_first})
        for (auto hold : holds) {
            SCOPED_TRACE(testing::Message() << "dictation stopped with the chord held "
                                            << hold.count() << " ms, " << order_name(order));
            ASSERT_NO_FATAL_FAILURE(dictation(hold, order));
        }
    EXPECT_TRUE(program_->running()) << program_->err();
}

}  // namespace
}  // namespace mx::test
