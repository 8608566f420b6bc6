// The walk a user takes with the real program: first run, a signed-in user's cloud dictation
// into a GTK entry of this test's own, a failing service, local models, the tray menu.
// Speech is played into the virtual microphone (scripts/testenv). An X server and a session
// bus of the test's own keep other tests' windows, keys and tray icons away; the test is the
// desktop's panel (TrayHost) on that bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "child_process.h"
#include "clipboard.h"
#include "clipboard_manager.h"
#include "config/models_config.h"
#include "db/database.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "desktop_background.h"
#include "fixtures.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "model_manager/model_manager.h"
#include "private_servers.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
#include "tray_host.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

// The program's window with this role, once it exists ("" when it ended first).
std::string program_window(ChildProcess& program, const std::string& role) {
    std::string id;
    wait_for_windows([&] {
        return !(id = window_with_role(program.pid(), role)).empty() || !program.running();
    });
    return id;
}

// The whole screen as <build>/e2e-screenshots/NAME.png, kept as a CI artefact.
void screenshot(const std::string& name) {
    const auto out = binary_dir() / "e2e-screenshots";
    fs::create_directories(out);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    ASSERT_NE(shot, nullptr) << name;
    GError* error = nullptr;
    const bool saved =
        gdk_pixbuf_save(shot, (out / (name + ".png")).c_str(), "png", &error, nullptr);
    g_object_unref(shot);
    EXPECT_TRUE(saved) << name << ": " << (error ? error->message : "");
    g_clear_error(&error);
}

// The desktop's background: a colour that is not black, so that the overlay's own look shows.
constexpr guint32 kDesktopColour = 0x4f7cac;

// The colour the screen shows at (x, y), as 0xRRGGBB.
guint32 screen_pixel(int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!p) return 0xffffffff;
    const guchar* px = gdk_pixbuf_read_pixels(p);
    const guint32 rgb = (guint32(px[0]) << 16) | (guint32(px[1]) << 8) | px[2];
    g_object_unref(p);
    return rgb;
}

// The window's upper-left corner on the screen, as xwininfo gives it.
std::pair<int, int> window_origin(const std::string& id) {
    const std::string info = window_info(id);
    auto field = [&](const std::string& name) {
        const auto at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
}

// A compositing manager on the test's display while the object lives.
class Compositor {
  public:
    Compositor() : xcompmgr_(ChildOptions{.executable = "/usr/bin/xcompmgr"}) {
        composited_ =
            pump_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 10s);
    }
    ~Compositor() {
        xcompmgr_.kill(SIGTERM);
        xcompmgr_.wait_exit(10s);
        pump_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 10s);
    }
    bool composited() const { return composited_; }
    std::string err() const { return xcompmgr_.err(); }

  private:
    ChildProcess xcompmgr_;
    bool composited_ = false;
};

// Ctrl, Shift and Space held as a person holds them (150 ms), Space let go first. (Other holds
// and orders are the held-shortcut test's.)
void press_dictation_shortcut() { ASSERT_TRUE(press({{"ctrl", "shift"}, "space"})); }

// Settings as the user would have made them, written through the program's own store.
void store_settings(const std::vector<std::pair<std::string, std::string>>& settings) {
    auto opened = try_init_database();
    ASSERT_TRUE(opened) << opened.error();
    auto db = std::move(opened).value();
    for (const auto& [k, v] : settings) ASSERT_TRUE(set_setting(*db, k, v)) << k;
}

class Walk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24")) << "Xvfb did not start";
        ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(paint_desktop(kDesktopColour));
        tray_ = new TrayHost;
        ASSERT_TRUE(tray_->owns_name());
    }
    void SetUp() override {
        ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv";
        ASSERT_NE(tray_, nullptr);
    }

    // Starts the program and waits until both windows exist and its tray icon is registered.
    void start(bool at_login) {
        const size_t icons = tray_->items().size();
        program_.emplace(ChildOptions{.args = at_login ? std::vector<std::string>{"--autostart"}
                                                       : std::vector<std::string>{}});
        recorder_ = program_window(*program_, "recorder");
        ASSERT_FALSE(recorder_.empty()) << program_->err();
        settings_ = program_window(*program_, "settings");
        ASSERT_FALSE(settings_.empty()) << program_->err();
        ASSERT_TRUE(pump_until([&] { return tray_->items().size() > icons; }, 20s))
            << program_->err();
        ASSERT_TRUE(program_->wait_for_line("[hotkeys] Registered", 30s)) << program_->err();
    }

    // Presses the dictation shortcut until the program hears it: the overlay shows. The
    // recorder page listens for the shortcut once it has loaded, which on a loaded machine is
    // a while after the start. A press before then the program logs as not heard, and its
    // notice says that dictation is starting, then that it is ready, and goes by itself: by
    // then the page listens, and the screen shows nothing of it.
    void press_dictation_shortcut_until_heard(TargetWindow& target) {
        const std::string unheard =
            "[hotkeys] The dictation shortcut was pressed while the recorder page cannot hear it";
        auto unheard_presses = [&] {
            const auto lines = program_->err_lines();
            return std::count(lines.begin(), lines.end(), unheard);
        };
        for (int presses = 1;; ++presses) {
            ASSERT_LE(presses, 3) << state_of(target, "failed-shortcut-not-heard");
            const auto before = unheard_presses();
            press_dictation_shortcut();
            ASSERT_TRUE(pump_until(
                [&] { return window_viewable(recorder_) || unheard_presses() > before; }, 20s))
                << state_of(target, "failed-overlay-not-shown");
            if (unheard_presses() == before) return;
            const std::string notice = program_window(*program_, "notice");
            ASSERT_FALSE(notice.empty()) << "no notice of the press not heard\n" << program_->err();
            ASSERT_TRUE(wait_for_windows([&] { return window_viewable(notice); }))
                << "the notice of the press not heard did not show";
            ASSERT_TRUE(wait_for_windows([&] { return !window_viewable(notice); }, 90s))
                << "the notice stayed: the recorder page does not listen\n"
                << program_->err();
        }
    }

    // What a failed wait reports: whether the overlay shows, the target's text and the
    // program's log; the screen at that moment is kept as NAME.png.
    std::string state_of(TargetWindow& target, const std::string& shot) {
        screenshot(shot);
        return std::string("overlay ") + (window_viewable(recorder_) ? "shown" : "hidden") +
               ", target text \"" + target.text() + "\"\n--- program log ---\n" + program_->err();
    }

    // One dictation of `speech`: the shortcut, the speech, the shortcut. The overlay shows
    // without taking the focus from the target.
    void dictate(TargetWindow& target, const std::string& speech, const std::string& shots) {
        ASSERT_TRUE(target.focus());
        wait_mic_idle();
        // The last dictation's capture stream has closed, so the one waited for below is new.
        ASSERT_TRUE(pump_until([&] { return !capturing(program_->pid()); }, 30s))
            << state_of(target, "failed-capture-still-open");
        ASSERT_NO_FATAL_FAILURE(press_dictation_shortcut_until_heard(target));
        // Speech played before the capture runs is lost; on a loaded machine the stream can
        // take seconds to open.
        ASSERT_TRUE(pump_until([&] { return capturing(program_->pid()); }, 30s))
            << state_of(target, "failed-no-capture") << "\n"
            << run_command({"pactl", "list", "source-outputs"}).output;
        if (!shots.empty()) {
            // Without a compositor the overlay is opaque in a colour of its own, not black and
            // not the desktop's.
            const auto [x, y] = window_origin(recorder_);
            guint32 corner = 0;
            EXPECT_TRUE(pump_until(
                [&] {
                    corner = screen_pixel(x + 1, y + 1);
                    return corner != 0x000000u && corner != kDesktopColour;
                },
                10s))
                << "the overlay draws its own background: " << std::hex << corner;
            screenshot(shots + "-recording");
            overlay_with_a_compositor(shots + "-recording-composited");
            EXPECT_TRUE(pump_until([&] { return screen_pixel(x + 1, y + 1) == corner; }, 5s))
                << "the overlay's own background is back once the compositor is gone: " << std::hex
                << screen_pixel(x + 1, y + 1);
        }
        EXPECT_TRUE(target.has_focus());
        speak(speech);
        wait_mic_idle();
        pump_for(300ms);
        press_dictation_shortcut();
        pump_for(300ms);
        if (!shots.empty()) screenshot(shots + "-transcribing");
    }

    // The overlay as it looks on a composited screen: its corners are the desktop's, around
    // the pill.
    void overlay_with_a_compositor(const std::string& shot) {
        Compositor compositor;
        ASSERT_TRUE(compositor.composited()) << compositor.err();
        const auto [x, y] = window_origin(recorder_);
        EXPECT_TRUE(pump_until([&] { return screen_pixel(x + 1, y + 1) == kDesktopColour; }, 5s))
            << std::hex << screen_pixel(x + 1, y + 1);
        pump_for(300ms);  // the overlay draws again
        screenshot(shot);
    }

    static inline TrayHost* tray_ = nullptr;
    TempHome home_;
    TempDir dir_;
    std::optional<ChildProcess> program_;
    std::string recorder_, settings_;
};

// A fresh HOME: the settings window opens on its own, centred, with the first-run walk.
TEST_F(Walk, OnAFreshHomeTheFirstRunWalkOpens) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_TRUE(wait_for_windows([&] { return window_viewable(settings_); })) << program_->err();
    EXPECT_FALSE(window_viewable(recorder_));
    pump_for(3s);  // the page draws
    screenshot("onboarding");
    EXPECT_NE(window_info(settings_).find("Absolute upper-left X:  152"), std::string::npos)
        << window_info(settings_);
    EXPECT_TRUE(program_->running()) << program_->err();
}

// Steps of a signed-in user: a cloud dictation is pasted and the clipboard kept, the paste
// shortcut pastes it again, and a failing service with no local model pastes nothing but keeps
// the recording, which the history tab retries once the service is back. The target is a busy
// application: it asks for the clipboard 2.5 s after Ctrl+V, while a clipboard manager reads
// every new clipboard text within half a second, and still gets the dictation, not the user's
// own text.
TEST_F(Walk, ACloudDictationIsPastedAndAFailedOneIsKeptAndRetried) {
    StandIn service;
    store_settings({{"onboarding_complete", "true"},
                    {"autostart_initialized", "true"},
                    {"auth_token", "tok-walk"},
                    {"language", "en"},
                    {"api_base_url", service.base_url()}});
    const std::string speech = say(dir_, "please write this sentence down for me");
    TargetWindow target({.paste_delay = 2500ms});
    const std::string known = "known clipboard text";
    ClipboardManager manager;
    ASSERT_TRUE(manager.started()) << "parcellite did not start as the display's clipboard manager";
    gtk_clipboard_set_text(clipboard(), known.c_str(), -1);
    ASSERT_TRUE(pump_until([&] { return manager.has_read(known); }, 20s))
        << "the clipboard manager did not start";

    ASSERT_NO_FATAL_FAILURE(start(true));
    EXPECT_FALSE(window_viewable(recorder_));
    EXPECT_FALSE(window_viewable(settings_));
    ASSERT_NO_FATAL_FAILURE(dictate(target, speech, "overlay"));
    ASSERT_TRUE(pump_until([&] { return !target.text().empty(); }, 30s))
        << state_of(target, "failed-cloud-dictation") << service.requests().dump();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == known; }, 10s)) << clipboard_text();
    pump_for(250ms);  // the bar fills for the done state, shown for 400 ms
    screenshot("overlay-done");
    EXPECT_EQ(target.text(), "Hello world.");
    EXPECT_TRUE(pump_until([&] { return !window_viewable(recorder_); }, 10s));

    // The paste shortcut pastes the same text again, and the clipboard comes back again.
    ASSERT_TRUE(press({{"ctrl", "shift"}, "l"}));
    EXPECT_TRUE(pump_until([&] { return target.text() == "Hello world.Hello world."; }, 15s))
        << target.text() << "\n"
        << program_->err();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == known; }, 10s)) << clipboard_text();
    // Both times the program saw the target ask, despite the manager's reads before it.
    EXPECT_FALSE(program_->has_line("[paste] No application asked")) << program_->err();

    // The service heard the audio, the preset and the language, from the signed-in user.
    auto dictations = service.requests("/api/v1/dictate", "POST");
    ASSERT_EQ(dictations.size(), 1u) << dictations.dump();
    std::map<std::string, json> parts;
    for (const auto& part : dictations[0]["parts"]) parts[part["name"].get<std::string>()] = part;
    ASSERT_TRUE(parts.count("audio")) << dictations[0].dump();
    EXPECT_GT(parts["audio"]["size"].get<int>(), 1000);
    ASSERT_TRUE(parts.count("input_language")) << dictations[0].dump();
    EXPECT_EQ(parts["input_language"]["text"], "en");
    EXPECT_TRUE(parts.count("polish_preset")) << dictations[0].dump();
    EXPECT_EQ(dictations[0]["headers"]["authorization"], "Bearer tok-walk");

    // One history row with both texts and its archived recording, which decodes.
    auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].raw_text, "hello world");
    EXPECT_EQ(rows[0].polished_text.value_or("<none>"), "Hello world.");
    ASSERT_TRUE(rows[0].audio_path.has_value());
    const auto archive = home_.path() / ".murmelix" / "audio" / *rows[0].audio_path;
    const auto decoded = dir_.path() / "archive.raw";
    EXPECT_EQ(
        run_command({"opusdec", "--quiet", "--rate", "16000", archive.string(), decoded.string()})
            .exit_code,
        0);
    EXPECT_GT(read_text(decoded).size(), speech.size() / 2);

    // The service fails every attempt and there is no local model: the overlay shows the
    // error for a while and hides; nothing is pasted, and the recording is kept in the history
    // without a text, for a retry.
    service.script("POST /api/v1/dictate", json::array({{{"status", 503}, {"repeat", -1}}}));
    const std::string before = target.text();
    ASSERT_NO_FATAL_FAILURE(dictate(target, speech, ""));
    ASSERT_TRUE(pump_until(
        [&] { return service.requests("/api/v1/dictate", "POST").size() == 1 + 3; }, 30s))
        << state_of(target, "failed-cloud-retries");
    ASSERT_TRUE(pump_until(
        [&] { return program_->err().find("[asr] Cloud dictate failed") != std::string::npos; },
        10s))
        << program_->err();
    pump_for(1500ms);
    EXPECT_TRUE(window_viewable(recorder_));
    screenshot("overlay-error");
    EXPECT_TRUE(pump_until([&] { return !window_viewable(recorder_); }, 15s));
    pump_for(500ms);
    EXPECT_EQ(target.text(), before);
    EXPECT_EQ(clipboard_text(), known);
    rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].raw_text, "");
    EXPECT_FALSE(rows[0].polished_text.has_value());
    ASSERT_TRUE(rows[0].audio_path.has_value());
    EXPECT_TRUE(fs::exists(home_.path() / ".murmelix" / "audio" / *rows[0].audio_path));

    // The service is back: the kept entry is retried from the history tab and gets its text.
    service.reset();
    std::string error;
    ASSERT_TRUE(tray_->click("History", &error)) << error;
    ASSERT_TRUE(pump_until([&] { return window_viewable(settings_); }, 10s));
    pump_for(2s);  // the tab draws
    // The newest row's buttons show while the pointer is over it; Retry is the first.
    ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", settings_, "400", "336"}).exit_code,
              0);
    pump_for(1s);
    screenshot("history-failed-entry");
    ASSERT_EQ(
        run_command({"xdotool", "mousemove", "--window", settings_, "582", "341", "click", "1"})
            .exit_code,
        0);
    const auto kept_id = rows[0].id;
    EXPECT_TRUE(pump_until(
        [&] {
            const auto now = history();
            return !now.empty() && now[0].id == kept_id && now[0].raw_text == "hello world";
        },
        60s))
        << program_->err() << service.requests().dump();
    rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].polished_text.value_or("<none>"), "Hello world.");
    EXPECT_EQ(service.requests("/api/v1/dictate", "POST").size(), 1u);
    pump_for(1s);  // the row draws its text
    screenshot("history-retried");
    EXPECT_TRUE(program_->running()) << program_->err();
}

// A stored dictation text that can't be parsed is refused at start-up without taking the
// paste shortcut with it; that one is a media key, and it pastes the last dictation, on a
// desktop whose settings daemon (Xfce's) is the clipboard manager, into an application that
// asks for the clipboard 800 ms after Ctrl+V.
TEST_F(Walk, AnUnparsableDictationShortcutLeavesAMediaKeyPasteShortcutWorking) {
    store_settings({{"onboarding_complete", "true"},
                    {"autostart_initialized", "true"},
                    {"hotkey", "Ctrl+\"Nope\"+"},
                    {"paste_hotkey", "CmdOrCtrl+AudioVolumeUp"}});
    {
        auto opened = try_init_database();
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(save_history(**opened, "kept from before", std::string("Kept from before."),
                                 std::nullopt, std::nullopt));
    }
    ClipboardManager manager(ManagerKind::xfsettingsd);
    ASSERT_TRUE(manager.started()) << "xfsettingsd did not start as the clipboard manager";
    TargetOptions busy;
    busy.paste_delay = 800ms;
    TargetWindow target(busy);
    const std::string known = "the user's own text";
    gtk_clipboard_set_text(clipboard(), known.c_str(), -1);

    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(pump_until([&] { return program_->has_line("[hotkeys] Registered"); }, 20s))
        << program_->err();
    EXPECT_TRUE(program_->has_line(
        "[setup] Failed to register hotkeys: AppError { message: \"Invalid dictate hotkey: "))
        << program_->err();
    EXPECT_TRUE(program_->has_line("paste=CmdOrCtrl+AudioVolumeUp")) << program_->err();

    ASSERT_TRUE(target.focus());
    EXPECT_TRUE(
        paste_last_once_listening(target, "Kept from before.", {{"ctrl"}, "XF86AudioRaiseVolume"}))
        << target.text() << "\n"
        << program_->err();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == known; }, 10s)) << clipboard_text();
    EXPECT_TRUE(program_->running()) << program_->err();
    EXPECT_TRUE(manager.running());
}

// The local sources without their models: the shortcut's start is refused, and the overlay
// shows the refusal for a while, then hides. Nothing is recorded or kept.
TEST_F(Walk, ARefusedStartIsShownInTheOverlay) {
    store_settings({{"onboarding_complete", "true"},
                    {"autostart_initialized", "true"},
                    {"asr_source", "local"},
                    {"polish_source", "local"}});
    TargetWindow target;
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(target.focus());
    ASSERT_NO_FATAL_FAILURE(press_dictation_shortcut_until_heard(target));
    pump_for(500ms);  // the error draws
    screenshot("overlay-refused");
    EXPECT_TRUE(target.has_focus());
    EXPECT_TRUE(pump_until([&] { return !window_viewable(recorder_); }, 15s));
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(fs::exists(home_.path() / ".murmelix" / "audio") &&
                 !fs::is_empty(home_.path() / ".murmelix" / "audio"));
    EXPECT_EQ(target.text(), "");
    EXPECT_TRUE(program_->running()) << program_->err();
}

// The README's "local models only" lines, as a user copies them.
std::string readme_block(const std::string& info) {
    const std::string readme = read_text(source_dir() / "README.md");
    const std::string open = "```" + info + "\n";
    const auto start = readme.find(open);
    if (start == std::string::npos) return {};
    const auto body = start + open.size();
    const auto end = readme.find("\n```", body);
    return end == std::string::npos ? std::string() : readme.substr(body, end + 1 - body);
}

// Without the service, from the README's route on a fresh home: both catalogue files
// downloaded into the current folder, the README's lines, then the program started by the
// user. No first-run walk; a local dictation, the settings window opened on each tab from the
// tray, and the tray's quit item.
TEST_F(Walk, TheReadmesLocalRouteDictatesWithoutTheServiceAndTheTrayQuits) {
    const std::string lines = readme_block("sh local-only");
    ASSERT_FALSE(lines.empty()) << "README.md has no ```sh local-only block";
    const ModelsConfig catalogue = default_models_config();
    const auto downloads = dir_.path() / "downloads";
    fs::create_directories(downloads);
    // The small speech model keeps the walk's time down on a loaded machine.
    fs::copy_file(fixture_path(kWhisperSmall), downloads / catalogue.asr.model_file);
    fs::copy_file(fixture_path(kGgufEos), downloads / catalogue.polish.model_file);
    const auto script = dir_.path() / "local-only.sh";
    write_text(script, "cd '" + downloads.string() + "'\n" + lines);
    const auto ran = run_command({"sh", "-eu", script.string()});
    ASSERT_EQ(ran.exit_code, 0) << lines << ran.output;
    ASSERT_FALSE(fs::exists(home_.path() / ".murmelix" / "models.json"))
        << "the catalogue is written at first use, not by the route";

    auto speech_model = model_path(catalogue.asr.model_id, catalogue.asr.model_file);
    auto polish_model = model_path(catalogue.polish.model_id, catalogue.polish.model_file);
    ASSERT_TRUE(speech_model && polish_model);
    ASSERT_TRUE(fs::exists(*speech_model) && fs::exists(*polish_model));
    const std::string speech = say(dir_, "this one stays on the computer");
    TargetWindow target;

    ASSERT_NO_FATAL_FAILURE(start(false));
    // The settings page loads both models at start; the polishing model stays mapped.
    const auto maps = "/proc/" + std::to_string(program_->pid()) + "/maps";
    ASSERT_TRUE(pump_until(
        [&] { return read_text(maps).find(polish_model->string()) != std::string::npos; }, 120s))
        << program_->err();
    // Its start-up has run: the first-run walk would have been shown before it.
    EXPECT_FALSE(window_viewable(settings_)) << "the first-run walk opened";
    EXPECT_TRUE(fs::exists(home_.path() / ".murmelix" / "models.json"));
    ASSERT_NO_FATAL_FAILURE(dictate(target, speech, ""));
    ASSERT_TRUE(pump_until([&] { return !target.text().empty(); }, 120s))
        << state_of(target, "failed-local-dictation");
    EXPECT_EQ(target.text(), "Hello from the fixture.");
    EXPECT_NE(program_->err().find("[perf] dictation (local)"), std::string::npos)
        << program_->err();
    auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].raw_text, "Hello from the fixture.");

    // The panel shows the tray menu; each entry opens the settings window on its tab.
    EXPECT_EQ(tray_->menu_labels(),
              (std::vector<std::string>{"Settings...", "History", "Account", "About",
                                        "Check for Updates", "", "Quit Murmelix"}));
    std::string error;
    for (const auto& [label, shot] : {std::pair{"Settings...", "settings-settings"},
                                      {"History", "settings-history"},
                                      {"Account", "settings-account"},
                                      {"About", "settings-about"}}) {
        ASSERT_TRUE(tray_->click(label, &error)) << error;
        ASSERT_TRUE(pump_until([&] { return window_viewable(settings_); }, 10s)) << label;
        pump_for(2s);  // the tab draws
        screenshot(shot);
    }
    // The vocabulary tab has no tray entry: its sidebar entry is clicked.
    ASSERT_EQ(
        run_command({"xdotool", "mousemove", "--window", settings_, "88", "158", "click", "1"})
            .exit_code,
        0);
    pump_for(2s);
    screenshot("settings-vocabulary");

    ASSERT_TRUE(tray_->click("Quit Murmelix", &error)) << error;
    ASSERT_TRUE(pump_until([&] { return !program_->running(); }, 15s)) << program_->err();
    ASSERT_TRUE(WIFEXITED(*program_->wait_status())) << *program_->wait_status();
    EXPECT_EQ(WEXITSTATUS(*program_->wait_status()), 0) << program_->err();
}

}  // namespace
}  // namespace mx::test
