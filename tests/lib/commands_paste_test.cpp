// Ctrl+V as a real X client sees it: a focused GTK entry on an X server of this test's own
// (so no other test's windows or keys get in between) pastes the clipboard's text when a page
// calls simulate_paste, the page's paste keeping the user's clipboard delivers the dictation
// even to a slow application, and a paste whose events were not all taken leaves no key held.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "clipboard_manager.h"
#include "common/json.h"
#include "harness.h"
#include "lib/paste.h"
#include "log_capture.h"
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
    TargetWindow& focused_entry(TargetOptions options = {}) {
        target_.reset();
        target_.emplace(options);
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

// The recorder page's paste, step by step with its own wait: the dictation goes on the
// clipboard in place of the user's, 50 ms, the keystroke, and the paste is over. Answers whether
// the text went on the clipboard, the keystroke's answer (whether the application in front took
// the text) and whether the core took the paste's end.
std::string paste_keeping_clipboard(const std::string& text, bool restore = true) {
    return page_js("recorder", R"(
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        const put = await t.invoke("put_paste_text", {text: )" +
                                   dump_json(json(text)) + R"(});
        await sleep(50);
        const paste = await t.invoke("simulate_paste");
        const over = )" + (restore ? "await t.invoke('restore_clipboard')" : "{ok: true}") +
                                   R"(;
        return [put.ok, paste.ok ? paste.value : paste.error, over.ok];)");
}

std::string clipboard_text() {
    return page_js("settings", R"(
        const r = await t.invoke("plugin:clipboard-manager|read_text");
        return r.ok ? r.value : "<none>";)");
}

Window clipboard_owner() {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
}

TEST_F(PasteTest, ASlowApplicationGetsTheDictationAndTheClipboardComesBackAfter) {
    for (int delay : {300, 1000, 3000}) {
        SCOPED_TRACE(delay);
        TargetWindow& entry = focused_entry({.paste_delay = std::chrono::milliseconds(delay)});
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "the user's own", -1);
        EXPECT_EQ(paste_keeping_clipboard("Hello world."), R"([true,true,true])");
        // The saved text went back only after the application had taken the dictation.
        const std::string when_restored = entry.text();
        EXPECT_TRUE(pump_until([&] { return !entry.text().empty(); })) << "nothing pasted";
        EXPECT_EQ(entry.text(), "Hello world.");
        EXPECT_EQ(when_restored, "Hello world.");
        EXPECT_EQ(clipboard_text(), R"("the user's own")");
    }
}

// A clipboard manager reads every new clipboard text soon after it is set (parcellite: about
// every half second). Its reads are not the application's: the focused application still gets
// the dictation when it asks after them, and the user's text only afterwards.
TEST_F(PasteTest, AClipboardManagersReadsDoNotCountAsTheApplicationAsking) {
    ClipboardManager manager;
    ASSERT_TRUE(manager.started()) << "parcellite did not start as the display's clipboard manager";
    const std::string own = "the user's own, before the manager";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), own.c_str(), -1);
    ASSERT_TRUE(pump_until([&] { return manager.has_read(own); })) << "the manager never read";
    for (int delay : {800, 1200}) {
        SCOPED_TRACE(delay);
        const std::string text = "Dictated at " + std::to_string(delay) + " ms: Grüße, 你好.";
        // It asks only once the manager has read the dictation, however late a loaded machine
        // lets it read.
        TargetWindow& entry = focused_entry({.paste_delay = std::chrono::milliseconds(delay),
                                             .ask_once = [&] { return manager.has_read(text); }});
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "the user's own", -1);
        EXPECT_EQ(paste_keeping_clipboard(text), R"([true,true,true])");
        EXPECT_TRUE(pump_until([&] { return !entry.text().empty(); })) << "nothing pasted";
        EXPECT_EQ(entry.text(), text);
        EXPECT_TRUE(manager.has_read(text)) << "the manager did not read the dictation";
        EXPECT_EQ(clipboard_text(), R"("the user's own")");
    }
}

// The managers that own the clipboard-manager selection: a store request would have Xfce's
// settings daemon take the clipboard over (the application then got the user's old text), and
// GTK waits for xfce4-clipman's answer to one for ten seconds in a loop of its own, inside which
// the pages' commands were answered. The program asks neither to store anything.
TEST_F(PasteTest, AManagerThatOwnsTheManagerSelectionNeitherTakesThePasteNorTurnsALoopOfItsOwn) {
    for (ManagerKind kind : {ManagerKind::xfsettingsd, ManagerKind::clipman}) {
        SCOPED_TRACE(manager_name(kind));
        ClipboardManager manager(kind);
        ASSERT_TRUE(manager.started()) << manager_name(kind) << " did not start";
        // Turned by the main loop all along: a loop inside a command's handling turns it deeper.
        static int deepest = 0;
        deepest = 0;
        const guint probe = g_timeout_add(
            5,
            [](gpointer) -> gboolean {
                deepest = std::max(deepest, g_main_depth());
                return G_SOURCE_CONTINUE;
            },
            nullptr);
        TargetOptions options;
        options.paste_delay = std::chrono::milliseconds(800);
        TargetWindow& entry = focused_entry(options);
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "the user's own", -1);
        EXPECT_EQ(paste_keeping_clipboard("Grüße — naïve café"), R"([true,true,true])");
        EXPECT_TRUE(pump_until([&] { return !entry.text().empty(); })) << "nothing pasted";
        EXPECT_EQ(entry.text(), "Grüße — naïve café");
        EXPECT_EQ(clipboard_text(), R"("the user's own")");
        g_source_remove(probe);
        EXPECT_EQ(deepest, 1) << "a loop of its own turned inside a command";
        EXPECT_TRUE(manager.running());
    }
}

// The page is told when the user's clipboard could not be kept whole, so the overlay can say so.
TEST_F(PasteTest, PuttingThePasteTextSaysWhetherTheUsersClipboardWasKeptWhole) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    static std::string image;
    image.assign(shell::kClipboardKeptBytes + 1, 'x');
    const GtkTargetEntry entry{const_cast<gchar*>("image/png"), 0, 0};
    const auto put = [] {
        return page_js("recorder", R"(
            const put = await t.invoke("put_paste_text", {text: "dictated"});
            await t.invoke("restore_clipboard");
            return put;)");
    };
    ASSERT_TRUE(gtk_clipboard_set_with_data(
        cb, &entry, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                                   reinterpret_cast<const guchar*>(image.data()),
                                   static_cast<gint>(image.size()));
        },
        nullptr, nullptr));
    EXPECT_EQ(put(), R"({"ok":true,"value":"too_large"})");
    gtk_clipboard_set_text(cb, "the user's own", -1);
    EXPECT_EQ(put(), R"({"ok":true,"value":null})");
}

TEST_F(PasteTest, AnApplicationThatNeverAsksGetsTheClipboardBackAfterTheBound) {
    LogCapture log;
    TargetWindow& entry = focused_entry({.paste_delay = std::nullopt});
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "kept", -1);
    // The keystroke's answer says that nothing took the text.
    EXPECT_EQ(paste_keeping_clipboard("dictated"), R"([true,false,true])");
    EXPECT_EQ(entry.pastes_asked(), 1);
    EXPECT_EQ(clipboard_text(), R"("kept")");
    EXPECT_EQ(log.matching("[paste] No application asked").size(), 1u);
    EXPECT_EQ(log.matching("[paste]").size(), 1u);
    // The next paste is not held up by the one before, and is logged as taken.
    TargetWindow& quick = focused_entry();
    EXPECT_EQ(paste_keeping_clipboard("next"), R"([true,true,true])");
    EXPECT_TRUE(pump_until([&] { return quick.text() == "next"; })) << quick.text();
    EXPECT_EQ(log.matching("[paste] No application asked").size(), 1u);
    EXPECT_EQ(log.matching("[paste] The application in front took the pasted text").size(), 1u);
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

// The core gives the user's clipboard back itself once the keystroke's delivery is over, so a
// page that ended meanwhile, and never says that the paste is over, loses nothing. A paste begun
// while the text of one before is still on the clipboard keeps the user's clipboard, never that
// text. A clipboard that had no owner has none afterwards.
TEST_F(PasteTest, TheCoreGivesTheUsersClipboardBackWhateverThePageDoes) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    {
        SCOPED_TRACE("the page never says the paste is over");
        TargetWindow& entry = focused_entry({.paste_delay = std::chrono::milliseconds(300)});
        gtk_clipboard_set_text(cb, "the user's own", -1);
        EXPECT_EQ(paste_keeping_clipboard("dictated", false), R"([true,true,true])");
        EXPECT_EQ(entry.text(), "dictated");
        EXPECT_TRUE(pump_until([] { return clipboard_text() == R"("the user's own")"; }));
    }
    {
        SCOPED_TRACE("a paste begun while the one before still holds the clipboard");
        TargetWindow& entry = focused_entry();
        gtk_clipboard_set_text(cb, "the user's own", -1);
        EXPECT_EQ(page_js("recorder", R"(
            const first = await t.invoke("put_paste_text", {text: "first"});
            const second = await t.invoke("put_paste_text", {text: "second"});
            return [first.ok, second.ok];)"),
                  "[true,true]");
        EXPECT_EQ(paste_keeping_clipboard("third"), R"([true,true,true])");
        EXPECT_EQ(entry.text(), "third");
        EXPECT_EQ(clipboard_text(), R"("the user's own")");
    }
    {
        SCOPED_TRACE("no owner before the paste");
        TargetWindow& entry = focused_entry();
        gtk_clipboard_clear(cb);
        Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
        ASSERT_TRUE(pump_until([] { return clipboard_owner() == None; }));
        EXPECT_EQ(paste_keeping_clipboard("dictated"), R"([true,true,true])");
        EXPECT_EQ(entry.text(), "dictated");
        EXPECT_TRUE(pump_until([] { return clipboard_owner() == None; }));
    }
}

}  // namespace
}  // namespace mx::test
