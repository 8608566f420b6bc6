// Handing a clipboard to the display's clipboard manager as a program that ends does: it owns
// the CLIPBOARD_MANAGER selection, and on a SAVE_TARGETS conversion it asks the clipboard's
// owner for those targets, keeps them and serves them from then on. Plain Xlib on a connection
// of its own, with a deadline: no main loop turns while it waits, so nothing else is dispatched.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mx::shell {

// One target of a clipboard as an X selection carries it.
struct SelectionTarget {
    std::string name;  // the target ("image/png")
    std::string type;  // the type of its data ("image/png", "UTF8_STRING", "ATOM")
    int format = 8;    // 8, 16 or 32; 32-bit items are C longs, as Xlib hands them over
    std::string bytes;
};

enum class StoreOutcome {
    stored,      // the manager said it has stored them
    no_manager,  // no program owns the clipboard-manager selection
    refused,     // the manager answered that it did not store them
    no_answer,   // no answer within the bound, or the display could not be reached
};

// Makes a window of its own the owner of the clipboard of `display` (an X display name) with
// `targets` and asks the manager to store them; serves the manager's requests until it answers
// or `bound` has passed. The clipboard stays with that window, which goes with the connection.
StoreOutcome store_with_clipboard_manager(const std::string& display,
                                          const std::vector<SelectionTarget>& targets,
                                          std::chrono::milliseconds bound);

}  // namespace mx::shell
