// Accelerator texts ("CmdOrCtrl+Shift+Space"): modifiers and one key joined by "+".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mx::shell {

// AltGr is the third-level shift of X layouts (ISO_Level3_Shift).
enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8, kAltGr = 16 };

// A key is named by what it gives without Shift or AltGr: Control+Shift+5, not Control+Shift+%;
// Shift and AltGr are held with it like the other modifiers.
struct Shortcut {
    unsigned modifiers = 0;    // Modifier bits
    unsigned long keysym = 0;  // X keysym of the key (lower case for letters)
    bool operator==(const Shortcut&) const = default;
};

// "CmdOrCtrl"/"CommandOrControl"/"Ctrl"/"Control" are Control here; "Cmd"/"Command"/"Super"/
// "Meta" are Super; "Alt"/"Option", "AltGr"/"AltGraph" and "Shift". Keys: any one printable
// character other than "+" (a letter in any script, a digit, punctuation), "Space", "F1"-"F24",
// arrows, the named keys, the keypad's keys by their places ("Numpad1", "NumpadAdd"), the
// context menu key ("ContextMenu"), and the media and volume keys by the names a page's key
// events give them ("MediaPlayPause", "AudioVolumeUp", ...). Each part is trimmed of white space;
// names are case-insensitive; exactly one key, last.
Result<Shortcut> parse_accelerator(std::string_view text);

// The name parse_accelerator reads back as `keysym` ("Ö" for odiaeresis, "Tab", "MediaPause");
// none for a key no shortcut can name (a modifier, a dead key).
std::optional<std::string> key_name(unsigned long keysym);

// `s` without leading and trailing Unicode white space (U+001C-U+001F are not white space).
std::string_view trim_white_space(std::string_view s);

// Whether the shortcut is a key that types or edits text (a character, Space, Return, Tab,
// BackSpace, Delete, Insert, Escape, the arrows and page keys) with no modifier but Shift and
// AltGr, which only choose what it types: grabbed, it would be taken from every program.
// Function, media and volume keys (and the lock keys, Pause and PrintScreen) are not.
bool is_typing_key(const Shortcut& s);

// "Control+Shift+L": for messages.
std::string accelerator_text(const Shortcut& s);

}  // namespace mx::shell
