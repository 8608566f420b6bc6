// Ctrl+V into the application in front, through the shell's key synthesis.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"
#include "shell/clipboard_service.h"

namespace mx {

inline constexpr const char* kPasteFailed = "SendInput failed to send all key events";

// How long the keystroke waits for the keys a person still holds.
inline constexpr std::chrono::milliseconds kKeysUpBound{3000};

struct PasteOptions {
    // Told on the main thread, once the keystroke went out, whether the application that had
    // the keyboard focus asked for the clipboard's text (shell/clipboard_service.h).
    std::function<void(shell::PasteOutcome)> on_outcome;
    // Test seam: true keeps the event of that index (0 Ctrl down, 1 V down, 2 V up, 3 Ctrl up)
    // from being sent, as if the server had refused it.
    std::function<bool(std::size_t index)> drop_event;
};

// Resolves the Control and V keycodes, waits (up to kKeysUpBound) until no key is down, so the
// application gets a plain Ctrl+V, then sends Control down, V down, V up, Control up as one
// batch. With keys still down at the bound nothing is sent, and the outcome is not_taken. When not
// all four were taken it fails with kPasteFailed, after releasing a key that went down but whose
// release did not, so no modifier stays held. When our text is on the clipboard, the next clipboard
// write waits until the focused application has asked for it. Any thread; on the main thread, the
// wait for held keys holds up the windows.
Status simulate_paste(const PasteOptions& options = {});

// The next dictation has begun (its recording starts): the last keystroke's wait for its
// application ends now, as if it had not asked, so the user's clipboard can be given back; a
// keystroke still on its way ends its wait once it is out. Any thread but the main one.
void end_paste_wait();

// A paste begins: `text` goes on the clipboard in place of the user's clipboard, which the
// program keeps whole (shell/clipboard_service.h). `done` is told on the main thread once the
// text is there, or could not be put there, with what could be kept of the user's clipboard.
// Any thread.
void put_paste_text(std::string text, std::function<void(Result<shell::ClipboardKept>)> done);

// The paste is over: the user's clipboard comes back once its keystroke has been delivered (at
// once when none is on its way). Any thread but the main one.
void restore_clipboard();

}  // namespace mx
