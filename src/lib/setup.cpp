#include "lib/setup.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "asr/audio_input.h"
#include "asr/detached_thread.h"
#include "asr/recording_state.h"
#include "common/events.h"
#include "common/log.h"
#include "common/paths.h"
#include "db/data_folder.h"
#include "db/database.h"
#include "db/history_store.h"
#include "lib/app_error.h"
#include "lib/commands.h"
#include "lib/dictation_notice.h"
#include "lib/hotkeys.h"
#include "lib/run.h"
#include "lib/running_copy.h"
#include "lib/window_commands.h"
#include "model_manager/model_manager.h"
#include "polish/prompts.h"
#include "shell/app_context.h"
#include "shell/clipboard_service.h"
#include "shell/command_thread.h"
#include "shell/events.h"
#include "shell/gtk_windows.h"
#include "shell/notice_window.h"
#include "shell/quit.h"
#include "shell/state_registry.h"
#include "shell/windows.h"
#include "shell/x11_shortcuts.h"
#include "tray/tray.h"

namespace mx {
namespace {

// A setting of the shared connection, or `fallback` for no row or a database error. A failed
// holder of the lock ends the process: nothing else can use the database from here on.
std::string shared_setting(Database* db, const char* key, const char* fallback) {
    if (!db) return fallback;
    auto v = query_setting(*db, key);
    if (v) return *v;
    if (v.error() == kPoisonedLock) fatal_exit(v.error());
    return fallback;
}

// Housekeeping that start-up need not wait for, on a thread of its own once the shortcuts and
// the tray are up and the windows' pages have loaded: the history prune and the recordings of
// the pruned rows, then the audio folder's modes and cut-short recordings (a recording being
// written is never touched). Run beside the pages' loading, a large prune took twice its time
// and the pages' first commands waited for the database behind it.
void start_data_upkeep(Database* db) {
    try {
        std::thread([db] {
            pthread_setname_np(pthread_self(), "data-upkeep");
            try {
                if (db) {
                    prune_history(*db);
                    remove_pruned_recordings(*db);
                }
                if (auto dir = data_dir()) tidy_audio_folder(*dir / "audio");
            } catch (const std::exception& e) {
                logf("[setup] Data folder upkeep failed: {}", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        logf("[setup] Data folder upkeep not started: {}", e.what());
    }
}

// In a Wayland session the program runs on XWayland, where its key grabs and synthesized
// keystrokes reach only the X11 programs.
bool in_wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (display && *display);
}

// A page that never finishes loading holds the upkeep back no longer than this.
constexpr std::chrono::seconds kUpkeepAtTheLatest{10};

gboolean on_settings_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;  // the close is prevented
}

// The recorder page held the dictation: without it a recording it started would never be
// stopped (every later start answered "Already recording"), the shortcut's toggle would be out
// of step with the page loaded anew, and the overlay would stay up with nothing in it. In the
// dictation's lane, so the reset keeps its place among the dictation's commands.
void reset_recorder_page_state(const std::string& label) {
    if (label != "recorder") return;
    // A paste it began is over: the user's clipboard comes back once its keystroke is delivered.
    shell::clipboard_give_back();
    tell_when_recorder_down(label);
    shell::post_command(kDictationLane, [] {
        if (auto* recording = shell::try_state<RecordingState>()) {
            const auto was = recording->is_recording.with([](bool& on) { return on; });
            if (was && *was && cancel_recording(*recording))
                logf("[asr] The recording under way was cancelled: its page had ended");
        }
        if (auto* hotkey = shell::try_state<HotkeyState>()) reset_hotkey_state(*hotkey);
        hide_recorder();
    });
}

}  // namespace

void on_tray_menu_event(const std::string& id) {
    if (id == "quit") shell::quit_program(0);
    const bool check = id == "check_updates";
    if (!check && id != "settings" && id != "history" && id != "account" && id != "about") return;
    if (!shell::window_exists("settings")) return;
    shell::window_show("settings");
    shell::window_set_focus("settings");
    emit_event_to("settings", "navigate:tab", check ? "about" : id);
    if (check) emit_event_to("settings", "updater:check");
}

void hide_settings_on_close() {
    if (GtkWindow* win = shell::gtk_window_for("settings"))
        g_signal_connect(win, "delete-event", G_CALLBACK(on_settings_delete), nullptr);
}

// Another program may have let go of a key a shortcut waits for: the settings window opening is
// when the user looks, so the shortcuts are tried again then (the tab hears of a change).
void retry_shortcuts_on_show() {
    if (GtkWindow* win = shell::gtk_window_for("settings"))
        g_signal_connect(
            win, "map", G_CALLBACK(+[](GtkWidget*, gpointer) { shell::retry_waiting_shortcuts(); }),
            nullptr);
}

Status setup() {
    const FileTime started = std::chrono::system_clock::now();
    if (auto dir = data_dir()) remove_interrupted_writes(*dir, started);
    // Before any page can start a download of this process; those of another instance are
    // locked and stay.
    remove_interrupted_downloads();
    ensure_default_prompts();
    Database* db = shell::try_state<Database>();
    // Before any page lists the history, and before the upkeep prunes recordings: a dictation
    // that the last run ended before its text came is listed as failed, kept for a retry.
    if (db) keep_dictations_left_without_rows(*db);
    const std::string dictate = shared_setting(db, "hotkey", kDefaultDictateHotkey);
    shell::manage(std::make_shared<HotkeyState>());
    const std::string paste = shared_setting(db, "paste_hotkey", kDefaultPasteHotkey);
    logf("[setup] Dictate hotkey: {} / Paste hotkey: {}", dictate, paste);
    // A second copy runs all the same (a clicked link starts one), but says which copy holds
    // the shortcuts, in the log and on the screen, instead of blaming another program.
    const std::optional<RunningCopy> other = other_running_copy();
    if (other) {
        logf("[setup] {}: this copy starts beside it", already_running_text(*other));
        shell::show_notice(already_running_text(*other) + " and holds the shortcuts.");
    }
    // Each refusal on its own line; the other shortcut is in force all the same.
    const HotkeyOutcome hotkeys = register_each_hotkey(dictate, paste);
    for (const Status* st : {&hotkeys.dictate, &hotkeys.paste})
        if (!*st)
            logf("[setup] Failed to register hotkeys: {}",
                 app_error_debug(AppError{refusal_naming_running_copy(st->error())}));

    // Told once, in the overlay, as soon as its page listens.
    if (in_wayland_session()) {
        log_line("[setup] A Wayland session: the shortcuts and the paste reach only X11 programs");
        shell::send_when_listened("recorder", "session:x11_only");
    }

    // Both windows got their transparent background when they were made (configured so).

    const auto& icon = shell::app_context().default_window_icon;
    MX_TRY(create_tray({.fallback_rgba = icon.rgba,
                        .fallback_width = icon.width,
                        .fallback_height = icon.height,
                        .on_event = on_tray_menu_event}));
    hide_settings_on_close();
    retry_shortcuts_on_show();
    shell::on_page_process_ended(reset_recorder_page_state);
    shell::when_pages_loaded([db] { start_data_upkeep(db); }, kUpkeepAtTheLatest);
    // The first dictation's capture need not probe the audio devices after the press.
    spawn_detached("audio device probe", probe_input_devices);

    const bool at_login = started_at_login();
    const std::optional<std::string> onboarded = read_setting("onboarding_complete");
    if (!at_login && onboarded != "true" && shell::window_exists("settings")) {
        shell::window_show("settings");
        shell::window_center("settings");
    }
    return {};
}

}  // namespace mx
