// Accelerator texts ("CmdOrCtrl+Shift+Space"): modifiers and one key joined by "+".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace mx::shell {

enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Shortcut {
    unsigned modifiers = 0;    // Modifier bits
    unsigned long keysym = 0;  // X keysym of the key (lower case for letters)
    bool operator==(const Shortcut&) const = default;
};

// "CmdOrCtrl"/"CommandOrControl"/"Ctrl"/"Control" are Control here; "Cmd"/"Command"/"Super"/
// "Meta" are Super; "Alt"/"Option" and "Shift". Keys: a letter, a digit, punctuation, "Space",
// "F1"-"F24", arrows, the named keys, and the media and volume keys by the names a page's key
// events give them ("MediaPlayPause", "AudioVolumeUp", ...). Each part is trimmed of white
// space; names are case-insensitive; exactly one key, last.
Result<Shortcut> parse_accelerator(std::string_view text);

// `s` without leading and trailing Unicode white space (U+001C-U+001F are not white space).
std::string_view trim_white_space(std::string_view s);

// Whether the shortcut is a key that types or edits text (a letter, a digit, punctuation, Space,
// Return, Tab, BackSpace, Delete, Insert, Escape, the arrows and page keys) with no modifier
// but Shift: grabbed, it would be taken from every program. Function, media and volume keys
// (and the lock keys, Pause and PrintScreen) are not.
bool is_typing_key(const Shortcut& s);

// "Control+Shift+L": for messages.
std::string accelerator_text(const Shortcut& s);

}  // namespace mx::shell
