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
// "F1"-"F24", arrows, and the named keys. Names are case-insensitive; exactly one key, last.
Result<Shortcut> parse_accelerator(std::string_view text);

// "Control+Shift+L": for messages.
std::string accelerator_text(const Shortcut& s);

}  // namespace mx::shell
