#include "lib/dictation_notice.h"

#include <fmt/format.h>
#include <glib.h>

#include <chrono>

#include "common/log.h"
#include "shell/clipboard_reader.h"
#include "shell/events.h"
#include "shell/notice_window.h"
#include "shell/windows.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRecorder = "recorder";
// The ready notice goes by itself; the off notice stays until dictation is back.
constexpr auto kReadyShownFor = 6s;

guint g_watch = 0;  // the look, once a second, while the user waits for dictation

bool hears() {
    return !shell::window_exists(kRecorder) || shell::page_listens(kRecorder, "hotkey:start");
}

std::string waiting_text() {
    const auto until = shell::page_down_until(kRecorder);
    if (!until) return kDictationStartingText;
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(*until - std::chrono::steady_clock::now());
    return fmt::format(fmt::runtime(kDictationOffText), std::max<long long>(1, left.count()));
}

gboolean look(gpointer) {
    if (hears()) {
        g_watch = 0;
        shell::show_notice(kDictationReadyText);
        shell::hide_notice(kReadyShownFor);
        return G_SOURCE_REMOVE;
    }
    // The time left, on a notice still shown; one the user closed stays closed until dictation
    // is back.
    if (shell::notice_is_visible()) shell::show_notice(waiting_text());
    return G_SOURCE_CONTINUE;
}

void tell() {
    shell::show_notice(waiting_text());
    if (!g_watch) g_watch = g_timeout_add(1000, look, nullptr);
}

}  // namespace

void tell_when_recorder_down(const std::string& label) {
    if (label == kRecorder && shell::page_down_until(kRecorder)) tell();
}

bool recorder_hears_shortcut() {
    if (hears()) {
        // The dictation shows in the overlay now.
        if (!g_watch && shell::notice_is_visible()) shell::hide_notice();
        return true;
    }
    if (!shell::page_down_until(kRecorder)) {
        // Loading: the press starts the dictation as soon as the page listens.
        if (shell::drop_held_event(kRecorder, "hotkey:start")) {
            log_line(
                "[hotkeys] The dictation shortcut was pressed again before the recorder "
                "page listened: no dictation");
        } else {
            log_line(
                "[hotkeys] The dictation shortcut was pressed while the recorder page loads: "
                "it starts once the page listens");
            shell::keep_users_clipboard();
            shell::send_when_listened(kRecorder, "hotkey:start");
        }
        return false;
    }
    log_line("[hotkeys] The dictation shortcut was pressed while the recorder page cannot hear it");
    tell();
    return false;
}

}  // namespace mx
