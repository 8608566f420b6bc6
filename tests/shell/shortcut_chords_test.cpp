// Chords as people press them on us and German layouts, in the settings tab of the product page
// in WebKitGTK: stored by their keys, grabbed on those keys, and then acting; the keys that are
// no shortcut refused in words; Super in the dictation field; both shortcuts on one chord.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "harness.h"
#include "keyboard_layout.h"
#include "lib/hotkeys.h"
#include "shell/accelerator.h"
#include "shell/x11_shortcuts.h"
#include "shortcut_fields.h"

// Last: Xlib's macros clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace mx::test {
namespace {

using ChordsTest = ShortcutFieldsTest;

// Super in the dictation field is Super, not Ctrl: stored and grabbed so, and Super+D then
// dictates while Ctrl+D is left to the programs that use it.
TEST_F(ChordsTest, SuperInTheDictationFieldIsGrabbedAsSuper) {
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    click_field(0);
    ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
    chord_at({place::super}, place::d);
    ASSERT_TRUE(pump_until([&] { return setting("hotkey") == "Super+D" && !capturing(0); }))
        << setting("hotkey");
    // Stored, the shortcut is drawn at the page's next frame.
    EXPECT_TRUE(pump_until([&] { return caps(0) == R"(["Super","D"])"; })) << caps(0);
    ASSERT_TRUE(registered("Super+D"));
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
// and the key caps read as the keys. A letter whose upper case is another key's (Turkish ı,
// Greek ς) keeps its key; the Japanese keyboard's conversion keys are keys like any other.
TEST_F(ChordsTest, AChordIsStoredAndGrabbedByItsKeyOnEveryLayout) {
    struct Case {
        const char* layout;
        int field;
        std::vector<KeyCode> mods;
        KeyCode key;
        const char* stored;
        const char* caps;
        unsigned mask;      // the grab's modifiers
        KeyCode left_free;  // a key that must stay free with the same modifiers, or 0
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
         {place::ctrl},
         place::menu,
         "Control+ContextMenu",
         R"(["Ctrl","Menu"])",
         ControlMask,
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
        // Turkish: ı is not the I of the key that types i.
        {"tr",
         0,
         {place::ctrl},
         place::i,
         "CmdOrCtrl+\u0131",
         R"(["Ctrl","ı"])",
         ControlMask,
         place::quote},
        {"tr",
         1,
         {place::ctrl, place::shift},
         place::i,
         "Control+Shift+\u0131",
         R"(["Ctrl","Shift","ı"])",
         ControlMask | ShiftMask,
         place::quote},
        {"tr",
         1,
         {place::ctrl},
         place::quote,
         "Control+I",
         R"(["Ctrl","I"])",
         ControlMask,
         0},  // the dictation's Ctrl+ı holds the ı key
        // Greek: ς is not the Σ of the key that types σ.
        {"gr",
         0,
         {place::ctrl},
         place::w,
         "CmdOrCtrl+\u03c2",
         R"(["Ctrl","ς"])",
         ControlMask,
         place::s},
        {"-model jp106 -layout jp",
         0,
         {place::ctrl},
         place::henkan,
         "CmdOrCtrl+Convert",
         R"(["Ctrl","変換"])",
         ControlMask,
         place::muhenkan},
        {"-model jp106 -layout jp",
         1,
         {place::ctrl},
         place::muhenkan,
         "Control+NonConvert",
         R"(["Ctrl","無変換"])",
         ControlMask,
         0},
        {"-model jp106 -layout jp",
         0,
         {place::ctrl},
         place::hiragana_katakana,
         "CmdOrCtrl+HiraganaKatakana",
         R"(["Ctrl","カタカナ/ひらがな"])",
         ControlMask,
         0},
    };
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    std::string layout = "us";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.stored);
        if (layout != c.layout) {
            ASSERT_TRUE(set_keyboard_layout(c.layout)) << c.layout;
        }
        layout = c.layout;
        const char* key = c.field == 0 ? "hotkey" : "paste_hotkey";
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        chord_at(c.mods, c.key);
        ASSERT_TRUE(pump_until([&] { return setting(key) == c.stored && !capturing(c.field); }))
            << setting(key);
        EXPECT_TRUE(pump_until([&] { return caps(c.field) == c.caps; })) << caps(c.field);
        EXPECT_EQ(refusal(c.field), R"("")");
        ASSERT_TRUE(registered(c.stored));
        EXPECT_FALSE(free_to_grab(c.key, c.mask)) << "not grabbed on its key";
        if (c.left_free) {
            EXPECT_TRUE(free_to_grab(c.left_free, c.mask)) << "another key was taken";
        }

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

// Keys that are no shortcut are refused in words: Shift+Enter and AltGr+Q (which types @ on a
// German layout) as typing keys, a dead key as a key a shortcut can't use, in the interface's
// language. AltGr pressed alone leaves the capture waiting for the key. The shortcut before
// stays stored and shown.
TEST_F(ChordsTest, KeysThatAreNoShortcutAreRefusedInWords) {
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
         place::enter,
         "Couldn't set this shortcut: Shift+Enter is a typing key: a shortcut needs Ctrl, Alt or "
         "Super with it"},
        // The core's reasons in the interface's language.
        {"us",
         "de",
         {place::shift},
         place::enter,
         "Dieses Tastenkürzel konnte nicht gesetzt werden: Shift+Enter ist eine Schreibtaste: Ein "
         "Tastenkürzel braucht Ctrl, Alt oder Super dazu"},
        {"fr",
         "fr",
         {place::shift},
         place::enter,
         "Impossible de définir ce raccourci : Shift+Enter est une touche de saisie : un raccourci "
         "demande Ctrl, Alt ou Super avec elle"},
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
        // Neo's fifth level (beside the left Shift, and the right Alt): no shortcut can hold
        // it, and it is not AltGr, Neo's third level.
        {"de neo",
         "en",
         {place::ctrl, place::lsgt},
         place::d,
         "Couldn't set this shortcut: the Level 5 shift can't be held in a shortcut. Try Ctrl, "
         "Alt, Super or AltGr."
         // The L of the paste shortcut is on another key on Neo.
         "Ctrl+Shift+L is on another key now: the one that gives it in the layout in use"},
        {"de neo",
         "de",
         {place::ctrl, place::altgr},
         place::d,
         "Dieses Tastenkürzel konnte nicht gesetzt werden: Die Umschalttaste der Ebene 5 geht in "
         "keinem Tastenkürzel. Versuchen Sie Ctrl, Alt, Super oder AltGr."
         "Ctrl+Shift+L liegt jetzt auf einer anderen Taste: der, die es in der verwendeten "
         "Belegung gibt"},
    };
    // What an earlier test left in force has its key on the first layout.
    ASSERT_TRUE(register_hotkeys("CmdOrCtrl+Shift+Space", "Control+Shift+L"));
    std::string layout = "us";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.language + " " + c.shown);
        if (layout != c.layout) {
            ASSERT_TRUE(set_keyboard_layout(c.layout)) << c.layout;
        }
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
TEST_F(ChordsTest, BothShortcutsOnOneChordShowWhichOneIsRefused) {
    store("hotkey", "Control+Shift+L");
    store("paste_hotkey", "Control+Shift+L");
    ASSERT_TRUE(register_hotkeys("", ""));
    HotkeyOutcome start = register_each_hotkey("Control+Shift+L", "Control+Shift+L");
    ASSERT_TRUE(start.dictate);
    ASSERT_FALSE(start.paste);
    load_page("Control+Shift+L", "Control+Shift+L",
              R"([["Ctrl","Shift","L"],["Ctrl","Shift","L"]])");
    const char* taken =
        R"("This shortcut doesn't work now: Ctrl+Shift+L is already the dictation shortcut")";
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

// While a field captures, the program's own shortcuts step aside: the other shortcut's chord
// reaches the capture, which refuses it in words, and acts neither as dictation nor as paste.
// Once the capture is over, both shortcuts act again.
TEST_F(ChordsTest, TheOtherShortcutsChordIsRefusedInItsField) {
    ASSERT_TRUE(register_hotkeys("CmdOrCtrl+Shift+Space", "Control+Shift+L"));
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    struct Case {
        int field;
        const char* key;
        std::vector<KeyCode> mods;
        KeyCode chord_key;
        const char* kept;
        const char* shown;
    };
    constexpr KeyCode kSpace = 65;
    const Case cases[] = {
        {1,
         "paste_hotkey",
         {place::ctrl, place::shift},
         kSpace,
         "Control+Shift+L",
         "Couldn't set this shortcut: Ctrl+Shift+Space is already the dictation shortcut"},
        {0,
         "hotkey",
         {place::ctrl, place::shift},
         place::l,
         "CmdOrCtrl+Shift+Space",
         "Couldn't set this shortcut: Ctrl+Shift+L is already the paste-last shortcut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        click_field(c.field);
        ASSERT_TRUE(pump_until([&] { return capturing(c.field); })) << "no capture";
        ASSERT_TRUE(pump_until([] { return free_to_grab(65, ControlMask | ShiftMask); }))
            << "the shortcuts did not step aside";
        chord_at(c.mods, c.chord_key);
        EXPECT_TRUE(pump_until([&] { return refusal(c.field) == json(c.shown).dump(); }))
            << refusal(c.field);
        EXPECT_EQ(setting(c.key), c.kept);
        EXPECT_EQ(heard(), "[]") << "the chord acted";
    }
    // A new paste shortcut settles both refusals: the chords are free to swap now.
    click_field(1);
    ASSERT_TRUE(pump_until([&] { return capturing(1); })) << "no capture";
    chord_at({place::ctrl, place::alt}, place::p);
    ASSERT_TRUE(pump_until([&] { return setting("paste_hotkey") == "Control+Alt+P"; }));
    EXPECT_TRUE(pump_until([&] { return refusal(0) == R"("")"; })) << refusal(0);
    EXPECT_EQ(refusal(1), R"("")");
    ASSERT_TRUE(registered("Control+Alt+P"));
    ASSERT_TRUE(registered("Control+Shift+Space"));
    chord_at({place::ctrl, place::shift}, kSpace);
    chord_at({place::ctrl, place::alt}, place::p);
    EXPECT_TRUE(pump_until([&] { return heard() == R"(["hotkey:start","paste:last"])"; }))
        << heard();
    chord_at({place::ctrl, place::shift}, kSpace);
    EXPECT_TRUE(pump_until([&] { return json::parse(heard()).size() == 3; })) << heard();
}

// A refused capture under a field leaves the core's own reason in sight: the dictation's key
// gone with the layout is said under the page's refusal, not hidden by it.
TEST_F(ChordsTest, ARefusedCaptureLeavesTheCoresReasonInSight) {
    ASSERT_TRUE(register_hotkeys("CmdOrCtrl+Shift+Space", "Control+Shift+L"));
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    click_field(0);
    ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
    chord_at({place::ctrl, place::alt}, place::q);
    ASSERT_TRUE(pump_until([&] { return setting("hotkey") == "CmdOrCtrl+Alt+Q"; }));
    click_field(0);
    ASSERT_TRUE(pump_until([&] { return capturing(0); })) << "no capture";
    chord_at({place::shift}, place::enter);
    const std::string typing =
        "Couldn't set this shortcut: Shift+Enter is a typing key: a shortcut needs Ctrl, Alt or "
        "Super with it";
    ASSERT_TRUE(pump_until([&] { return refusal(0) == json(typing).dump(); })) << refusal(0);
    ASSERT_TRUE(set_keyboard_layout("ru"));
    const std::string both =
        typing +
        "This shortcut doesn't work now: the key of Ctrl+Alt+Q is not on this keyboard any more";
    EXPECT_TRUE(pump_until([&] { return refusal(0) == json(both).dump(); })) << refusal(0);
    ASSERT_TRUE(set_keyboard_layout("us"));
    EXPECT_TRUE(pump_until([&] { return refusal(0) == json(typing).dump(); })) << refusal(0);
}

// A keypad key is captured and grabbed as that key, with Num Lock off (it types End) and on (it
// types 1): the End key and the top row's 1 stay free, and the keypad key acts. So is the decimal
// key on German and Brazilian layouts, where it types KP_Delete or KP_Separator and KP_Decimal is
// on the ABNT2 keyboard's extra keypad key, which is a key of its own.
TEST_F(ChordsTest, AKeypadKeyIsStoredAndGrabbedAsTheKeypadKey) {
    constexpr KeyCode kNumLock = 77, kPadPlus = 86, kPad1 = 87, kEnd = 115, kPadDecimal = 91,
                      kPadComma = 129;
    auto num_lock_on = [] {
        XkbStateRec state{};
        XkbGetState(xdpy(), XkbUseCoreKbd, &state);
        return (state.locked_mods & Mod2Mask) != 0;
    };
    auto toggle_num_lock = [&] {
        const bool before = num_lock_on();
        chord_at({}, kNumLock);
        return pump_until([&] { return num_lock_on() != before; });
    };
    ASSERT_FALSE(num_lock_on());
    struct Case {
        const char* layout;
        bool num_lock;
        KeyCode key;
        const char* stored;
        const char* caps;
        KeyCode left_free;  // a key typing what the keypad key types, free with Ctrl
    };
    const char* abnt2 = "-model abnt2 -layout br";
    const Case cases[] = {
        {"us", false, kPadPlus, "Control+NumpadAdd", R"(["Ctrl","NumpadAdd"])", 0},
        {"us", false, kPad1, "Control+Numpad1", R"(["Ctrl","Numpad1"])", kEnd},
        {"us", true, kPad1, "Control+Numpad1", R"(["Ctrl","Numpad1"])", place::k1},
        {"us", true, kPadPlus, "Control+NumpadAdd", R"(["Ctrl","NumpadAdd"])", 0},
        {"de", false, kPadDecimal, "Control+NumpadDecimal", R"(["Ctrl","NumpadDecimal"])", 0},
        {"de", true, kPadDecimal, "Control+NumpadDecimal", R"(["Ctrl","NumpadDecimal"])", 0},
        {abnt2, true, kPadDecimal, "Control+NumpadDecimal", R"(["Ctrl","NumpadDecimal"])",
         kPadComma},
        {abnt2, false, kPadComma, "Control+NumpadComma", R"(["Ctrl","NumpadComma"])", kPadDecimal},
    };
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    std::string layout = "us";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.stored +
                     (c.num_lock ? " Num Lock on" : " Num Lock off"));
        if (layout != c.layout) {
            ASSERT_TRUE(set_keyboard_layout(c.layout)) << c.layout;
        }
        layout = c.layout;
        if (num_lock_on() != c.num_lock) {
            ASSERT_TRUE(toggle_num_lock());
        }
        store("paste_hotkey", "Control+Shift+L");
        ASSERT_TRUE(update_paste_hotkey("Control+Shift+L"));
        click_field(1);
        ASSERT_TRUE(pump_until([&] { return capturing(1); })) << "no capture";
        chord_at({place::ctrl}, c.key);
        ASSERT_TRUE(pump_until([&] { return setting("paste_hotkey") == c.stored; }))
            << setting("paste_hotkey") << " " << refusal(1);
        EXPECT_TRUE(pump_until([&] { return caps(1) == c.caps; })) << caps(1);
        EXPECT_EQ(refusal(1), R"("")");
        ASSERT_TRUE(registered(c.stored));
        EXPECT_FALSE(free_to_grab(c.key, ControlMask)) << "not grabbed on the keypad key";
        if (c.left_free) {
            EXPECT_TRUE(free_to_grab(c.left_free, ControlMask)) << "another key";
        }
        const size_t before = json::parse(heard()).size();
        chord_at({place::ctrl}, c.key);
        EXPECT_TRUE(pump_until([&] { return json::parse(heard()).size() == before + 1; }))
            << "the shortcut did not act: " << heard();
    }
    if (num_lock_on()) {
        ASSERT_TRUE(toggle_num_lock());
    }
    ASSERT_TRUE(set_keyboard_layout("us"));
}

// Two layouts as groups (us,de, Alt+Shift toggles them) and one layout at a time follow one
// rule: a shortcut acts on the key that has its label in the layout in use. Captured with the
// German group in use, Ctrl+Shift and the key labelled Z is stored as Z and grabbed on that key;
// once another layout or group puts it on another key, its field says so, and says nothing once
// it is back.
TEST_F(ChordsTest, AShortcutFollowsItsLabelInTheGroupOrLayoutInUseAndItsFieldSaysWhenItMoved) {
    constexpr KeyCode kY = 29, kZ = 52;  // the keys labelled Y and Z on a us keyboard
    const unsigned mask = ControlMask | ShiftMask;
    const char* moved =
        R"("Ctrl+Shift+Z is on another key now: the one that gives it in the layout in use")";
    auto group = [] {
        XkbStateRec state{};
        XkbGetState(xdpy(), XkbUseCoreKbd, &state);
        return static_cast<int>(state.group);
    };
    auto toggle_group = [&] {
        const int before = group();
        chord_at({place::alt}, place::shift);
        return pump_until([&] { return group() != before; });
    };
    auto acts = [&](KeyCode key) {
        const size_t before = json::parse(heard()).size();
        chord_at({place::ctrl, place::shift}, key);
        return pump_until([&] { return json::parse(heard()).size() == before + 1; });
    };
    ASSERT_TRUE(set_keyboard_layout("-layout us,de -option grp:alt_shift_toggle"));
    ASSERT_TRUE(toggle_group()) << "Alt+Shift did not switch to the German group";
    ASSERT_EQ(group(), 1);
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    click_field(1);
    ASSERT_TRUE(pump_until([&] { return capturing(1); })) << "no capture";
    chord_at({place::ctrl, place::shift}, kY);
    ASSERT_TRUE(pump_until([&] { return setting("paste_hotkey") == "Control+Shift+Z"; }))
        << setting("paste_hotkey");
    EXPECT_TRUE(pump_until([&] { return caps(1) == R"(["Ctrl","Shift","Z"])"; })) << caps(1);
    ASSERT_TRUE(registered("Control+Shift+Z"));
    EXPECT_FALSE(free_to_grab(kY, mask)) << "not on the key labelled Z";
    EXPECT_TRUE(free_to_grab(kZ, mask)) << "on the key labelled Y";
    EXPECT_TRUE(acts(kY)) << "the key labelled Z does nothing: " << heard();
    EXPECT_EQ(refusal(1), R"("")");

    // The us group in use: the us Z.
    ASSERT_TRUE(toggle_group());
    EXPECT_TRUE(pump_until([&] { return refusal(1) == moved; })) << refusal(1);
    EXPECT_TRUE(pump_until([&] { return !free_to_grab(kZ, mask); })) << "not on the us Z";
    EXPECT_TRUE(acts(kZ)) << heard();
    ASSERT_TRUE(toggle_group());
    EXPECT_TRUE(pump_until([&] { return refusal(1) == R"("")"; })) << refusal(1);

    // One layout at a time, the same.
    ASSERT_TRUE(set_keyboard_layout("us"));
    EXPECT_TRUE(pump_until([&] { return refusal(1) == moved; })) << refusal(1);
    EXPECT_TRUE(acts(kZ)) << heard();
    ASSERT_TRUE(set_keyboard_layout("de"));
    EXPECT_TRUE(pump_until([&] { return refusal(1) == R"("")"; })) << refusal(1);
    EXPECT_TRUE(acts(kY)) << heard();
    ASSERT_TRUE(set_keyboard_layout("us"));
    store("paste_hotkey", "Control+Shift+L");
    ASSERT_TRUE(update_paste_hotkey("Control+Shift+L"));
}

// A shortcut's key is found on whatever level of the layout carries it, and grabbed with the
// modifiers that level needs: plus is Shift and = on us, "!" Shift and 1, 5 on AZERTY is Shift
// and the key that types "(", and "@" is AltGr and Q on a German layout. A shortcut made on one
// layout keeps its key on another that has it elsewhere.
TEST_F(ChordsTest, AKeyIsFoundOnTheLevelOfTheLayoutThatCarriesIt) {
    constexpr KeyCode kEqual = 21;
    struct Case {
        const char* layout;  // when the shortcut is registered
        const char* then;    // the layout it is pressed on
        const char* text;
        std::vector<KeyCode> mods;  // what a person holds for it there
        KeyCode key;
        unsigned mask;
    };
    const Case cases[] = {
        {"us", "us", "Control+Plus", {place::ctrl, place::shift}, kEqual, ControlMask | ShiftMask},
        {"us",
         "us",
         "Control+Shift+!",
         {place::ctrl, place::shift},
         place::k1,
         ControlMask | ShiftMask},
        {"fr",
         "fr",
         "Control+Shift+5",
         {place::ctrl, place::shift},
         place::k5,
         ControlMask | ShiftMask},
        {"us",
         "fr",
         "Control+Shift+5",
         {place::ctrl, place::shift},
         place::k5,
         ControlMask | ShiftMask},
        {"fr",
         "us",
         "Control+Shift+5",
         {place::ctrl, place::shift},
         place::k5,
         ControlMask | ShiftMask},
        {"de", "de", "Control+@", {place::ctrl, place::altgr}, place::q, ControlMask | Mod5Mask},
    };
    load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
              R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
    listen_for_shortcuts();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " then " + c.then + " " + c.text);
        ASSERT_TRUE(set_keyboard_layout(c.layout)) << c.layout;
        store("paste_hotkey", c.text);
        ASSERT_TRUE(update_paste_hotkey(c.text));
        if (std::string(c.then) != c.layout) {
            ASSERT_TRUE(set_keyboard_layout(c.then)) << c.then;
        }
        ASSERT_TRUE(registered(c.text)) << "not grabbed on " << c.then;
        EXPECT_FALSE(shell::shortcut_waiting(*shell::parse_accelerator(c.text)));
        EXPECT_FALSE(free_to_grab(c.key, c.mask)) << "not grabbed on its key";
        const size_t before = json::parse(heard()).size();
        chord_at(c.mods, c.key);
        EXPECT_TRUE(pump_until([&] { return json::parse(heard()).size() == before + 1; }))
            << "the shortcut did not act: " << heard();
    }
    ASSERT_TRUE(set_keyboard_layout("us"));
    store("paste_hotkey", "Control+Shift+L");
    ASSERT_TRUE(update_paste_hotkey("Control+Shift+L"));
}

}  // namespace
}  // namespace mx::test
