// A chord that another program holds, pressed in a capture on the settings tab of the product
// page in WebKitGTK: the X server gives it to that program, so the page never hears it. The
// field says it is taken, in the interface's language, keeps the shortcut it had, and goes on
// listening for the next chord.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop_session.h"
#include "harness.h"
#include "lib/hotkeys.h"
#include "page_input.h"
#include "private_servers.h"
#include "shell/x11_chord_watch.h"
#include "shortcut_fields.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mx::test {
namespace {

// The window manager holds Ctrl+Shift+Space as one of its own key bindings.
constexpr const char* kWindowManagerConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard>
    <keybind key="C-S-space"><action name="Execute"><command>true</command></action></keybind>
  </keyboard>
</openbox_config>
)";

// The settings window under a window manager, as on the desktops where this was seen: openbox
// first, then xfwm4 in its place.
class TakenTest : public ShortcutFieldsTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        const std::string config = std::string(std::getenv("HOME")) + "/openbox-rc.xml";
        std::ofstream(config) << kWindowManagerConfig;
        start_desktop(start_window_manager(config));
    }
    static void TearDownTestSuite() {
        ShortcutFieldsTest::TearDownTestSuite();
        delete wm_;
        wm_ = nullptr;
    }

    static void start_desktop(std::unique_ptr<DesktopProgram> wm) {
        wm_ = wm.release();
        ASSERT_TRUE(wm_) << "the window manager did not start";
        start_test_app();
        store("onboarding_complete", "true");
        store("autostart_initialized", "true");
        show_settings_with_keyboard();
    }

    // A capture in the field, once the core listens too: the page asks it to as the capture
    // starts, and a person is slower than that.
    static void start_capture(int field) {
        click_field(field);
        ASSERT_TRUE(pump_until([&] { return capturing(field); })) << "no capture";
        ASSERT_TRUE(pump_until(shell::watching_chords)) << "the core does not listen";
    }

    // The tab afresh, on shortcuts that nothing here holds.
    static void open_tab() {
        ASSERT_TRUE(register_hotkeys("CmdOrCtrl+Alt+D", "Control+Shift+L"));
        load_page("CmdOrCtrl+Alt+D", "Control+Shift+L",
                  R"([["Ctrl","Alt","D"],["Ctrl","Shift","L"]])");
    }

    // Whether the field says, in English, that the chord of `caps` is taken, and listens on.
    static ::testing::AssertionResult said_taken(int field, const std::string& caps) {
        const std::string said =
            "\"" + caps + " is already taken by another program: press another shortcut.\"";
        if (!pump_until([&] { return refusal(field) == said; }))
            return ::testing::AssertionFailure() << "the field says " << refusal(field);
        if (!capturing(field)) return ::testing::AssertionFailure() << "the capture ended";
        return ::testing::AssertionSuccess();
    }

    static DesktopProgram* wm_;
};
DesktopProgram* TakenTest::wm_ = nullptr;

// xfwm4 with the bindings an Xfce desktop comes with (Alt+Insert adds a workspace).
class TakenUnderXfwm4Test : public TakenTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        start_desktop(start_window_manager(std::vector<std::string>{
            "xfwm4", "--replace", "--compositor=off", "--sm-client-disable"}));
    }
};

constexpr unsigned char kT = 28;  // the T key's place
constexpr unsigned char kK = 45;  // the K key's place
constexpr unsigned char kSpace = 65, kEscape = 9;

TEST_F(TakenTest, AChordAnotherProgramHoldsIsSaidTakenAndTheCaptureListensOn) {
    OtherProgram other;
    ASSERT_TRUE(other.grab(kT, ControlMask | Mod1Mask)) << "the other program has no Ctrl+Alt+T";
    struct Case {
        const char* language;
        const char* said;
    };
    const Case cases[] = {
        {"en", "Ctrl+Alt+T is already taken by another program: press another shortcut."},
        {"es", "Ctrl+Alt+T ya lo usa otro programa: pulsa otro atajo."},
        {"fr", "Ctrl+Alt+T est déjà pris par un autre programme : appuyez sur un autre raccourci."},
        {"de",
         "Ctrl+Alt+T wird bereits von einem anderen Programm verwendet: Drücken Sie ein anderes "
         "Tastenkürzel."},
        {"ja",
         "Ctrl+Alt+T はすでに別のプログラムで使われています。別のショートカットを押してください。"},
        {"ko", "Ctrl+Alt+T은(는) 이미 다른 프로그램이 사용 중입니다. 다른 단축키를 누르세요."},
        {"zh-CN", "Ctrl+Alt+T 已被其他程序占用，请按其他快捷键。"},
        {"zh-TW", "Ctrl+Alt+T 已被其他程式佔用，請按其他快速鍵。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        store("interface_language", c.language);
        open_tab();
        if (HasFatalFailure()) return;
        const int field = c.language == std::string("de") ? 1 : 0;
        const char* key = field == 0 ? "hotkey" : "paste_hotkey";
        const std::string kept = setting(key);
        start_capture(field);
        if (HasFatalFailure()) return;
        chord_at({place::ctrl, place::alt}, kT);
        const std::string said = std::string("\"") + c.said + "\"";
        EXPECT_TRUE(pump_until([&] { return refusal(field) == said; })) << refusal(field);
        EXPECT_TRUE(capturing(field)) << "the capture ended";
        EXPECT_EQ(setting(key), kept);

        // The next chord is captured, and the words go.
        chord_at({place::ctrl, place::alt}, kK);
        const std::string next = field == 0 ? "CmdOrCtrl+Alt+K" : "Control+Alt+K";
        EXPECT_TRUE(pump_until([&] { return setting(key) == next && !capturing(field); }))
            << setting(key) << (capturing(field) ? " capturing" : " not capturing");
        EXPECT_TRUE(pump_until([&] { return refusal(field) == R"("")"; })) << refusal(field);
    }
    store("interface_language", "en");
}

// The desktop's settings daemon holds Ctrl+Alt+T for a command of its shortcuts (an Xfce
// desktop's terminal): said taken, and the capture listens on.
TEST_F(TakenTest, AChordTheSettingsDaemonHoldsIsSaidTaken) {
    // Its one shortcut runs `true`, on the session's settings store, which the daemons after this
    // test find as they came.
    const char* channel = "xfconf-query -c xfce4-keyboard-shortcuts ";
    auto xfconf = [&](const std::string& args) {
        return std::system((channel + args).c_str()) == 0;
    };
    xfconf("-p /commands/custom -r -R");
    ASSERT_TRUE(xfconf("-p '/commands/custom/<Primary><Alt>t' -n -t string -s true"));
    ASSERT_TRUE(xfconf("-p /commands/custom/override -n -t bool -s true"));
    {
        DesktopProgram daemon(
            {"xfsettingsd", "--replace", "--disable-wm-check", "--sm-client-disable"});
        EXPECT_TRUE(pump_until([&] { return !free_to_grab(kT, ControlMask | Mod1Mask); }))
            << "xfsettingsd does not hold Ctrl+Alt+T";
        open_tab();
        start_capture(0);
        if (!HasFatalFailure()) {
            chord_at({place::ctrl, place::alt}, kT);
            EXPECT_TRUE(said_taken(0, "Ctrl+Alt+T"));
            chord_at({place::ctrl, place::alt}, kK);
            EXPECT_TRUE(pump_until([&] { return setting("hotkey") == "CmdOrCtrl+Alt+K"; }))
                << setting("hotkey");
        }
    }
    xfconf("-p /commands/custom -r -R");
}

// The window manager's own binding takes the chord: said so too, and Escape then ends the
// capture with the shortcut kept.
TEST_F(TakenTest, AChordTheWindowManagerBindsIsSaidTaken) {
    open_tab();
    start_capture(0);
    if (HasFatalFailure()) return;
    chord_at({place::ctrl, place::shift}, kSpace);
    EXPECT_TRUE(said_taken(0, "Ctrl+Shift+Space"));
    chord_at({}, kEscape);
    EXPECT_TRUE(pump_until([&] { return !capturing(0) && refusal(0) == R"("")"; })) << refusal(0);
    EXPECT_EQ(setting("hotkey"), "CmdOrCtrl+Alt+D");
}

// Under xfwm4 the page hears a chord of xfwm4's own bindings (Alt+Insert) pressed in its window:
// it is captured as any other, not said taken.
TEST_F(TakenUnderXfwm4Test, AChordTheWindowManagerHandsOnIsCapturedAsAnyOther) {
    constexpr unsigned char kInsert = 118;
    open_tab();
    start_capture(1);
    if (HasFatalFailure()) return;
    chord_at({place::alt}, kInsert);
    EXPECT_TRUE(pump_until([&] {
        return setting("paste_hotkey") == "Alt+Insert" && !capturing(1);
    })) << setting("paste_hotkey")
        << " " << refusal(1);
    EXPECT_EQ(refusal(1), R"("")");
}

}  // namespace
}  // namespace mx::test
