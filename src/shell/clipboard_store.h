// Handing a clipboard to the display's clipboard manager as a program that ends does: it owns
// the CLIPBOARD_MANAGER selection, and on a SAVE_TARGETS conversion it asks the clipboard's
// owner for those targets, keeps them and serves them from then on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shell/selection_owner.h"

namespace mx::shell {

// Makes an owner on a connection of its own the clipboard's owner of `display` (an X display
// name) with `targets` and asks the manager to store them (SelectionOwner::store_with_manager).
// The clipboard stays with that owner, whose window goes with the connection.
StoreOutcome store_with_clipboard_manager(const std::string& display,
                                          const std::vector<SelectionTarget>& targets,
                                          std::chrono::milliseconds bound);

}  // namespace mx::shell
