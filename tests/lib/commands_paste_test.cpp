// Ctrl+V as a real X client sees it: a focused GTK entry on an X server of this test's own
// (so no other test's windows or keys get in between) pastes the clipboard's text when a page
// calls simulate_paste, and a paste whose events were not all taken leaves no key held.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "harness.h"
#include "lib/paste.h"

// Last: Xlib's macros clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

// Starts Xvfb on a free display; it ends with this process.
bool start_private_display() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

class PasteTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display());
        start_test_app();
    }

    // A window with one entry that has the keyboard focus.
    GtkWidget* focused_entry() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* entry = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), entry);
        gtk_widget_show_all(window_);
        EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_); }));
        gtk_widget_grab_focus(entry);
        EXPECT_TRUE(pump_until([&] {
            gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
            pump_for(std::chrono::milliseconds(20));
            return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) &&
                   gtk_widget_has_focus(entry);
        }));
        return entry;
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
    }

    // Whether the key of `sym` is down on the server now.
    static bool key_down(KeySym sym) {
        Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        char keys[32];
        XQueryKeymap(d, keys);
        KeyCode code = XKeysymToKeycode(d, sym);
        return code && (keys[code / 8] & (1 << (code % 8)));
    }

    GtkWidget* window_ = nullptr;
};

TEST_F(PasteTest, APageCallPastesTheClipboardIntoTheFocusedEntry) {
    GtkWidget* entry = focused_entry();
    const char* text = "pasted from the clipboard: Grüße";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
    EXPECT_EQ(page_js("settings", "return await t.invoke('simulate_paste', {x: 1});"),
              R"({"ok":true,"value":null})");
    EXPECT_TRUE(pump_until([&] {
        return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == text;
    })) << gtk_entry_get_text(GTK_ENTRY(entry));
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
