// Shortcuts pressed as a person presses them: the modifiers, then the key, held a while, then
// let go, through xdotool (XTest) on $DISPLAY. Header only: it turns the test's GLib main loop
// while the keys are down, so the test's own windows answer meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "main_loop.h"

namespace mx::test {

enum class Release { key_first, modifiers_first };

struct Chord {
    std::vector<std::string> modifiers{};  // xdotool's names: "ctrl", "shift", "alt", "super"
    std::string key;
    // People let go 100 to 300 ms after pressing, some later.
    std::chrono::milliseconds hold{150};
    Release order = Release::key_first;
};

// The xdotool arguments of the chord.
inline std::vector<std::string> chord_args(const Chord& c) {
    std::vector<std::string> args;
    for (const auto& m : c.modifiers) args.insert(args.end(), {"keydown", m});
    args.insert(args.end(), {"keydown", c.key});
    if (c.hold.count() > 0)
        args.insert(args.end(), {"sleep", std::to_string(c.hold.count() / 1000.0)});
    if (c.order == Release::key_first) args.insert(args.end(), {"keyup", c.key});
    for (auto m = c.modifiers.rbegin(); m != c.modifiers.rend(); ++m)
        args.insert(args.end(), {"keyup", *m});
    if (c.order == Release::modifiers_first) args.insert(args.end(), {"keyup", c.key});
    return args;
}

// Presses the chord and returns once it is let go; false when xdotool failed or hung.
inline bool press(const Chord& chord) {
    ChildProcess xdotool(ChildOptions{.executable = "/usr/bin/xdotool", .args = chord_args(chord)});
    if (!pump_until([&] { return !xdotool.running(); }, std::chrono::seconds(20))) return false;
    return xdotool.wait_exit(std::chrono::seconds(0)) == 0;
}

}  // namespace mx::test
