// Ctrl+V as a real X client sees it: a focused GTK entry on an X server of this test's own
// (so no other test's windows or keys get in between) pastes the clipboard's text when a page
// calls simulate_paste, and a paste whose events were not all taken leaves no key held.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <set>
#include <string>

#include "harness.h"
#include "lib/paste.h"
#include "private_servers.h"
#include "target_window.h"

// Last: Xlib's macros clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

class PasteTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("800x600x24"));
        start_test_app();
    }

    // A window with one entry that has the keyboard focus.
    TargetWindow& focused_entry() {
        target_.emplace();
        EXPECT_TRUE(target_->focus());
        return *target_;
    }
    void TearDown() override { target_.reset(); }

    // Whether the key of `sym` is down on the server now.
    static bool key_down(KeySym sym) {
        Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        char keys[32];
        XQueryKeymap(d, keys);
        KeyCode code = XKeysymToKeycode(d, sym);
        return code && (keys[code / 8] & (1 << (code % 8)));
    }

    std::optional<TargetWindow> target_;
};

TEST_F(PasteTest, APageCallPastesTheClipboardIntoTheFocusedEntry) {
    TargetWindow& entry = focused_entry();
    const char* text = "pasted from the clipboard: Grüße";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
    EXPECT_EQ(page_js("settings", "return await t.invoke('simulate_paste', {x: 1});"),
              R"({"ok":true,"value":null})");
    EXPECT_TRUE(pump_until([&] { return entry.text() == text; })) << entry.text();
    EXPECT_FALSE(key_down(XK_Control_L));
    EXPECT_FALSE(key_down(XK_v));

    // An empty clipboard still gets the four events and a success.
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "", -1);
    EXPECT_EQ(page_js("recorder", "return await t.invoke('simulate_paste');"),
              R"({"ok":true,"value":null})");
}

TEST_F(PasteTest, EventsNotTakenFailTheCallAndLeaveNoKeyHeld) {
    focused_entry();
    const std::set<std::size_t> cases[] = {{3}, {2, 3}, {2}, {1, 2, 3}, {0}, {0, 1, 2, 3}};
    for (const auto& dropped : cases) {
        SCOPED_TRACE(::testing::PrintToString(dropped));
        PasteOptions o;
        o.drop_event = [&](std::size_t i) { return dropped.count(i) > 0; };
        auto s = simulate_paste(o);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "SendInput failed to send all key events");
        pump_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(key_down(XK_Control_L));
        EXPECT_FALSE(key_down(XK_v));
    }
}

}  // namespace
}  // namespace mx::test
