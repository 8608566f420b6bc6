// System-wide shortcuts: key grabs on the X root window. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/accelerator.h"
#include "shell/shortcut_refusal.h"

namespace mx::shell {

// Called on the main thread with the shortcut and whether it went down (true) or up.
// Auto-repeat while held gives no further presses.
using ShortcutHandler = std::function<void(const Shortcut&, bool pressed)>;

// What a registration does with a shortcut the X server refuses or whose key is not on the
// keyboard: fail (it is forgotten) or wait (it stays wanted, and is grabbed at the first keyboard
// change or retry that finds its key there and free; one held by another program is tried
// again every half second on the main loop).
enum class WhenRefused { fail, wait };

// Grabs each shortcut in order, in every combination of Caps, Num and Scroll Lock, on every key
// that gives its keysym on the lowest level of the layout that has it, with the modifiers that
// level needs besides the shortcut's own (Control+Plus is Control+Shift and the = key on a us
// layout; Control+Shift+5 the 5 key there and on AZERTY, where 5 needs Shift). With `fail`, the
// first one refused (another program holds its key) ends the call with its error, and the ones
// before it stay grabbed; with `wait`, every one is tried and the first refusal is answered. The
// handler serves every shortcut of this call. When the keyboard mapping changes (another layout)
// or another group is in use, the shortcuts move to the keys that give their keysyms then; one
// whose key is gone or held by another program there waits, logged, until a later change gives
// it back.
ShortcutStatus register_shortcuts(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler,
                                  WhenRefused when_refused = WhenRefused::fail);

// Tries the waiting shortcuts again (another program may have let their keys go); logs each one
// grabbed.
void retry_waiting_shortcuts();

// Lets go of every grab while a capture waits for a chord, so that it hears the program's own
// shortcuts too (true), and takes them again (false); a wanted shortcut stays wanted meanwhile.
// One whose key another program took meanwhile waits for it as at start.
void step_aside(bool aside);

// A shortcut follows its key's label: on the key that gives its keysym in the group (layout)
// in use, or in the first group that has it when that one has none. When a change of the layout
// or of the group in use puts it on other keys than those it was registered on, it says so
// ("… is on another key now …", logged); none while it is on those keys, or not grabbed.
std::optional<Refusal> shortcut_moved(const Shortcut& shortcut);

// The keys a grabbed shortcut is on now become its own: registered anew as it is.
void take_keys_as_home(const Shortcut& shortcut);

// Why a wanted shortcut holds no key now; none when it is grabbed or not wanted at all.
std::optional<Refusal> shortcut_waiting(const Shortcut& shortcut);

// Called on the main thread after a keyboard change or a retry changed whether a wanted
// shortcut is grabbed.
void on_waiting_changed(std::function<void()> listener);

// The name of the key that a page's key event calls `code` ("Digit5", "KeyQ", "Tab"), as the
// keyboard's layout now has it with neither Shift nor AltGr ("5", "Q", "Ö" on a German layout's
// Semicolon key), read back by parse_accelerator as that key; none for a code of no such key or
// a key no shortcut can name (a dead key). A level shift's place gives the shift instead:
// "AltGr" for the third level's, "Level5" for the fifth's, which no shortcut can hold.
std::optional<std::string> key_name_at(std::string_view code);

// Releases every grab of this program and drops the handler.
void unregister_all_shortcuts();

// Releases the grab of one shortcut and drops its handler; one not grabbed is no error.
void unregister_shortcut(const Shortcut& shortcut);

// The shortcuts grabbed now (not the waiting ones), in order of registration.
std::vector<Shortcut> registered_shortcuts();

}  // namespace mx::shell
