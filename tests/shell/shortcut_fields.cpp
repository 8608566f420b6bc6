/*
 * Test helpers for the settings page in its WebKit view. Settings go into the database before a
 * page load. Fields are read and clicked through JavaScript on the page. Keys are faked with XTest
 * on the display GDK uses, and grabs are checked by trying the same grab from a second X
 * connection. Shortcut events are collected on the "recorder" page, so heard() lists what acted
 * since the last listen_for_shortcuts().
 */
#include "shortcut_fields.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "page_input.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "shell/x11_shortcuts.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "key_grabs.h"

namespace mx::test {
namespace {

WebKitWebView* view() { return shell::web_view_for("settings"); }

}  // namespace

Display* xdpy() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

std::string setting(const char* key) { return read_setting(key).value_or("<none>"); }

void store(const char* key, const char* value) {
    auto db = try_init_database();
    // A failed ASSERT here returns only from this helper, so the calling test goes on.
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(set_setting(**db, key, value));
}

std::string field_js(int n) {
    return "document.querySelectorAll('[data-shortcut-field]')[" + std::to_string(n) + "]";
}

// page_js answers in JSON, so the attribute compares with its quotes; a missing field gives null,
// which reads as not capturing.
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

void click_field(int n) {
    page_js("settings", field_js(n) + ".scrollIntoView({block: 'center'}); return 0;");
    click_element("settings", field_js(n));
}

// The counter is reset on each call, but the capture-phase listener is added only once, so calling
// this again does not count keys twice.
void count_keys() {
    page_js("settings",
            "window.__keys = 0; if (!window.__counting) { window.__counting = true;"
            " window.addEventListener('keydown', () => window.__keys++, true); } return 0;");
}
bool keys_arrived(int n) {
    return pump_until(
        [&] { return page_js("settings", "return window.__keys;", kPollJs) == std::to_string(n); });
}

// The alert is looked up in the field's row and reads as '' when absent, which comes back as "" in
// JSON.
std::string refusal(int n) {
    return page_js("settings",
                   "return " + field_js(n) +
                       ".closest('[data-setting-row]')?.querySelector('[role=alert]')"
                       "?.textContent ?? '';",
                   kPollJs);
}

// A connection of its own, so its grab competes with the app's grabs like any other program's
// would.
OtherProgram::OtherProgram() : dpy_(XOpenDisplay(nullptr)) {}
OtherProgram::~OtherProgram() { XCloseDisplay(dpy_); }

bool OtherProgram::grab(unsigned code, unsigned mask) {
    return grab_in_every_lock_variant(dpy_, code, mask);
}

// The grab fails when the app holds that key and mask; the temporary closes its display, which
// drops any grab it got.
bool free_to_grab(unsigned code, unsigned mask) { return OtherProgram().grab(code, mask); }

// Text that does not parse is false at once; otherwise the shortcut list is polled until it holds
// the same accelerator.
bool registered(const char* text) {
    const auto wanted = shell::parse_accelerator(text);
    return wanted && pump_until([&] {
               for (const auto& s : shell::registered_shortcuts())
                   if (s == *wanted) return true;
               return false;
           });
}

void key_at(unsigned char code, bool down) {
    XTestFakeKeyEvent(xdpy(), code, down, kKeyGap.count());
}

// Modifiers go down in order and up in reverse, each event kKeyGap milliseconds after the one
// before.
void chord_at(const std::vector<unsigned char>& mods, unsigned char k) {
    for (unsigned char m : mods) key_at(m, true);
    key_at(k, true);
    key_at(k, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key_at(*it, false);
    XSync(xdpy(), False);
}

// The list is emptied each time, but each event gets one listener only, or an event would be heard
// twice.
void listen_for_shortcuts() {
    page_js("recorder",
            "window.__heard = []; if (!window.__listening) { window.__listening = true;"
            " for (const e of ['hotkey:start', 'hotkey:stop', 'paste:last'])"
            " await t.listen(e, () => window.__heard.push(e)); } return 0;");
}
std::string heard() { return page_js("recorder", "return window.__heard;", kPollJs); }

void ShortcutFieldsTest::SetUpTestSuite() {
    ASSERT_TRUE(start_private_display("1024x768x24"));
    start_test_app();
    store("onboarding_complete", "true");
    store("autostart_initialized", "true");
    show_settings_with_keyboard();
}

void ShortcutFieldsTest::TearDownTestSuite() {
    webkit_web_view_load_uri(view(), "murmelix-app://localhost/index.html");
    ASSERT_TRUE(wait_for_test_page("settings"));
    EXPECT_EQ(page_js("settings", "return (await t.invoke('list_audio_devices')).ok;"), "true");
}

void ShortcutFieldsTest::load_page(const char* hotkey, const char* paste,
                                   const std::string& shown) {
    store("hotkey", hotkey);
    store("paste_hotkey", paste);
    // The page before may look like the new one: it is marked, so the wait sees the new.
    page_js("settings", "window.__left = true; return 0;", kPollJs);
    webkit_web_view_load_uri(view(), "murmelix-app://localhost/product-index.html");
    ASSERT_TRUE(pump_until([&] {
        return page_js("settings",
                       "return window.__left ? 0 : "
                       "document.querySelectorAll('[data-shortcut-field]').length;",
                       kPollJs) == "2";
    })) << "the settings tab did not show: "
        << page_js("settings",
                   "return location.href + ' ' + !!window.__left + ' ' +"
                   " document.body.innerText.slice(0, 200);",
                   kPollJs);
    // The fallbacks first, then the stored shortcuts.
    ASSERT_TRUE(pump_until([&] {
        // Both key-cap arrays joined as one JSON array, matching the shown argument's form.
        return std::string("[").append(caps(0)).append(",").append(caps(1)).append("]") == shown;
    })) << caps(0)
        << " " << caps(1);
}

}  // namespace mx::test
