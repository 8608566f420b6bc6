// Reading another program's clipboard, whole, so that it can be given back after a paste: every
// target its owner offers (an image, html with its text, a list of files), within
// kClipboardReadBound so that an owner that has stopped answering holds up nothing. Main thread
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "shell/clipboard_store.h"

namespace mx::shell {

// How long the user's clipboard is read for at a paste's start, all its targets together.
inline constexpr std::chrono::milliseconds kClipboardReadBound{1000};
// How much of it is kept at most, all targets together; a target that does not fit is left out.
inline constexpr std::size_t kClipboardKeptBytes = std::size_t{32} << 20;

// What was read of the clipboard, and what of it could not be kept.
struct ClipboardRead {
    std::vector<SelectionTarget> targets;  // in the order the owner offered them
    std::vector<std::string> too_large;    // left out: beyond kClipboardKeptBytes
    std::vector<std::string> unanswered;   // the owner did not hand them over in time
    bool owner_silent = false;             // not even its list of targets came
    bool whole() const { return too_large.empty() && unanswered.empty() && !owner_silent; }
};

// Reads every target the clipboard's owner offers; `done` gets what came within the bound.
void read_clipboard(std::function<void(ClipboardRead)> done);

}  // namespace mx::shell
