// Shortcut capture on the settings tab of the product page in WebKitGTK, the engine users have:
// the mouse and the keys go through XTest on an X server of the test's own, as a person
// presses them, and what the page stored is read from the settings table.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

Display* xdpy() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(xdpy(), XKeysymToKeycode(xdpy(), sym), down, CurrentTime);
    XFlush(xdpy());
}

// The modifiers go down in order, the key goes down and up, the modifiers come up.
void chord(const std::vector<KeySym>& mods, KeySym k) {
    for (KeySym m : mods) key(m, true);
    key(k, true);
    key(k, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
    XSync(xdpy(), False);
}

WebKitWebView* view() { return shell::web_view_for("settings"); }

std::string setting(const char* key) { return read_setting(key).value_or("<none>"); }

void store(const char* key, const char* value) {
    auto db = try_init_database();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(set_setting(**db, key, value));
}

// The `n`th shortcut field of the settings tab (0 dictation, 1 paste), in page terms.
std::string field_js(int n) {
    return "document.querySelectorAll('[data-shortcut-field]')[" + std::to_string(n) + "]";
}

bool capturing(int n) {
    return page_js("settings", "return " + field_js(n) + "?.getAttribute('aria-disabled');",
                   kPollJs) == R"("true")";
}

std::string caps(int n) {
    return page_js(
        "settings",
        "return [..." + field_js(n) + ".querySelectorAll('kbd')].map((k) => k.textContent);",
        kPollJs);
}

// A click on the field's middle, on the screen.
void click_field(int n) {
    const json r = json::parse(
        page_js("settings",
                "const r = " + field_js(n) +
                    ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"));
    GtkWidget* toplevel = GTK_WIDGET(shell::gtk_window_for("settings"));
    int x = 0, y = 0, wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &x, &y);
    gtk_widget_translate_coordinates(GTK_WIDGET(view()), toplevel, 0, 0, &wx, &wy);
    XTestFakeMotionEvent(xdpy(), -1, x + wx + r[0].get<int>(), y + wy + r[1].get<int>(),
                         CurrentTime);
    XTestFakeButtonEvent(xdpy(), 1, True, CurrentTime);
    XTestFakeButtonEvent(xdpy(), 1, False, CurrentTime);
    XSync(xdpy(), False);
}

class CaptureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        start_test_app();
        store("onboarding_complete", "true");
        store("autostart_initialized", "true");
        GtkWindow* w = shell::gtk_window_for("settings");
        gtk_widget_show(GTK_WIDGET(w));
        ASSERT_TRUE(pump_until([&] {
            gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(w)), GDK_CURRENT_TIME);
            pump_for(std::chrono::milliseconds(20));
            return gtk_window_has_toplevel_focus(w);
        })) << "the settings window did not get the keyboard";
    }

    // The product page loaded afresh on these settings, once its fields show the key caps
    // `shown` (both fields' caps as one JSON list of two lists).
    static void load_page(const char* hotkey, const char* paste, const std::string& shown) {
        store("hotkey", hotkey);
        store("paste_hotkey", paste);
        webkit_web_view_load_uri(view(), "murmelix-app://localhost/product-index.html");
        ASSERT_TRUE(pump_until([&] {
            return page_js("settings",
                           "return document.querySelectorAll('[data-shortcut-field]').length;",
                           kPollJs) == "2";
        })) << "the settings tab did not show";
        // The fallbacks first, then the stored shortcuts.
        ASSERT_TRUE(pump_until([&] { return "[" + caps(0) + "," + caps(1) + "]" == shown; }))
            << caps(0) << " " << caps(1);
    }
};

// What a field ends up with after a key press that may or may not complete a capture:
// capturing again, or the setting changed from `before`.
std::string settled(int n, const char* key, const std::string& before) {
    std::string seen;
    pump_until([&] {
        if (capturing(n)) return !(seen = "capturing").empty();
        if (setting(key) != before) return !(seen = "stored " + setting(key)).empty();
        return false;
    });
    return seen;
}

TEST_F(CaptureTest, TheKeyThatOpensACaptureFromTheFieldIsNotTheShortcut) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    struct Case {
        int field;
        const char* key;
        KeySym opener;
        KeySym first, second;  // letters pressed with Ctrl+Alt, then with Ctrl+Shift
        const char* prefix;    // the rule's name of Ctrl
    };
    const Case cases[] = {
        {1, "paste_hotkey", XK_space, XK_p, XK_k, "Control"},
        {0, "hotkey", XK_space, XK_d, XK_j, "CmdOrCtrl"},
        {1, "paste_hotkey", XK_Return, XK_o, XK_m, "Control"},
        {0, "hotkey", XK_Return, XK_u, XK_n, "CmdOrCtrl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + XKeysymToString(c.opener));
        const std::string letter1(1, static_cast<char>(std::toupper(XKeysymToString(c.first)[0])));
        const std::string letter2(1, static_cast<char>(std::toupper(XKeysymToString(c.second)[0])));
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord({XK_Control_L, XK_Alt_L}, c.first);
        const std::string first = std::string(c.prefix) + "+Alt+" + letter1;
        ASSERT_TRUE(pump_until([&] { return setting(c.key) == first && !capturing(c.field); }))
            << setting(c.key);

        // The field still has the focus: the key opens a capture, which waits for the next.
        chord({}, c.opener);
        EXPECT_EQ(settled(c.field, c.key, first), "capturing");
        chord({XK_Control_L, XK_Shift_L}, c.second);
        const std::string second = std::string(c.prefix) + "+Shift+" + letter2;
        EXPECT_TRUE(pump_until([&] { return setting(c.key) == second && !capturing(c.field); }))
            << setting(c.key);
    }
}

}  // namespace
}  // namespace mx::test
