// The two global shortcuts against the real X server, one of the test's own (its keyboard
// layout changes): grabs on the root window, key presses sent with XTest, events and log lines
// as the pages and the log see them.
#include "lib/hotkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/database.h"
#include "db/settings_store.h"
#include "gtk_fixture.h"
#include "keyboard_layout.h"
#include "private_servers.h"
#include "shell/accelerator.h"
#include "shell/state_registry.h"
#include "shell/x11_shortcuts.h"
#include "test_support.h"

// X last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include "key_grabs.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

// A second X client: types with XTest and can hold grabs of its own. It reads the keyboard
// mapping when it connects.
struct OtherClient {
    Display* dpy = XOpenDisplay(nullptr);
    ~OtherClient() { XCloseDisplay(dpy); }
    void key(KeySym sym, bool down) { code(XKeysymToKeycode(dpy, sym), down); }
    void code(KeyCode code, bool down) {
        XTestFakeKeyEvent(dpy, code, down, CurrentTime);
        XFlush(dpy);
    }
    void press_code(KeyCode k) {
        code(k, true);
        code(k, false);
        XSync(dpy, False);
    }
    void press(const std::vector<KeySym>& mods, KeySym k) {
        for (KeySym m : mods) key(m, true);
        key(k, true);
        key(k, false);
        for (KeySym m : mods) key(m, false);
        XSync(dpy, False);
    }
    // The way many people type it: the modifiers come up before the key.
    void press_modifiers_first(const std::vector<KeySym>& mods, KeySym k) {
        for (KeySym m : mods) key(m, true);
        key(k, true);
        for (KeySym m : mods) key(m, false);
        key(k, false);
        XSync(dpy, False);
    }
};

// Whether another program could grab `code` with `mask` now: false while any lock variant of
// it is held by someone.
bool free_to_grab(KeyCode code, unsigned mask) {
    OtherClient c;
    return test::grab_in_every_lock_variant(c.dpy, code, mask);
}

using test::KeymapChanges;

// setxkbmap on the test's X server, as a person switches layouts while the program runs.
void set_layout(const char* layout) {
    ASSERT_TRUE(test::set_keyboard_layout(layout))
        << "no keyboard change seen after setxkbmap " << layout;
}

// get_hotkey_status with each reason given by its text.
std::string status_texts() {
    ordered_json status = hotkey_status();
    for (auto& [key, why] : status.items())
        if (why.is_object()) why = why["message"];
    return dump_json(status);
}

class HotkeysTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const bool display = test::start_private_display("640x480x24");
        ASSERT_TRUE(display) << "Xvfb did not start";
    }
    void SetUp() override {
        rec = &test::start_gtk();
        if (!shell::try_state<HotkeyState>()) shell::manage(std::make_shared<HotkeyState>());
        state = shell::try_state<HotkeyState>();
        // Every test starts with both shortcuts disabled, whatever the one before left.
        ASSERT_TRUE(register_hotkeys("", ""));
        reset_hotkey_state(*state);
        rec->take_events();
    }
    void TearDown() override { (void)shell::unregister_all_shortcuts(); }
    // The events the presses gave; what the settings tab hears of a shortcut that got or lost
    // its key is counted apart.
    std::vector<std::string> events_after(size_t n) {
        std::vector<std::string> got;
        auto take = [&] {
            for (auto& e : rec->take_events())
                if (e == "hotkeys:changed")
                    ++changes_heard;
                else
                    got.push_back(e);
        };
        test::pump_until([&] {
            take();
            return got.size() >= n;
        });
        test::pump_for(100ms);
        take();
        // paste:last is sent from a thread of its own, so it may overtake a dictation event or
        // trail it: each kind keeps its own order, the paste events come last.
        std::stable_partition(got.begin(), got.end(),
                              [](const std::string& e) { return e != "paste:last"; });
        return got;
    }
    // The two shortcuts stored as the pages store them.
    void store(const char* dictate, const char* paste) {
        auto db = try_init_database();
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(set_setting(**db, "hotkey", dictate));
        ASSERT_TRUE(set_setting(**db, "paste_hotkey", paste));
    }
    // The two shortcuts the update cases start from, stored and registered.
    void store_and_register(const char* dictate, const char* paste) {
        store(dictate, paste);
        ASSERT_TRUE(register_hotkeys(dictate, paste));
    }
    // F7 and F8 with all three modifiers (the shortcuts most cases use) still do their job.
    void expect_f7_and_f8_work() {
        OtherClient x;
        const std::vector<KeySym> mods = {XK_Control_L, XK_Alt_L, XK_Shift_L};
        x.press(mods, XK_F7);
        x.press(mods, XK_F8);
        auto got = events_after(2);
        EXPECT_EQ(got, (std::vector<std::string>{"hotkey:start", "paste:last"}));
        reset_hotkey_state(*state);
    }
    test::Recorder* rec = nullptr;
    HotkeyState* state = nullptr;
    size_t changes_heard = 0;
    test::TempHome home;
};

TEST(AcceleratorTest, ParsesThePagesVocabularyAndRefusesTheRest) {
    using shell::kAlt, shell::kAltGr, shell::kControl, shell::kShift, shell::kSuper;
    struct Case {
        const char* text;
        unsigned mods;
        unsigned long keysym;
    };
    const Case good[] = {
        {"CmdOrCtrl+Shift+Space", kControl | kShift, XK_space},
        {"Control+Shift+L", kControl | kShift, XK_l},
        {"Super+Alt+F24", kSuper | kAlt, XK_F24},
        {"Alt+F1", kAlt, XK_F1},
        {"CmdOrCtrl+ArrowUp", kControl, XK_Up},
        {"Shift+7", kShift, XK_7},
        {"ctrl+shift+pagedown", kControl | kShift, XK_Page_Down},
        {"Control+Enter", kControl, XK_Return},
        {"Alt+,", kAlt, XK_comma},
        {"F5", 0, XK_F5},
        // White space around a part is Unicode's (here a no-break space).
        {" Control +\u00a0L\u3000", kControl, XK_l},
        // The media and volume keys, by the key values a page receives, in any case.
        {"CmdOrCtrl+AudioVolumeUp", kControl, XF86XK_AudioRaiseVolume},
        {"audiovolumedown", 0, XF86XK_AudioLowerVolume},
        {"Shift+AUDIOVOLUMEMUTE", kShift, XF86XK_AudioMute},
        {"Alt+MediaPlayPause", kAlt, XF86XK_AudioPlay},
        {"mediastop", 0, XF86XK_AudioStop},
        {"Super+MediaTrackNext", kSuper, XF86XK_AudioNext},
        {"Control+Shift+MediaTrackPrevious", kControl | kShift, XF86XK_AudioPrev},
        // WebKitGTK's names for the play and pause keys, and the other media keys it names.
        {"MediaPlay", 0, XF86XK_AudioPlay},
        {"Control+MediaPause", kControl, XF86XK_AudioPause},
        {"MediaRecord", 0, XF86XK_AudioRecord},
        {"MediaRewind", 0, XF86XK_AudioRewind},
        {"MediaFastForward", 0, XF86XK_AudioForward},
        // A key beyond ASCII, named by its character in either case; AltGr as a modifier.
        {"Control+Shift+\xc3\x96", kControl | kShift, XK_odiaeresis},
        {"Control+\xc3\xb6", kControl, XK_odiaeresis},
        {"Alt+\xc3\x9f", kAlt, XK_ssharp},
        {"Super+\xd0\x9b", kSuper, XK_Cyrillic_el},
        {"Control+AltGr+Q", kControl | kAltGr, XK_q},
        {"altgraph+control+F5", kControl | kAltGr, XK_F5},
        // What some layouts have on a key of its own, unshifted.
        {"Control+!", kControl, XK_exclam},
        {"Control+Plus", kControl, XK_plus},
    };
    for (const auto& c : good) {
        auto s = shell::parse_accelerator(c.text);
        ASSERT_TRUE(s) << c.text << ": " << s.error();
        EXPECT_EQ(s->modifiers, c.mods) << c.text;
        EXPECT_EQ(s->keysym, c.keysym) << c.text;
    }
    for (const char* bad : {"",
                            "Control+",
                            "Control+Shift",
                            "Shift+Nope",
                            "F25",
                            "F0",
                            "Control+L+K",
                            "L+Control",
                            "Control++L",
                            "CmdOrCtrl++",
                            "\x1c",
                            "Control+\x1fL",
                            "MediaPlayer",
                            "AudioVolume",
                            "Control+\xc3",
                            "Control+\xc3\xb6\xc3\xb6",
                            "Control+Dead",
                            "Control+Unidentified",
                            "Control+AltGr",
                            "Control+\x7f"})
        EXPECT_FALSE(shell::parse_accelerator(bad)) << bad;
    EXPECT_EQ(shell::accelerator_text(*shell::parse_accelerator("cmdorctrl+audiovolumeup")),
              "Control+AudioVolumeUp");
    EXPECT_EQ(shell::accelerator_text(*shell::parse_accelerator("Shift+pagedown")),
              "Shift+PageDown");
    EXPECT_EQ(shell::accelerator_text(*shell::parse_accelerator("shift+altgr+ctrl+\xc3\xb6")),
              "Control+AltGr+Shift+\xc3\x96");
    // Each key's name reads back as that key.
    for (unsigned long keysym : std::initializer_list<unsigned long>{
             XK_a, XK_5, XK_comma, XK_plus, XK_space, XK_Tab, XK_odiaeresis, XK_ssharp,
             XK_Cyrillic_el, XK_F12, XF86XK_AudioPause}) {
        auto name = shell::key_name(keysym);
        ASSERT_TRUE(name) << keysym;
        auto back = shell::parse_accelerator("Control+" + *name);
        ASSERT_TRUE(back) << *name;
        EXPECT_EQ(back->keysym, keysym) << *name;
    }
    for (unsigned long keysym :
         std::initializer_list<unsigned long>{XK_dead_circumflex, XK_Shift_L, XK_ISO_Level3_Shift})
        EXPECT_FALSE(shell::key_name(keysym)) << keysym;
}

TEST_F(HotkeysTest, DictationShortcutTogglesAndPasteShortcutEmitsFromItsThread) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", "Control+Alt+Shift+F8"));
    EXPECT_TRUE(rec->has_line(
        "[hotkeys] Registered dictate=Control+Alt+Shift+F7 paste=Control+Alt+Shift+F8"));
    OtherClient x;
    const std::vector<KeySym> mods = {XK_Control_L, XK_Alt_L, XK_Shift_L};
    for (int i = 0; i < 3; ++i) x.press(mods, XK_F7);
    EXPECT_EQ(events_after(3),
              (std::vector<std::string>{"hotkey:start", "hotkey:stop", "hotkey:start"}));

    // The flag left set with no dictation running: the next press stops.
    reset_hotkey_state(*state);
    state->recording->store(true);
    x.press(mods, XK_F7);
    EXPECT_EQ(events_after(1), (std::vector<std::string>{"hotkey:stop"}));

    x.press(mods, XK_F8);
    x.press(mods, XK_F8);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"paste:last", "paste:last"}));
    EXPECT_FALSE(state->recording->load());
}

TEST_F(HotkeysTest, ReleasingTheModifiersFirstStillEndsThePress) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", "Control+Alt+Shift+F8"));
    reset_hotkey_state(*state);
    OtherClient x;
    const std::vector<KeySym> mods = {XK_Control_L, XK_Alt_L, XK_Shift_L};
    x.press_modifiers_first(mods, XK_F7);
    x.press_modifiers_first(mods, XK_F7);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "hotkey:stop"}));
    reset_hotkey_state(*state);
}

TEST_F(HotkeysTest, WorksWithNumLockOnAndIgnoresAutoRepeat) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F9", ""));
    OtherClient x;
    x.key(XK_Num_Lock, true);
    x.key(XK_Num_Lock, false);
    x.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F9);
    x.key(XK_Num_Lock, true);
    x.key(XK_Num_Lock, false);
    EXPECT_EQ(events_after(1), (std::vector<std::string>{"hotkey:start"}));

    // Held down: the server repeats the press; one event only.
    for (KeySym m : {XK_Control_L, XK_Alt_L, XK_Shift_L}) x.key(m, true);
    for (int i = 0; i < 4; ++i) x.key(XK_F9, true);
    x.key(XK_F9, false);
    for (KeySym m : {XK_Control_L, XK_Alt_L, XK_Shift_L}) x.key(m, false);
    XSync(x.dpy, False);
    EXPECT_EQ(events_after(1), (std::vector<std::string>{"hotkey:stop"}));
}

TEST_F(HotkeysTest, AMediaKeyShortcutWorksLikeAnyOther) {
    ASSERT_TRUE(register_hotkeys("CmdOrCtrl+AudioVolumeUp", "MediaPlayPause"));
    EXPECT_TRUE(
        rec->has_line("[hotkeys] Registered dictate=CmdOrCtrl+AudioVolumeUp paste=MediaPlayPause"));
    OtherClient x;
    x.press({XK_Control_L}, XF86XK_AudioRaiseVolume);
    x.press({}, XF86XK_AudioPlay);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "paste:last"}));
}

// At start-up: one shortcut that can't be had leaves the other in force.
TEST_F(HotkeysTest, EachShortcutIsRegisteredOnItsOwn) {
    OtherClient other;
    const KeyCode f10 = XKeysymToKeycode(other.dpy, XK_F10);
    XGrabKey(other.dpy, f10, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other.dpy),
             False, GrabModeAsync, GrabModeAsync);
    XSync(other.dpy, False);
    struct Case {
        const char* dictate;
        const char* paste;
        const char* error;                // the start of the refusal register_hotkeys answers
        const char* line;                 // what is in force, as logged
        std::vector<std::string> events;  // for a press of F7, then of F8
    };
    const Case cases[] = {
        {"Ctrl+\"Nope\"+",
         "Control+Alt+Shift+F8",
         "Invalid dictate hotkey: Ctrl+\"Nope\"+",
         "dictate=<disabled> paste=Control+Alt+Shift+F8",
         {"paste:last"}},
        {"Control+Alt+Shift+F10",
         "Control+Alt+Shift+F8",
         "Control+Alt+Shift+F10 is already taken",
         "dictate=<not registered> paste=Control+Alt+Shift+F8",
         {"paste:last"}},
        {"Control+Alt+Shift+F7",
         "Control+Alt+Shift+F10",
         "Control+Alt+Shift+F10 is already taken",
         "dictate=Control+Alt+Shift+F7 paste=<not registered>",
         {"hotkey:start"}},
        {"Control+Alt+Shift+F7",
         "CmdOrCtrl++",
         "Invalid paste hotkey: CmdOrCtrl++",
         "dictate=Control+Alt+Shift+F7 paste=<disabled>",
         {"hotkey:start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dictate) + " / " + c.paste);
        ASSERT_TRUE(register_hotkeys("", ""));
        auto r = register_hotkeys(c.dictate, c.paste);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        EXPECT_TRUE(rec->has_line(std::string("[hotkeys] Registered ") + c.line));
        OtherClient x;
        const std::vector<KeySym> mods = {XK_Control_L, XK_Alt_L, XK_Shift_L};
        x.press(mods, XK_F7);
        x.press(mods, XK_F8);
        EXPECT_EQ(events_after(c.events.size()), c.events);
        reset_hotkey_state(*state);
    }
}

// A refused update keeps the shortcut in force before it and answers the refusal; the other
// shortcut is never disturbed.
TEST_F(HotkeysTest, ARefusedUpdateKeepsWhatWasInForce) {
    OtherClient other;
    const KeyCode f10 = XKeysymToKeycode(other.dpy, XK_F10);
    XGrabKey(other.dpy, f10, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other.dpy),
             False, GrabModeAsync, GrabModeAsync);
    XSync(other.dpy, False);
    struct Case {
        bool paste;  // update_paste_hotkey, else update_hotkey
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {false, "CmdOrCtrl+Shift+Dead", "Invalid dictate hotkey: CmdOrCtrl+Shift+Dead"},
        {false, "\x1c", "Invalid dictate hotkey: \x1c"},
        {false, "Control+Alt+Shift+F10", "Control+Alt+Shift+F10 is already taken"},
        {false, "Control+Alt+Shift+F8", "Control+Alt+Shift+F8 is already the paste-last shortcut"},
        {false, "Shift+Alt+Control+F8", "Control+Alt+Shift+F8 is already the paste-last shortcut"},
        // A key of another layout: not on this keyboard.
        {false, "Control+\xd0\x9b", "the key of Control+\xd0\x9b is not on this keyboard"},
        {true, "CmdOrCtrl++", "Invalid paste hotkey: CmdOrCtrl++"},
        {true, "Control+Alt+Shift+F10", "Control+Alt+Shift+F10 is already taken"},
        {true, "CmdOrCtrl+Alt+Shift+F7", "Control+Alt+Shift+F7 is already the dictation shortcut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        store_and_register("Control+Alt+Shift+F7", "Control+Alt+Shift+F8");
        auto r = c.paste ? update_paste_hotkey(c.text) : update_hotkey(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().find(c.error), 0u) << r.error();
        expect_f7_and_f8_work();
    }

    // A stored paste text that can't be parsed is not the dictation update's refusal.
    store_and_register("Control+Alt+Shift+F7", "Control+Alt+Shift+F8");
    auto db = try_init_database();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(set_setting(**db, "paste_hotkey", "Bad+"));
    EXPECT_TRUE(update_hotkey("Control+Alt+Shift+F9"));
    EXPECT_TRUE(rec->has_line(
        "[hotkeys] Registered dictate=Control+Alt+Shift+F9 paste=Control+Alt+Shift+F8"));
}

TEST_F(HotkeysTest, InvalidOrDisabledTexts) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", ""));
    EXPECT_TRUE(
        rec->has_line("[hotkeys] Registered dictate=Control+Alt+Shift+F7 paste=<disabled>"));

    // Both invalid: the dictation text is named, and the registration before stays.
    auto r = register_hotkeys("Ctrl+Nope", "Bad+");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid dictate hotkey: Ctrl+Nope");
    r = register_hotkeys("\x1c", "Bad+");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid dictate hotkey: \x1c");
    EXPECT_EQ(shell::registered_shortcuts().size(), 1u);

    ASSERT_TRUE(register_hotkeys("  ", "\t"));
    EXPECT_TRUE(rec->has_line("[hotkeys] Both hotkeys disabled \u2014 none registered"));
    EXPECT_TRUE(shell::registered_shortcuts().empty());

    // Blanks only: disabled, but the log shows the blanks.
    ASSERT_TRUE(register_hotkeys("  ", "Control+Alt+Shift+F8"));
    EXPECT_TRUE(rec->has_line("[hotkeys] Registered dictate=   paste=Control+Alt+Shift+F8"));
}

TEST_F(HotkeysTest, UpdateCommandsReadTheOtherShortcutOrItsDefault) {
    // No database: the other shortcut is its default text (another client may hold that key,
    // which only changes the outcome, not the texts parsed).
    (void)update_hotkey("Control+Alt+Shift+F7");
    EXPECT_TRUE(
        rec->has_line("[hotkeys] Registered dictate=Control+Alt+Shift+F7 paste=Control+Shift+L") ||
        shell::registered_shortcuts().size() == 1);

    auto db = try_init_database();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(set_setting(**db, "hotkey", "Control+Alt+Shift+F9"));
    ASSERT_TRUE(set_setting(**db, "paste_hotkey", "Control+Alt+Shift+F10"));
    ASSERT_TRUE(update_paste_hotkey("Control+Alt+Shift+F8"));
    EXPECT_TRUE(rec->has_line(
        "[hotkeys] Registered dictate=Control+Alt+Shift+F9 paste=Control+Alt+Shift+F8"));
    ASSERT_TRUE(update_hotkey("Control+Alt+Shift+F7"));
    EXPECT_TRUE(rec->has_line(
        "[hotkeys] Registered dictate=Control+Alt+Shift+F7 paste=Control+Alt+Shift+F10"));
}

// de has Z where us has Y: after the switch each shortcut is on the key that now gives its
// letter, as a person presses it.
TEST_F(HotkeysTest, AShortcutFollowsItsCharacterWhenTheLayoutChanges) {
    set_layout("de");
    ASSERT_TRUE(register_hotkeys("Control+Shift+Z", "Control+Shift+Y"));
    const std::vector<KeySym> mods = {XK_Control_L, XK_Shift_L};
    {
        OtherClient de;
        de.press(mods, XK_z);
        de.press(mods, XK_y);
        EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "paste:last"}));
    }
    set_layout("us");
    OtherClient us;
    us.press(mods, XK_z);
    us.press(mods, XK_y);
    us.press_modifiers_first(mods, XK_z);
    EXPECT_EQ(events_after(3),
              (std::vector<std::string>{"hotkey:stop", "hotkey:start", "paste:last"}));
    reset_hotkey_state(*state);

    // Nothing is left on the keys the shortcuts had before, and going back puts them back.
    const KeyCode z = XKeysymToKeycode(us.dpy, XK_z), y = XKeysymToKeycode(us.dpy, XK_y);
    EXPECT_FALSE(free_to_grab(z, ControlMask | ShiftMask));
    EXPECT_FALSE(free_to_grab(y, ControlMask | ShiftMask));
    set_layout("de");
    OtherClient de;
    de.press(mods, XK_z);
    EXPECT_EQ(events_after(1), (std::vector<std::string>{"hotkey:start"}));
    ASSERT_TRUE(register_hotkeys("", ""));
    EXPECT_TRUE(free_to_grab(z, ControlMask | ShiftMask));
    EXPECT_TRUE(free_to_grab(y, ControlMask | ShiftMask));
    set_layout("us");
}

// A key another program holds: refused at registration (not at start), it stays refused after a
// layout change; taken over by the change, the shortcut is reported as not in force, and the
// key it had is given up.
TEST_F(HotkeysTest, AfterALayoutChangeAKeyAnotherProgramHoldsIsReportedAsAtRegistration) {
    set_layout("de");
    OtherClient other;
    const KeyCode de_z = XKeysymToKeycode(other.dpy, XK_z);
    const KeyCode de_y = XKeysymToKeycode(other.dpy, XK_y);  // z under us
    const unsigned mask = ControlMask | ShiftMask;
    XGrabKey(other.dpy, de_y, mask, DefaultRootWindow(other.dpy), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other.dpy, False);

    ASSERT_TRUE(register_hotkeys("Control+Shift+Z", "Control+Alt+Shift+F8"));
    set_layout("us");
    EXPECT_TRUE(rec->has_line("[hotkeys] Control+Shift+Z is already taken by another program"));
    EXPECT_TRUE(free_to_grab(de_z, mask)) << "the key the shortcut had is still grabbed";
    EXPECT_EQ(status_texts(), R"({"hotkey":"Control+Shift+Z is already taken by another program",)"
                              R"("paste_hotkey":null})");
    // The reason and its shortcut, for the page to say in its language.
    EXPECT_EQ(dump_json(hotkey_status()["hotkey"]),
              R"({"message":"Control+Shift+Z is already taken by another program",)"
              R"("reason":"taken","args":{"shortcut":"Control+Shift+Z"}})");
    OtherClient us;
    us.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F8);
    EXPECT_EQ(events_after(1), (std::vector<std::string>{"paste:last"}));

    // Refused at registration under us (the other program has z's key): still not registered
    // under de, where z's key is free.
    ASSERT_TRUE(register_hotkeys("", ""));
    auto refused = register_hotkeys("Control+Shift+Z", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Control+Shift+Z is already taken by another program");
    set_layout("de");
    EXPECT_TRUE(shell::registered_shortcuts().empty());
    EXPECT_TRUE(free_to_grab(de_z, mask));
    set_layout("us");
}

// A layout without a shortcut's key (ru has no L) leaves it wanted: it is grabbed again as soon
// as a layout gives the key back, and in the meantime it is reported as not in force.
TEST_F(HotkeysTest, ALayoutWithoutTheKeyKeepsTheShortcutForWhenItComesBack) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", "Control+Shift+L"));
    set_layout("ru");
    EXPECT_TRUE(
        rec->has_line("[hotkeys] the key of Control+Shift+L is not on this keyboard any more"));
    (void)events_after(0);
    EXPECT_GT(changes_heard, 0u) << "the settings tab was not told";
    EXPECT_EQ(status_texts(),
              R"({"hotkey":null,"paste_hotkey":"the key of Control+Shift+L is not on this )"
              R"(keyboard any more"})");
    set_layout("de");  // another layout with the key: taken there
    EXPECT_TRUE(rec->has_line(
        "[hotkeys] Control+Shift+L is grabbed again: its key is on this keyboard again"));
    set_layout("ru");
    set_layout("us");
    EXPECT_EQ(status_texts(), R"({"hotkey":null,"paste_hotkey":null})");
    OtherClient us;
    us.press({XK_Control_L, XK_Shift_L}, XK_l);
    us.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F7);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "paste:last"}));
    EXPECT_FALSE(free_to_grab(XKeysymToKeycode(us.dpy, XK_l), ControlMask | ShiftMask));
}

// At start a shortcut another program holds is reported as not in force, with the reason, and
// is taken once the key is free: at the next status read (the settings window opening) or the
// next keyboard change. An update's refusal is not kept waiting.
TEST_F(HotkeysTest, AShortcutRefusedAtStartIsTakenOnceItsKeyIsFree) {
    for (bool by_keyboard_change : {false, true}) {
        SCOPED_TRACE(by_keyboard_change ? "keyboard change" : "status read");
        ASSERT_TRUE(register_hotkeys("", ""));
        auto other = std::make_unique<OtherClient>();
        const KeyCode f10 = XKeysymToKeycode(other->dpy, XK_F10);
        XGrabKey(other->dpy, f10, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other->dpy),
                 False, GrabModeAsync, GrabModeAsync);
        XSync(other->dpy, False);
        HotkeyOutcome start = register_each_hotkey("Control+Alt+Shift+F8", "Control+Alt+Shift+F10");
        EXPECT_TRUE(start.dictate);
        ASSERT_FALSE(start.paste);
        EXPECT_EQ(start.paste.error(), "Control+Alt+Shift+F10 is already taken by another program");
        EXPECT_TRUE(rec->has_line(
            "[hotkeys] Registered dictate=Control+Alt+Shift+F8 paste=<not registered>"));
        EXPECT_EQ(status_texts(),
                  R"({"hotkey":null,"paste_hotkey":"Control+Alt+Shift+F10 is already taken by )"
                  R"(another program"})");

        other.reset();  // the other program lets the key go
        if (by_keyboard_change) {
            OtherClient x;
            int min = 0, max = 0;
            XDisplayKeycodes(x.dpy, &min, &max);
            KeymapChanges changes;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(x.dpy, static_cast<KeyCode>(max), 1, &none, 1);
            XSync(x.dpy, False);
            ASSERT_TRUE(changes.after(0)) << "no keyboard change seen";
            EXPECT_TRUE(test::pump_until([] { return shell::registered_shortcuts().size() == 2; }))
                << "not taken at the keyboard change";
        }
        EXPECT_EQ(status_texts(), R"({"hotkey":null,"paste_hotkey":null})");
        EXPECT_TRUE(
            rec->has_line("[hotkeys] Control+Alt+Shift+F10 is grabbed again: no other "
                          "program holds it now"));
        OtherClient x;
        x.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F10);
        x.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F8);
        EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "paste:last"}));
        reset_hotkey_state(*state);
    }
}

// A key that types, alone or with Shift, is never taken from every program: refused with its
// reason at start and on an update (which keeps what was in force); the keys that type nothing
// stay allowed alone.
TEST_F(HotkeysTest, AKeyThatTypesIsRefusedWithoutAModifier) {
    const char* typing[] = {"Space", "A", "Shift+A", "1", ",", "Enter", "Return", "Tab",
                            "Backspace", "Delete", "Escape", "Shift+Space", "Insert", "Home",
                            "ArrowUp", "PageDown", "Shift+Tab", " space ",
                            // AltGr only chooses what a key types, as Shift does.
                            "\xc3\x96", "\xc3\x9f", "AltGr+Q", "Shift+AltGr+E", "AltGr+Space"};
    for (const char* text : typing) {
        SCOPED_TRACE(text);
        const std::string why =
            std::string(text) + " is a typing key: a shortcut needs Ctrl, Alt or Super with it";
        store_and_register("Control+Alt+Shift+F7", "Control+Alt+Shift+F8");
        auto r = update_hotkey(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), why);
        r = update_paste_hotkey(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), why);
        expect_f7_and_f8_work();

        ASSERT_TRUE(register_hotkeys("", ""));
        ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", ""));
        (void)shell::unregister_all_shortcuts();
        HotkeyOutcome start = register_each_hotkey(text, "Control+Alt+Shift+F8");
        ASSERT_FALSE(start.dictate);
        EXPECT_EQ(start.dictate.error(), why);
        EXPECT_EQ(status_texts(),
                  dump_json(ordered_json{{"hotkey", why}, {"paste_hotkey", nullptr}}));
        EXPECT_EQ(shell::registered_shortcuts().size(), 1u);
    }
    for (const char* text :
         {"F5", "Shift+F12", "MediaPlay", "AudioVolumeUp", "Pause", "Control+Space", "Alt+A",
          "Super+Return", "Control+Shift+1", "Control+AltGr+Q", "AltGr+F5"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(register_hotkeys("", ""));
        EXPECT_TRUE(register_hotkeys(text, "")) << text;
    }
}

// The media keys often come several times in a keyboard's mapping (172, 208 and 215 all give
// XF86AudioPlay); a mapping changed as xmodmap does it puts a keysym on one more key.
TEST_F(HotkeysTest, AKeysymOnSeveralKeysWorksOnEachOfThem) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", "MediaPlayPause"));
    OtherClient x;
    std::vector<KeyCode> play;
    int min = 0, max = 0;
    XDisplayKeycodes(x.dpy, &min, &max);
    for (int k = min; k <= max; ++k)
        if (XkbKeycodeToKeysym(x.dpy, static_cast<KeyCode>(k), 0, 0) == XF86XK_AudioPlay)
            play.push_back(static_cast<KeyCode>(k));
    ASSERT_GE(play.size(), 2u) << "this keyboard has XF86AudioPlay on one key only";
    for (KeyCode k : play) x.press_code(k);
    EXPECT_EQ(events_after(play.size()), std::vector<std::string>(play.size(), "paste:last"));

    // F7 on a free key as well, while the shortcut is registered.
    KeyCode spare = 0;
    for (int k = max; k >= min && !spare; --k)
        if (XkbKeycodeToKeysym(x.dpy, static_cast<KeyCode>(k), 0, 0) == NoSymbol)
            spare = static_cast<KeyCode>(k);
    ASSERT_NE(spare, 0);
    {
        KeymapChanges changes;
        KeySym f7 = XK_F7;
        XChangeKeyboardMapping(x.dpy, spare, 1, &f7, 1);
        XSync(x.dpy, False);
        ASSERT_TRUE(changes.after(0)) << "no keyboard change seen";
    }
    x.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F7);
    for (KeySym m : {XK_Control_L, XK_Alt_L, XK_Shift_L}) x.key(m, true);
    x.press_code(spare);
    for (KeySym m : {XK_Control_L, XK_Alt_L, XK_Shift_L}) x.key(m, false);
    XSync(x.dpy, False);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "hotkey:stop"}));

    // Every one of those keys is given up with the shortcuts.
    ASSERT_TRUE(register_hotkeys("", ""));
    for (KeyCode k : play) EXPECT_TRUE(free_to_grab(k, 0)) << int(k);
    EXPECT_TRUE(free_to_grab(spare, ControlMask | Mod1Mask | ShiftMask));
    KeymapChanges changes;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(x.dpy, spare, 1, &none, 1);
    XSync(x.dpy, False);
    EXPECT_TRUE(changes.after(0));
}

// Both shortcuts stored on one chord: the paste shortcut is refused with its reason at start,
// and the key only dictates; once the dictation moves, the paste shortcut takes the chord. An
// update onto the other one's chord is refused the same way (ARefusedUpdateKeepsWhatWasInForce).
TEST_F(HotkeysTest, TheTwoShortcutsNeverShareAChord) {
    store("Control+Shift+L", "CmdOrCtrl+Shift+L");
    HotkeyOutcome start = register_each_hotkey("Control+Shift+L", "CmdOrCtrl+Shift+L");
    EXPECT_TRUE(start.dictate);
    ASSERT_FALSE(start.paste);
    EXPECT_EQ(start.paste.error(), "Control+Shift+L is already the dictation shortcut");
    EXPECT_TRUE(
        rec->has_line("[hotkeys] Registered dictate=Control+Shift+L paste=<not registered>"));
    EXPECT_EQ(status_texts(),
              R"({"hotkey":null,"paste_hotkey":"Control+Shift+L is already the dictation )"
              R"(shortcut"})");
    OtherClient x;
    x.press({XK_Control_L, XK_Shift_L}, XK_l);
    EXPECT_EQ(events_after(1), (std::vector<std::string>{"hotkey:start"}));
    reset_hotkey_state(*state);

    store("Control+Alt+Shift+F7", "CmdOrCtrl+Shift+L");
    ASSERT_TRUE(update_hotkey("Control+Alt+Shift+F7"));
    EXPECT_EQ(status_texts(), R"({"hotkey":null,"paste_hotkey":null})");
    x.press({XK_Control_L, XK_Shift_L}, XK_l);
    x.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F7);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "paste:last"}));
}

// Shift and the Play key give Pause: a shortcut on the Pause key takes that key only, and the
// Play key with Shift is the shortcut named by the Play key.
TEST_F(HotkeysTest, AShortcutTakesOnlyTheKeysGivingItsKeyWithItsModifiers) {
    OtherClient x;
    int min = 0, max = 0;
    XDisplayKeycodes(x.dpy, &min, &max);
    KeyCode play = 0, pause = 0;
    for (int k = min; k <= max; ++k) {
        const auto code = static_cast<KeyCode>(k);
        const KeySym plain = XkbKeycodeToKeysym(x.dpy, code, 0, 0);
        if (plain == XF86XK_AudioPlay && XkbKeycodeToKeysym(x.dpy, code, 0, 1) == XF86XK_AudioPause)
            play = code;
        if (plain == XF86XK_AudioPause && !pause) pause = code;
    }
    ASSERT_TRUE(play && pause) << "this keyboard has no Play key with Pause on Shift";
    ASSERT_TRUE(register_hotkeys("Shift+MediaPlay", "MediaPause"));
    EXPECT_TRUE(free_to_grab(play, 0)) << "the Play key was taken for Pause";
    x.press_code(play);
    x.press_code(pause);
    x.key(XK_Shift_L, true);
    x.press_code(play);
    x.key(XK_Shift_L, false);
    XSync(x.dpy, False);
    EXPECT_EQ(events_after(2), (std::vector<std::string>{"hotkey:start", "paste:last"}));
    reset_hotkey_state(*state);
}

// Keys that Shift or AltGr make type another character, and letters beyond ASCII: each chord is
// grabbed on its key with exactly its modifiers, and pressing it acts.
TEST_F(HotkeysTest, ChordsOnTheirKeysWithShiftAltGrAndLettersBeyondAscii) {
    struct Case {
        const char* layout;
        const char* text;
        std::vector<KeySym> mods;
        KeySym key;
    };
    const Case cases[] = {
        {"us", "Control+Shift+5", {XK_Control_L, XK_Shift_L}, XK_5},
        {"us", "Control+Shift+Tab", {XK_Control_L, XK_Shift_L}, XK_Tab},
        {"de", "Control+AltGr+Q", {XK_Control_L, XK_ISO_Level3_Shift}, XK_q},
        {"de", "Control+Shift+\xc3\x96", {XK_Control_L, XK_Shift_L}, XK_odiaeresis},
        {"de", "Alt+\xc3\x9f", {XK_Alt_L}, XK_ssharp},
        {"de", "Control+Plus", {XK_Control_L}, XK_plus},
    };
    std::string layout = "us";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.text);
        if (layout != c.layout) set_layout(c.layout);
        layout = c.layout;
        ASSERT_TRUE(register_hotkeys("", c.text));
        OtherClient x;                                       // reads this layout's mapping
        x.press({c.mods.begin(), c.mods.end() - 1}, c.key);  // the chord without its last modifier
        x.press(c.mods, c.key);
        EXPECT_EQ(events_after(1), (std::vector<std::string>{"paste:last"}));
    }
    set_layout("us");
}

// A shortcut waiting for its key (not on this keyboard) whose key comes back held by another
// program is still not in force, for another reason now: the settings tab is told.
TEST_F(HotkeysTest, TheSettingsTabHearsWhenAWaitingShortcutsReasonChanges) {
    ASSERT_TRUE(register_hotkeys("Control+Alt+Shift+F7", "Control+Shift+L"));
    OtherClient other;
    const KeyCode l = XKeysymToKeycode(other.dpy, XK_l);
    set_layout("ru");
    (void)events_after(0);
    ASSERT_GT(changes_heard, 0u);
    changes_heard = 0;
    XGrabKey(other.dpy, l, ControlMask | ShiftMask, DefaultRootWindow(other.dpy), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other.dpy, False);
    set_layout("us");
    EXPECT_TRUE(rec->has_line("[hotkeys] Control+Shift+L is already taken by another program"));
    (void)events_after(0);
    EXPECT_GT(changes_heard, 0u) << "the settings tab was not told";
    EXPECT_EQ(status_texts(),
              R"({"hotkey":null,"paste_hotkey":"Control+Shift+L is already taken by another )"
              R"(program"})");
}

// The name a capture gives a key by its place: what the layout in use (and its group) has
// there without Shift or AltGr.
TEST_F(HotkeysTest, AKeyIsNamedByWhatItGivesWithoutShiftOrAltGr) {
    struct Case {
        const char* layout;
        int group;
        const char* code;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"us", 0, "Digit5", "5"},
        {"us", 0, "Digit1", "1"},
        {"us", 0, "Semicolon", ";"},
        {"us", 0, "Equal", "="},
        {"us", 0, "KeyQ", "Q"},
        {"us", 0, "Tab", "Tab"},
        {"us", 0, "MediaPlayPause", "MediaPlay"},
        {"us", 0, "ArrowUp", std::nullopt},  // named by the page itself
        {"us", 0, "Nope", std::nullopt},
        {"de", 0, "Semicolon", "\xc3\x96"},
        {"de", 0, "KeyY", "Z"},
        {"de", 0, "Minus", "\xc3\x9f"},
        {"de", 0, "BracketRight", "Plus"},
        {"de", 0, "IntlBackslash", "<"},
        {"de", 0, "Backquote", std::nullopt},  // a dead key
        {"us,ru", 1, "KeyQ", "\xd0\x99"},
        {"us,ru", 0, "KeyQ", "Q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.group) + " " + c.code);
        set_layout(c.layout);
        OtherClient x;
        XkbLockGroup(x.dpy, XkbUseCoreKbd, static_cast<unsigned>(c.group));
        XSync(x.dpy, False);
        EXPECT_EQ(shortcut_key_name(c.code), c.name);
    }
    set_layout("us");
}

}  // namespace
}  // namespace mx
