// Shortcut capture on the settings tab of the product page in WebKitGTK: which keys open and
// end a capture, Super and Hyper, the key caps, refused keys, media keys, the window going away.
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
#include "lib/hotkeys.h"
#include "page_input.h"
#include "shell/gtk_windows.h"
#include "shell/x11_shortcuts.h"
#include "shortcut_fields.h"
#include "window_focus.h"

// Last: Xlib's macros clash with names above.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

void key(KeySym sym, bool down) {
    key_at(XKeysymToKeycode(xdpy(), sym), down);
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

using CaptureTest = ShortcutFieldsTest;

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

        // With the focus on the field, the key opens a capture, which waits for the next.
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
            << setting(c.key) << (capturing(c.field) ? " capturing " : " not capturing ")
            << refusal(c.field);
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
    // Other spellings the core reads as the same keys show the same caps.
    load_page("control+shift+l", " Shift + Control + L ",
              R"([["Ctrl","Shift","L"],["Shift","Ctrl","L"]])");
}

// With the keyboard alone, a capture that ends, stored or not, leaves the focus on its field: the
// keyboard goes on from there. Return opens the next capture in it, and Tab goes on to the
// field's clear button, not back to the window's first control.
TEST_F(CaptureTest, ACaptureThatEndsLeavesTheFocusOnItsField) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    struct Case {
        const char* how;
        int field;
        const char* key;
        std::vector<KeySym> mods;
        KeySym letter;
        const char* stored;
        bool refused;
    };
    const Case cases[] = {
        {"stored", 0, "hotkey", {XK_Control_L, XK_Alt_L}, XK_p, "CmdOrCtrl+Alt+P", false},
        {"stored", 1, "paste_hotkey", {XK_Control_L, XK_Alt_L}, XK_o, "Control+Alt+O", false},
        {"refused", 1, "paste_hotkey", {XK_Shift_L}, XK_Return, "Control+Alt+O", true},
        {"Escape", 0, "hotkey", {}, XK_Escape, "CmdOrCtrl+Alt+P", false},
    };
    const auto focused = [](int n) {
        return page_js("settings", "return document.activeElement === " + field_js(n) + ";");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + c.key);
        ASSERT_EQ(page_js("settings", "const f = " + field_js(c.field) +
                                          "; f.focus(); return document.activeElement === f;"),
                  "true");
        chord({}, XK_Return);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord(c.mods, c.letter);
        ASSERT_TRUE(pump_until([&] { return setting(c.key) == c.stored && !capturing(c.field); }))
            << setting(c.key);
        if (c.refused) {
            EXPECT_TRUE(pump_until([&] { return refusal(c.field) != R"("")"; })) << "no refusal";
        }
        EXPECT_EQ(focused(c.field), "true") << "the focus left the field";
        chord({}, XK_Return);
        EXPECT_TRUE(pump_until([&] { return capturing(c.field); })) << "no next capture";
        chord({}, XK_Escape);
        ASSERT_TRUE(pump_until([&] { return !capturing(c.field); })) << "the capture goes on";
        EXPECT_EQ(focused(c.field), "true") << "Escape took the focus off the field";
        chord({}, XK_Tab);
        EXPECT_TRUE(pump_until([&] {
            return page_js("settings", "return document.activeElement === " + field_js(c.field) +
                                           ".querySelector('button');") == "true";
        })) << "Tab went to "
            << page_js("settings", "return document.activeElement?.outerHTML.slice(0, 120);");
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
        {1,
         "paste_hotkey",
         {},
         XK_BackSpace,
         "Backspace",
         "Control+Shift+L",
         R"(["Ctrl","Shift","L"])"},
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
        // Watched all along: a refused key is never written, not even for a moment.
        std::string written;
        EXPECT_TRUE(pump_until([&] {
            if (setting(c.key) != c.kept) written = setting(c.key);
            return refusal(c.field) == shown;
        })) << refusal(c.field);
        EXPECT_EQ(written, "") << "stored for a moment";
        EXPECT_EQ(setting(c.key), c.kept);
        EXPECT_EQ(caps(c.field), c.caps);
    }
    const KeyCode space = XKeysymToKeycode(xdpy(), XK_space);
    EXPECT_TRUE(free_to_grab(space, 0)) << "Space alone was grabbed";
    EXPECT_FALSE(free_to_grab(space, ControlMask | ShiftMask))
        << "Ctrl+Shift+Space is not in force";
}

// Shortcuts that the start could not put in force: each is shown with its reason, said as what
// it is, not as a capture refused now. One held by another program is taken by itself soon after it
// is free, with the settings window closed, and then acts.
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
               R"("This shortcut doesn't work now: Space is a typing key: a shortcut needs Ctrl, Alt or Super with it")";
    })) << refusal(0);
    EXPECT_TRUE(pump_until([&] {
        return refusal(1) ==
               R"("This shortcut doesn't work now: Ctrl+Shift+Z is already taken by another program")";
    })) << refusal(1);

    gtk_window_close(shell::gtk_window_for("settings"));
    ASSERT_TRUE(pump_until(
        [] { return !gtk_widget_get_visible(GTK_WIDGET(shell::gtk_window_for("settings"))); }));
    listen_for_shortcuts();
    other.reset();  // the other program lets Ctrl+Shift+Z go
    ASSERT_TRUE(registered("Control+Shift+Z")) << "not taken while the window was closed";
    EXPECT_FALSE(free_to_grab(z, ControlMask | ShiftMask)) << "Ctrl+Shift+Z was not taken";
    chord({XK_Control_L, XK_Shift_L}, XK_z);
    EXPECT_TRUE(pump_until([&] { return heard() == R"(["paste:last"])"; })) << heard();
    show_settings_with_keyboard();
    EXPECT_TRUE(pump_until([&] { return refusal(1) == R"("")"; })) << refusal(1);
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

// A capture the user leaves ends without a shortcut: a click on blank space, Tab to the next
// control, or Escape. Ctrl+C pressed later on the page copies, and is not taken from every
// program.
TEST_F(CaptureTest, ACaptureTheUserLeavesEndsWithoutAShortcut) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    const char* blank = "document.querySelector('h1')";
    struct Case {
        const char* how;
        int field;
        const char* key;
        const char* kept;
    };
    const Case cases[] = {
        {"a click on blank space", 0, "hotkey", "CmdOrCtrl+Shift+Space"},
        {"Tab", 0, "hotkey", "CmdOrCtrl+Shift+Space"},
        {"Shift+Tab", 1, "paste_hotkey", "Control+Shift+L"},
        {"Escape", 1, "paste_hotkey", "Control+Shift+L"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        const std::string how = c.how;
        if (how == "Tab") chord({}, XK_Tab);
        if (how == "Shift+Tab") chord({XK_Shift_L}, XK_Tab);
        if (how == "Escape") chord({}, XK_Escape);
        if (how == "a click on blank space") click_element("settings", blank);
        EXPECT_TRUE(pump_until([&] { return !capturing(c.field); })) << "the capture goes on";
        if (how == "Tab" || how == "Shift+Tab") {
            EXPECT_EQ(
                page_js("settings", "return document.activeElement !== " + field_js(c.field) + ";"),
                "true")
                << "the focus stayed";
        }
        count_keys();
        chord({XK_Control_L}, XK_c);
        chord({XK_Control_L, XK_Shift_L}, XK_k);
        ASSERT_TRUE(keys_arrived(5)) << "the keys did not reach the page";
        EXPECT_EQ(setting(c.key), c.kept);
        EXPECT_EQ(refusal(c.field), R"("")");
        EXPECT_TRUE(free_to_grab(XKeysymToKeycode(xdpy(), XK_c), ControlMask))
            << "Ctrl+C was taken from every program";
    }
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
            ASSERT_TRUE(give_keyboard(elsewhere)) << "the other window did not get the keyboard";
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

}  // namespace
}  // namespace mx::test
