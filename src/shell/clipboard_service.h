// The desktop clipboard's text, owned and served by this program. Main thread only.
//
// On X11 a paste is a conversation: after the paste keystroke the application in front asks
// the clipboard's owner for its content, on a loaded machine long after the keystroke. So a
// write that would replace text that a keystroke is still delivering waits until a request
// after that keystroke has been served, or until kPasteDeliveryBound has passed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace mx::shell {

inline constexpr std::chrono::milliseconds kPasteDeliveryBound{2000};

// Makes this program the clipboard's owner with `text`; `done` runs once it is (or could not
// be), in the order of the writes.
void clipboard_write_text(std::string text, std::function<void(Status)> done);

// The clipboard's text, whoever owns it; none when it is empty or holds no text.
void clipboard_read_text(std::function<void(std::optional<std::string>)> done);

// A paste keystroke is about to go out: when we own the clipboard, the next write waits for
// the application in front to ask for our text.
void clipboard_paste_starting();
// The keystroke did not go out after all: nothing is waited for.
void clipboard_paste_not_sent();

}  // namespace mx::shell
