// System-wide shortcuts: key grabs on the X root window. Main thread only.
#pragma once

#include <functional>
#include <vector>

#include "common/result.h"
#include "shell/accelerator.h"

namespace mx::shell {

// Called on the main thread with the shortcut and whether it went down (true) or up.
// Auto-repeat while held gives no further presses.
using ShortcutHandler = std::function<void(const Shortcut&, bool pressed)>;

// Grabs each shortcut in order, in every combination of Caps, Num and Scroll Lock, on every key
// that gives its keysym (the key a person presses for it first); the first one whose key the X
// server refuses (another program holds it) ends the call with its error, and the ones before
// it stay grabbed. The handler serves every shortcut grabbed by this call. When the keyboard
// mapping changes (another layout) the shortcuts move to the keys that give their keysyms
// then; one whose new key another program holds is released and logged, as if refused.
Status register_shortcuts(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler);

// Releases every grab of this program and drops the handler.
Status unregister_all_shortcuts();

// Releases the grab of one shortcut and drops its handler; one not grabbed is no error.
Status unregister_shortcut(const Shortcut& shortcut);

// The shortcuts grabbed now, in order of registration.
std::vector<Shortcut> registered_shortcuts();

}  // namespace mx::shell
