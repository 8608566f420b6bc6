// The desktop clipboard's text, owned and served by this program. Main thread only.
//
// On X11 a paste is a conversation: after the paste keystroke the application in front asks
// the clipboard's owner for its content, on a loaded machine long after the keystroke. So a
// write that would replace text that a keystroke is still delivering waits until the
// application that had the keyboard focus has asked for it, or until kPasteDeliveryBound has
// passed since the keystroke. Requests of other programs, such as a clipboard manager that
// reads every new clipboard text, do not count. Once another program has taken the clipboard
// (the user copied something), the wait ends: the application gets that program's content.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace mx::shell {

inline constexpr std::chrono::milliseconds kPasteDeliveryBound{5000};

// Makes this program the clipboard's owner with `text`; `done` runs once it is (or could not
// be), in the order of the writes.
void clipboard_write_text(std::string text, std::function<void(Status)> done);

// The clipboard's text, whoever owns it; none when it is empty or holds no text.
void clipboard_read_text(std::function<void(std::optional<std::string>)> done);

// The X client a paste keystroke goes to: the client part of the focused window's id (the bits
// outside the server's resource id mask); none when the keystroke goes to no window.
struct PasteTarget {
    std::optional<std::uint32_t> client;
    std::uint32_t resource_mask = 0;
};

enum class PasteOutcome {
    taken,      // the target asked for our text
    not_taken,  // it did not ask within kPasteDeliveryBound
    unknown,    // the clipboard's text was not ours (or another program took it over)
};

// Ends the wait of the last keystroke for its application now, as if it had not asked: the
// next dictation has begun.
void clipboard_end_paste_wait();

// A paste keystroke to `target` is about to go out: when we own the clipboard, the next write
// waits for the target to ask for our text.
void clipboard_paste_starting(PasteTarget target);
// The keystroke went out: `outcome` runs once it is known (at once when it is already).
void clipboard_paste_sent(std::function<void(PasteOutcome)> outcome);
// The keystroke did not go out after all: nothing is waited for.
void clipboard_paste_not_sent();

}  // namespace mx::shell
