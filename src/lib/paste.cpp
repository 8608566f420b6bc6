#include "lib/paste.h"

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/clipboard_service.h"
#include "shell/key_synthesis.h"
#include "shell/main_thread.h"

namespace mx {

Status simulate_paste(const PasteOptions& options) {
    // Clipboard writes wait while the keystroke is on its way; once this is over, however it
    // ends, so is the paste.
    shell::PasteKeystroke keystroke;
    shell::KeySynthesis& keys = shell::key_synthesis();
    // Both keys are known before anything is sent, so a missing one sends nothing.
    const auto chord = keys.keycodes({shell::kKeysymControlL, shell::kKeysymLowerV});
    if (!chord) return err(kPasteFailed);

    // The paste comes on a shortcut's press (paste-last, or the press that stops a dictation
    // whose text is back at once), and people let go of a chord 100 to 600 ms later. While its
    // key is down our shortcut's grab takes every key event, and while Ctrl or Shift are down the
    // application would see Ctrl+Shift+V: so the keystroke waits until the keyboard is free.
    if (!shell::wait_for_keys_up(keys, kKeysUpBound)) {
        // A keystroke now would be another chord (Ctrl+Shift+V, which some applications take
        // for a command of their own) or go to our shortcut's grab: none goes out, and nothing
        // takes the text.
        logf("[paste] Keys were still held after {} s; no paste keystroke was sent",
             std::chrono::duration<double>(kKeysUpBound).count());
        if (options.on_outcome)
            shell::run_on_main([&] { options.on_outcome(shell::PasteOutcome::not_taken); });
        return {};
    }
    const shell::PasteTarget target = keys.keys_target();

    // Control down, V down, V up, Control up.
    const std::vector<shell::KeyEvent> events = shell::chord_events(*chord);
    // From here the keystroke goes out: a write that would replace the text it pastes waits
    // until the application in front has asked for it.
    shell::PasteKeystroke::Going going = keystroke.going_out(target);
    const std::vector<bool> taken = shell::send_events(keys, events, options.drop_event);
    if (taken[0] && taken[1] && taken[2] && taken[3]) {
        std::move(going).sent(options.on_outcome);
        return {};
    }
    // Without Control and V down together nothing asks for the clipboard.
    if (!taken[0] || !taken[1]) std::move(going).not_sent();

    // A key left down would stay held for the whole desktop: release it (V first, then Ctrl).
    if (const auto owed = shell::releases_owed(events, taken); !owed.empty()) keys.send(owed);
    return err(kPasteFailed);
}

void end_paste_wait() {
    shell::run_on_main([] { shell::clipboard_end_paste_wait(); });
}

void put_paste_text(std::string text, std::function<void(Result<shell::ClipboardKept>)> done) {
    shell::post_to_main([text = std::move(text), done = std::move(done)]() mutable {
        shell::clipboard_paste_text(std::move(text), std::move(done));
    });
}

void restore_clipboard() {
    shell::run_on_main([] { shell::clipboard_give_back(); });
}

}  // namespace mx
