// Shortcut capture on the settings tab of the product page in WebKitGTK, the engine users have:
// the mouse and the keys go through XTest on an X server of the test's own, as a person
// presses them, and what the page stored is read from the settings table.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "keyboard_layout.h"
#include "lib/hotkeys.h"
#include "page_input.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "shell/x11_shortcuts.h"

// Last: Xlib's macros clash with names above.
#include <X11/XF86keysym.h>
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

// A press and release of `sym` handed to the settings window as GDK delivers them, stamped
// `ahead` later than now: on many desktops WebKitGTK's key events carry a time stamp up to
// about 40 ms ahead of the page's clock.
void press_stamped_ahead(KeySym sym, std::chrono::milliseconds ahead) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell::gtk_window_for("settings")));
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    // The server's time runs on the monotonic clock, in milliseconds, as GLib's does.
    const auto at = static_cast<guint32>(g_get_monotonic_time() / 1000 + ahead.count());
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(window));
        e->key.time = at;
        e->key.keyval = static_cast<guint>(sym);
        e->key.hardware_keycode = XKeysymToKeycode(xdpy(), sym);
        gdk_event_set_device(e, keyboard);
        gdk_display_put_event(display, e);
        gdk_event_free(e);
    }
}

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

// A click on the field's middle, on the screen, once the field is in view and holds still (a
// Space pressed on the page scrolls it away, smoothly).
void click_field(int n) {
    page_js("settings", field_js(n) + ".scrollIntoView({block: 'center'}); return 0;");
    click_element("settings", field_js(n));
}

// Counts the key-downs the page's window has heard from now on: how a test knows that keys it
// pressed have arrived, whatever they did.
void count_keys() {
    page_js("settings",
            "window.__keys = 0; if (!window.__counting) { window.__counting = true;"
            " window.addEventListener('keydown', () => window.__keys++, true); } return 0;");
}
bool keys_arrived(int n) {
    return pump_until(
        [&] { return page_js("settings", "return window.__keys;", kPollJs) == std::to_string(n); });
}

// The refusal shown under the `n`th shortcut field, "" when none.
std::string refusal(int n) {
    return page_js("settings",
                   "return " + field_js(n) +
                       ".closest('[data-setting-row]')?.querySelector('[role=alert]')"
                       "?.textContent ?? '';",
                   kPollJs);
}

// A second X client, as another program: whether it could grab `code` with `mask` (and the
// lock variants) now, or holds such a grab for as long as it lives.
struct OtherProgram {
    Display* dpy = XOpenDisplay(nullptr);
    ~OtherProgram() { XCloseDisplay(dpy); }
    bool grab(KeyCode code, unsigned mask) {
        static bool refused;
        refused = false;
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        for (unsigned locks :
             {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
            XGrabKey(dpy, code, mask | locks, DefaultRootWindow(dpy), False, GrabModeAsync,
                     GrabModeAsync);
        XSync(dpy, False);
        XSetErrorHandler(previous);
        return !refused;
    }
};
bool free_to_grab(KeyCode code, unsigned mask) { return OtherProgram().grab(code, mask); }

// Keys by their evdev places, the same on every layout: what a person's fingers press.
namespace place {
constexpr KeyCode k1 = 10, k5 = 14, tab = 23, q = 24, d = 40, l = 46, semicolon = 47,
                  backquote = 49, shift = 50, ctrl = 37, alt = 64, super = 133, altgr = 108,
                  play = 172, pause = 209;
}  // namespace place

// The keys at `mods` go down in order, the key at `k` goes down and up, the modifiers come up.
void chord_at(const std::vector<KeyCode>& mods, KeyCode k) {
    for (KeyCode m : mods) XTestFakeKeyEvent(xdpy(), m, True, CurrentTime);
    XTestFakeKeyEvent(xdpy(), k, True, CurrentTime);
    XTestFakeKeyEvent(xdpy(), k, False, CurrentTime);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        XTestFakeKeyEvent(xdpy(), *it, False, CurrentTime);
    XSync(xdpy(), False);
}

// The shortcuts' events the recorder window's page hears from now on, as a JSON list.
void listen_for_shortcuts() {
    page_js("recorder",
            "window.__heard = []; if (!window.__listening) { window.__listening = true;"
            " for (const e of ['hotkey:start', 'hotkey:stop', 'paste:last'])"
            " await t.listen(e, () => window.__heard.push(e)); } return 0;");
}
std::string heard() { return page_js("recorder", "return window.__heard;", kPollJs); }

class CaptureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        start_test_app();
        store("onboarding_complete", "true");
        store("autostart_initialized", "true");
        show_settings_with_keyboard();
    }

    // Back to the test page once the product page's commands have all been answered: the
    // settings tab lists the microphones on the general lane, and a process that ends while
    // the audio library loads its plugins can crash on the way out.
    static void TearDownTestSuite() {
        webkit_web_view_load_uri(view(), "murmelix-app://localhost/index.html");
        ASSERT_TRUE(wait_for_test_page("settings"));
        EXPECT_EQ(page_js("settings", "return (await t.invoke('list_audio_devices')).ok;"), "true");
    }

    // The product page loaded afresh on these settings, once its fields show the key caps
    // `shown` (both fields' caps as one JSON list of two lists).
    static void load_page(const char* hotkey, const char* paste, const std::string& shown) {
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

TEST_F(CaptureTest, TheKeyThatOpensACaptureFromTheFocusedFieldIsNotTheShortcut) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    struct Case {
        int field;
        const char* key;
        KeySym opener;
        bool ahead;            // the opener stamped ahead of the page's clock
        KeySym first, second;  // letters pressed with Ctrl+Alt, then with Ctrl+Shift
        const char* prefix;    // the rule's name of Ctrl
    };
    const Case cases[] = {
        {1, "paste_hotkey", XK_space, true, XK_p, XK_k, "Control"},
        {0, "hotkey", XK_space, true, XK_d, XK_j, "CmdOrCtrl"},
        {1, "paste_hotkey", XK_Return, true, XK_o, XK_m, "Control"},
        {0, "hotkey", XK_Return, true, XK_u, XK_n, "CmdOrCtrl"},
        {1, "paste_hotkey", XK_space, false, XK_p, XK_k, "Control"},
        {0, "hotkey", XK_Return, false, XK_d, XK_j, "CmdOrCtrl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + XKeysymToString(c.opener) +
                     (c.ahead ? " stamped ahead" : ""));
        const std::string letter1(1, static_cast<char>(std::toupper(XKeysymToString(c.first)[0])));
        const std::string letter2(1, static_cast<char>(std::toupper(XKeysymToString(c.second)[0])));
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord({XK_Control_L, XK_Alt_L}, c.first);
        const std::string first = std::string(c.prefix) + "+Alt+" + letter1;
        ASSERT_TRUE(pump_until([&] { return setting(c.key) == first && !capturing(c.field); }))
            << setting(c.key);

        // A capture takes the focus off its field: given back, the key opens a capture, which
        // waits for the next.
        ASSERT_EQ(page_js("settings", "const f = " + field_js(c.field) +
                                          "; f.focus(); return document.activeElement === f;"),
                  "true");
        if (c.ahead)
            press_stamped_ahead(c.opener, std::chrono::milliseconds(40));
        else
            chord({}, c.opener);
        EXPECT_EQ(settled(c.field, c.key, first), "capturing");
        chord({XK_Control_L, XK_Shift_L}, c.second);
        const std::string second = std::string(c.prefix) + "+Shift+" + letter2;
        EXPECT_TRUE(pump_until([&] { return setting(c.key) == second && !capturing(c.field); }))
            << setting(c.key);
    }
}

// The Windows key as WebKitGTK reports it ("Super", without metaKey), and Hyper on a key of its
// own as some layouts have it.
TEST_F(CaptureTest, SuperAndHyperAreModifiersUnderBothRules) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    constexpr KeyCode kHyperKey = 207;
    KeySym hyper[] = {XK_Hyper_L, XK_Hyper_L};
    XChangeKeyboardMapping(xdpy(), kHyperKey, 2, hyper, 1);
    XSync(xdpy(), False);
    ASSERT_TRUE(pump_until([&] {
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          GDK_KEY_Hyper_L, &keys, &n);
        bool plain = false;
        for (gint i = 0; i < n; ++i) plain |= keys[i].keycode == kHyperKey && keys[i].level == 0;
        g_free(keys);
        return plain;
    })) << "the Hyper key was not put in place";

    struct Case {
        int field;  // 0: dictation rule, 1: paste rule
        std::vector<KeySym> mods;
        KeySym k;
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {0,
         {XK_Control_L, XK_Super_L},
         XK_space,
         "CmdOrCtrl+Super+Space",
         R"(["Ctrl","Super","Space"])"},
        // Another key than the dictation's just now: that one is grabbed, and never reaches
        // the page.
        {1, {XK_Control_L, XK_Super_L}, XK_k, "Control+Super+K", R"(["Ctrl","Super","K"])"},
        {1, {XK_Super_R}, XK_k, "Super+K", R"(["Super","K"])"},
        {0, {XK_Super_L, XK_Alt_L}, XK_k, "Super+Alt+K", R"(["Super","Alt","K"])"},
        {1, {XK_Hyper_L, XK_Shift_L}, XK_F5, "Super+Shift+F5", R"(["Super","Shift","F5"])"},
        {0, {XK_Hyper_L}, XK_j, "Super+J", R"(["Super","J"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const char* stored_as = c.field == 0 ? "hotkey" : "paste_hotkey";
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord(c.mods, c.k);
        EXPECT_TRUE(pump_until([&] {
            return setting(stored_as) == c.stored && !capturing(c.field);
        })) << setting(stored_as);
        EXPECT_TRUE(pump_until([&] { return caps(c.field) == c.shown; })) << caps(c.field);
    }
}

// Key caps are the keys' own names, the same in every interface language.
TEST_F(CaptureTest, KeyCapsReadAltAndSuperInEveryLanguage) {
    const std::pair<const char*, const char*> languages[] = {
        {"en", "Keyboard Shortcut"},
        {"es", "Atajo de teclado"},
        {"fr", "Raccourci clavier"},
        {"de", "Tastenkürzel"},
        {"ja", "キーボードショートカット"},
        {"ko", "키보드 단축키"},
        {"zh-CN", "键盘快捷键"},
        {"zh-TW", "鍵盤快速鍵"},
    };
    for (const auto& language : languages) {
        const char* code = language.first;
        const char* section = language.second;
        SCOPED_TRACE(code);
        store("interface_language", code);
        load_page("CmdOrCtrl+Alt+Shift+Space", "Control+Super+Alt+Escape",
                  R"([["Ctrl","Alt","Shift","Space"],["Ctrl","Super","Alt","Esc"]])");
        EXPECT_TRUE(pump_until([&] {
            return page_js("settings", "return document.body.textContent;", kPollJs)
                       .find(section) != std::string::npos;
        })) << "the tab is not in this language";
    }
    store("interface_language", "en");
}

// After a capture, Return and Space (to go on, or by mistake) open no other capture: the field
// lets go of the focus, so the next key is never stored alone.
TEST_F(CaptureTest, ReturnOrSpaceAfterACaptureOpensNoOtherCapture) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    struct Case {
        int field;
        const char* key;
        KeySym letter;
        const char* stored;
    };
    const Case cases[] = {
        {0, "hotkey", XK_p, "CmdOrCtrl+Alt+P"},
        {1, "paste_hotkey", XK_o, "Control+Alt+O"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord({XK_Control_L, XK_Alt_L}, c.letter);
        ASSERT_TRUE(pump_until([&] { return setting(c.key) == c.stored && !capturing(c.field); }))
            << setting(c.key);
        count_keys();
        chord({}, XK_Return);
        chord({}, XK_space);
        chord({}, XK_Return);
        ASSERT_TRUE(keys_arrived(3)) << "the keys did not reach the page";
        EXPECT_FALSE(capturing(c.field));
        EXPECT_EQ(setting(c.key), c.stored);
    }
}

// The core refuses a key that types, pressed alone or with Shift: the field shows the refusal
// and the shortcut in force before, which stays grabbed.
TEST_F(CaptureTest, AKeyThatTypesIsRefusedAndTheShortcutBeforeStays) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    struct Case {
        int field;
        const char* key;
        std::vector<KeySym> mods;
        KeySym k;
        const char* text;  // as the page names it
        const char* kept;
        const char* caps;
    };
    const Case cases[] = {
        {0,
         "hotkey",
         {},
         XK_space,
         "Space",
         "CmdOrCtrl+Shift+Space",
         R"(["Ctrl","Shift","Space"])"},
        {0,
         "hotkey",
         {},
         XK_Return,
         "Enter",
         "CmdOrCtrl+Shift+Space",
         R"(["Ctrl","Shift","Space"])"},
        {1, "paste_hotkey", {}, XK_Tab, "Tab", "Control+Shift+L", R"(["Ctrl","Shift","L"])"},
        {1,
         "paste_hotkey",
         {XK_Shift_L},
         XK_h,
         "Shift+H",
         "Control+Shift+L",
         R"(["Ctrl","Shift","L"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord(c.mods, c.k);
        const std::string shown =
            std::string(R"("Couldn't set this shortcut: )") + c.text +
            R"( is a typing key: a shortcut needs Ctrl, Alt or Super with it")";
        EXPECT_TRUE(pump_until([&] { return refusal(c.field) == shown; })) << refusal(c.field);
        EXPECT_TRUE(pump_until([&] { return setting(c.key) == c.kept; })) << setting(c.key);
        EXPECT_EQ(caps(c.field), c.caps);
    }
    const KeyCode space = XKeysymToKeycode(xdpy(), XK_space);
    EXPECT_TRUE(free_to_grab(space, 0)) << "Space alone was grabbed";
    EXPECT_FALSE(free_to_grab(space, ControlMask | ShiftMask))
        << "Ctrl+Shift+Space is not in force";
}

// Shortcuts that the start could not put in force: each is shown with its reason, like a
// refused capture. One held by another program is taken once it is free, when the settings
// window is opened again.
TEST_F(CaptureTest, AShortcutRefusedAtStartIsShownAsRefusedAndTakenOnceFree) {
    ASSERT_TRUE(register_hotkeys("CmdOrCtrl+Shift+Space", "Control+Shift+L"));
    auto other = std::make_unique<OtherProgram>();
    const KeyCode z = XKeysymToKeycode(xdpy(), XK_z);
    ASSERT_TRUE(other->grab(z, ControlMask | ShiftMask));
    store("hotkey", "Space");
    store("paste_hotkey", "Control+Shift+Z");
    HotkeyOutcome start = register_each_hotkey("Space", "Control+Shift+Z");
    ASSERT_FALSE(start.dictate);
    ASSERT_FALSE(start.paste);
    load_page("Space", "Control+Shift+Z", R"([["Space"],["Ctrl","Shift","Z"]])");
    EXPECT_TRUE(pump_until([&] {
        return refusal(0) ==
               R"("Couldn't set this shortcut: Space is a typing key: a shortcut needs Ctrl, Alt or Super with it")";
    })) << refusal(0);
    EXPECT_TRUE(pump_until([&] {
        return refusal(1) ==
               R"("Couldn't set this shortcut: Control+Shift+Z is already taken by another program")";
    })) << refusal(1);

    other.reset();  // the other program lets Ctrl+Shift+Z go
    gtk_window_close(shell::gtk_window_for("settings"));
    ASSERT_TRUE(pump_until(
        [] { return !gtk_widget_get_visible(GTK_WIDGET(shell::gtk_window_for("settings"))); }));
    show_settings_with_keyboard();
    EXPECT_TRUE(pump_until([&] { return refusal(1) == R"("")"; })) << refusal(1);
    EXPECT_FALSE(free_to_grab(z, ControlMask | ShiftMask)) << "Ctrl+Shift+Z was not taken";
    EXPECT_NE(refusal(0), R"("")");

    // A capture puts a shortcut in force in its place, and the refusal goes.
    click_field(0);
    ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
    chord({XK_Control_L, XK_Alt_L}, XK_d);
    EXPECT_TRUE(pump_until([&] { return setting("hotkey") == "CmdOrCtrl+Alt+D"; }));
    EXPECT_TRUE(pump_until([&] { return refusal(0) == R"("")"; })) << refusal(0);
}

// Every media and volume key WebKitGTK names is captured by that name and grabbed alone.
TEST_F(CaptureTest, EveryMediaAndVolumeKeyIsCapturedAndGrabbed) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    // A key no layout uses, given each keysym in turn.
    constexpr KeyCode kMediaKey = 250;
    const std::pair<KeySym, const char*> keys[] = {
        {XF86XK_AudioPlay, "MediaPlay"},
        {XF86XK_AudioPause, "MediaPause"},
        {XF86XK_AudioStop, "MediaStop"},
        {XF86XK_AudioNext, "MediaTrackNext"},
        {XF86XK_AudioPrev, "MediaTrackPrevious"},
        {XF86XK_AudioRecord, "MediaRecord"},
        {XF86XK_AudioRewind, "MediaRewind"},
        {XF86XK_AudioForward, "MediaFastForward"},
        {XF86XK_AudioRaiseVolume, "AudioVolumeUp"},
        {XF86XK_AudioLowerVolume, "AudioVolumeDown"},
        {XF86XK_AudioMute, "AudioVolumeMute"},
    };
    for (const auto& [keysym, name] : keys) {
        SCOPED_TRACE(name);
        KeySym both[] = {keysym, keysym};
        XChangeKeyboardMapping(xdpy(), kMediaKey, 2, both, 1);
        XSync(xdpy(), False);
        ASSERT_TRUE(pump_until([&] {
            GdkKeymapKey* found = nullptr;
            gint n = 0;
            gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                              keysym, &found, &n);
            bool there = false;
            for (gint i = 0; i < n; ++i) there |= found[i].keycode == kMediaKey;
            g_free(found);
            return there;
        })) << "the key was not put in place";
        click_field(1);
        ASSERT_TRUE(pump_until([&] { return capturing(1); })) << "no capture";
        XTestFakeKeyEvent(xdpy(), kMediaKey, True, CurrentTime);
        XTestFakeKeyEvent(xdpy(), kMediaKey, False, CurrentTime);
        XSync(xdpy(), False);
        EXPECT_TRUE(pump_until([&] { return setting("paste_hotkey") == name && !capturing(1); }))
            << setting("paste_hotkey");
        EXPECT_TRUE(pump_until([&] { return !free_to_grab(kMediaKey, 0); })) << "not grabbed";
        EXPECT_EQ(refusal(1), R"("")");
    }
    KeySym none[] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(xdpy(), kMediaKey, 2, none, 1);
    XSync(xdpy(), False);
}

// A capture ends with its window: closed (Alt+F4 hides it) or left for another window, the
// next combination pressed in it is not the shortcut.
TEST_F(CaptureTest, ACaptureEndsWhenItsWindowHidesOrLosesTheFocus) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    GtkWidget* elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(elsewhere), 200, 100);
    for (bool hide : {true, false}) {
        SCOPED_TRACE(hide ? "closed" : "another window in front");
        click_field(0);
        ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
        if (hide) {
            gtk_window_close(shell::gtk_window_for("settings"));
        } else {
            gtk_widget_show(elsewhere);
            ASSERT_TRUE(pump_until([&] {
                gdk_window_focus(gtk_widget_get_window(elsewhere), GDK_CURRENT_TIME);
                pump_for(std::chrono::milliseconds(20));
                return gtk_window_has_toplevel_focus(GTK_WINDOW(elsewhere));
            })) << "the other window did not get the keyboard";
        }
        EXPECT_TRUE(pump_until([&] { return !capturing(0); })) << "the capture goes on";
        gtk_widget_hide(elsewhere);
        show_settings_with_keyboard();
        count_keys();
        chord({XK_Control_L, XK_Alt_L}, XK_k);
        ASSERT_TRUE(keys_arrived(3)) << "the keys did not reach the page";
        EXPECT_EQ(setting("hotkey"), "CmdOrCtrl+Shift+Space");
        EXPECT_FALSE(capturing(0));
    }
    gtk_widget_destroy(elsewhere);
}

// Super in the dictation field is Super, not Ctrl: stored and grabbed so, and Super+D then
// dictates while Ctrl+D is left to the programs that use it.
TEST_F(CaptureTest, SuperInTheDictationFieldIsGrabbedAsSuper) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    click_field(0);
    ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
    chord_at({place::super}, place::d);
    ASSERT_TRUE(pump_until([&] { return setting("hotkey") == "Super+D" && !capturing(0); }))
        << setting("hotkey");
    EXPECT_EQ(caps(0), R"(["Super","D"])");
    EXPECT_FALSE(free_to_grab(place::d, Mod4Mask)) << "Super+D is not grabbed";
    EXPECT_TRUE(free_to_grab(place::d, ControlMask)) << "Ctrl+D was taken from every program";
    chord_at({place::ctrl}, place::d);
    chord_at({place::super}, place::d);
    EXPECT_TRUE(pump_until([&] { return heard() == R"(["hotkey:start"])"; })) << heard();
    chord_at({place::super}, place::d);
    EXPECT_TRUE(pump_until([&] { return heard() == R"(["hotkey:start","hotkey:stop"])"; }))
        << heard();
}

// A chord is stored by its key as the layout in use names it, whatever Shift or AltGr make the
// key type, and grabbed on that key: pressed again, it acts. Each case gets a field of its own
// and the key caps read as the keys.
TEST_F(CaptureTest, AChordIsStoredAndGrabbedByItsKeyOnUsAndGermanLayouts) {
    struct Case {
        const char* layout;
        int field;
        std::vector<KeyCode> mods;
        KeyCode key;
        const char* stored;
        const char* caps;
        unsigned mask;      // the grab's modifiers
        KeyCode left_free;  // a key that must stay free without modifiers, or 0
    };
    const Case cases[] = {
        {"us",
         1,
         {place::ctrl, place::shift},
         place::k5,
         "Control+Shift+5",
         R"(["Ctrl","Shift","5"])",
         ControlMask | ShiftMask,
         0},
        {"us",
         0,
         {place::ctrl, place::shift},
         place::k1,
         "CmdOrCtrl+Shift+1",
         R"(["Ctrl","Shift","1"])",
         ControlMask | ShiftMask,
         0},
        {"us",
         1,
         {place::ctrl, place::shift},
         place::tab,
         "Control+Shift+Tab",
         R"(["Ctrl","Shift","Tab"])",
         ControlMask | ShiftMask,
         0},
        // The Pause key is on the Play key's second level: Play stays free.
        {"us", 1, {}, place::pause, "MediaPause", R"(["MediaPause"])", 0, place::play},
        {"us",
         1,
         {place::shift},
         place::play,
         "Shift+MediaPlay",
         R"(["Shift","MediaPlay"])",
         ShiftMask,
         0},
        {"de",
         1,
         {place::ctrl, place::altgr},
         place::q,
         "Control+AltGr+Q",
         R"(["Ctrl","AltGr","Q"])",
         ControlMask | Mod5Mask,
         0},
        {"de",
         1,
         {place::ctrl, place::shift},
         place::semicolon,
         "Control+Shift+\xc3\x96",
         R"(["Ctrl","Shift","Ö"])",
         ControlMask | ShiftMask,
         0},
        {"de",
         0,
         {place::ctrl, place::shift},
         place::k5,
         "CmdOrCtrl+Shift+5",
         R"(["Ctrl","Shift","5"])",
         ControlMask | ShiftMask,
         0},
    };
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    std::string layout = "us";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.stored);
        if (layout != c.layout) ASSERT_TRUE(set_keyboard_layout(c.layout)) << c.layout;
        layout = c.layout;
        const char* key = c.field == 0 ? "hotkey" : "paste_hotkey";
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord_at(c.mods, c.key);
        ASSERT_TRUE(pump_until([&] { return setting(key) == c.stored && !capturing(c.field); }))
            << setting(key);
        EXPECT_TRUE(pump_until([&] { return caps(c.field) == c.caps; })) << caps(c.field);
        EXPECT_EQ(refusal(c.field), R"("")");
        EXPECT_FALSE(free_to_grab(c.key, c.mask)) << "not grabbed on its key";
        if (c.left_free) EXPECT_TRUE(free_to_grab(c.left_free, 0)) << "another key was taken";

        const size_t before = json::parse(heard()).size();
        chord_at(c.mods, c.key);
        json now;
        EXPECT_TRUE(pump_until([&] { return (now = json::parse(heard())).size() > before; }))
            << "the shortcut did not act";
        if (now.size() > before) {
            const std::string last = now.back();
            if (c.field == 1)
                EXPECT_EQ(last, "paste:last");
            else
                EXPECT_TRUE(last == "hotkey:start" || last == "hotkey:stop") << last;
        }
    }
    ASSERT_TRUE(set_keyboard_layout("us"));
}

// Keys that are no shortcut are refused in words: Shift+Tab and AltGr+Q (which types @ on a
// German layout) as typing keys, a dead key as a key a shortcut can't use, in the interface's
// language. AltGr pressed alone leaves the capture waiting for the key. The shortcut before
// stays stored and shown.
TEST_F(CaptureTest, KeysThatAreNoShortcutAreRefusedInWords) {
    struct Case {
        const char* layout;
        const char* language;
        std::vector<KeyCode> mods;
        KeyCode key;
        const char* shown;
    };
    const Case cases[] = {
        {"us",
         "en",
         {place::shift},
         place::tab,
         "Couldn't set this shortcut: Shift+Tab is a typing key: a shortcut needs Ctrl, Alt or "
         "Super with it"},
        {"de",
         "en",
         {place::altgr},
         place::q,
         "Couldn't set this shortcut: AltGr+Q is a typing key: a shortcut needs Ctrl, Alt or "
         "Super with it"},
        {"de",
         "en",
         {place::ctrl},
         place::backquote,
         "Couldn't set this shortcut: the key you pressed can't be used in a shortcut. Try "
         "another key."},
        {"de",
         "de",
         {place::ctrl},
         place::backquote,
         "Dieses Tastenkürzel konnte nicht gesetzt werden: Die gedrückte Taste kann nicht in "
         "einem Tastenkürzel verwendet werden. Versuchen Sie eine andere Taste."},
    };
    std::string layout = "us";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.language + " " + c.shown);
        if (layout != c.layout) ASSERT_TRUE(set_keyboard_layout(c.layout)) << c.layout;
        layout = c.layout;
        store("interface_language", c.language);
        load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
                  R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
        click_field(1);
        ASSERT_TRUE(pump_until([&] { return capturing(1); })) << "no capture";
        count_keys();
        for (KeyCode m : c.mods) XTestFakeKeyEvent(xdpy(), m, True, CurrentTime);
        XSync(xdpy(), False);
        ASSERT_TRUE(keys_arrived(static_cast<int>(c.mods.size())));
        EXPECT_TRUE(capturing(1)) << "a modifier ended the capture";
        XTestFakeKeyEvent(xdpy(), c.key, True, CurrentTime);
        XTestFakeKeyEvent(xdpy(), c.key, False, CurrentTime);
        for (auto it = c.mods.rbegin(); it != c.mods.rend(); ++it)
            XTestFakeKeyEvent(xdpy(), *it, False, CurrentTime);
        XSync(xdpy(), False);
        EXPECT_TRUE(pump_until([&] { return refusal(1) == json(c.shown).dump(); })) << refusal(1);
        EXPECT_FALSE(capturing(1));
        EXPECT_TRUE(pump_until([&] { return setting("paste_hotkey") == "Control+Shift+L"; }))
            << setting("paste_hotkey");
        EXPECT_EQ(caps(1), R"(["Ctrl","Shift","L"])");
    }
    store("interface_language", "en");
    ASSERT_TRUE(set_keyboard_layout("us"));
}

// Both shortcuts stored on one chord: the start refuses the paste shortcut and the tab shows it
// under that field, and the chord only dictates; once a capture moves the dictation, the paste
// shortcut takes the chord.
TEST_F(CaptureTest, BothShortcutsOnOneChordShowWhichOneIsRefused) {
    store("hotkey", "Control+Shift+L");
    store("paste_hotkey", "Control+Shift+L");
    ASSERT_TRUE(register_hotkeys("", ""));
    HotkeyOutcome start = register_each_hotkey("Control+Shift+L", "Control+Shift+L");
    ASSERT_TRUE(start.dictate);
    ASSERT_FALSE(start.paste);
    load_page("Control+Shift+L", "Control+Shift+L",
              R"([["Ctrl","Shift","L"],["Ctrl","Shift","L"]])");
    const char* taken =
        R"("Couldn't set this shortcut: Control+Shift+L is already the dictation shortcut")";
    EXPECT_TRUE(pump_until([&] { return refusal(1) == taken; })) << refusal(1);
    EXPECT_EQ(refusal(0), R"("")");
    listen_for_shortcuts();
    chord_at({place::ctrl, place::shift}, place::l);
    EXPECT_TRUE(pump_until([&] { return heard() == R"(["hotkey:start"])"; })) << heard();

    click_field(0);
    ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
    chord_at({place::ctrl, place::alt}, place::d);
    ASSERT_TRUE(pump_until([&] { return setting("hotkey") == "CmdOrCtrl+Alt+D"; }))
        << setting("hotkey");
    EXPECT_TRUE(pump_until([&] { return refusal(1) == R"("")"; })) << refusal(1);
    chord_at({place::ctrl, place::shift}, place::l);
    EXPECT_TRUE(pump_until([&] { return heard() == R"(["hotkey:start","paste:last"])"; }))
        << heard();

    // The dictation's toggle back where it started.
    chord_at({place::ctrl, place::alt}, place::d);
    EXPECT_TRUE(pump_until([&] {
        return heard() == R"(["hotkey:start","paste:last","hotkey:stop"])";
    })) << heard();
}

}  // namespace
}  // namespace mx::test
