// Key presses made by the program for the application in front, as if typed: the paste
// keystroke. One implementation, for X11 (shell/x11_key_synthesis.h). Any thread: the calls
// wait for the display's answers, so on the main thread they hold the windows up meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.h"
#include "shell/clipboard_service.h"

namespace mx::shell {

using Keysym = std::uint32_t;
using Keycode = std::uint8_t;

inline constexpr Keysym kKeysymControlL = 0xffe3;
inline constexpr Keysym kKeysymLowerV = 0x0076;

struct KeyEvent {
    Keycode code = 0;
    bool down = false;

    bool operator==(const KeyEvent&) const = default;
};

class KeySynthesis {
  public:
    virtual ~KeySynthesis() = default;

    // The key that gives each keysym on the keyboard now (the first that has it at any level).
    // Fails when the display, its means of faking keys or one of the keys is not there.
    virtual Result<std::vector<Keycode>> keycodes(const std::vector<Keysym>& keysyms) = 0;

    // Whether any key of the keyboard is down now; false when that cannot be known.
    virtual bool any_key_down() = 0;

    // The client the keys go to now.
    virtual PasteTarget keys_target() = 0;

    // Sends `events` in order as one batch, with no pause between them; says of each whether the
    // display took it.
    virtual std::vector<bool> send(const std::vector<KeyEvent>& events) = 0;
};

// The program's key synthesis, on the desktop's display. Created at its first use, never ended.
KeySynthesis& key_synthesis();

// The events of a chord pressed as a person presses it: each key goes down in order, then up
// in reverse order.
std::vector<KeyEvent> chord_events(const std::vector<Keycode>& chord);

// Waits until no key is down, looking every 10 ms; false when keys are still down at `bound`.
bool wait_for_keys_up(KeySynthesis& keys, std::chrono::milliseconds bound);

// Sends `events` as one batch and says of each whether it was taken. `drop` (a test seam) keeps
// the events of the indexes it is true for from being sent, as if the display had refused them.
std::vector<bool> send_events(KeySynthesis& keys, const std::vector<KeyEvent>& events,
                              const std::function<bool(std::size_t index)>& drop = {});

// The releases owed after `events` went out with `taken`: each key whose press was taken and
// whose release after it was not, the last pressed first. A key left down would stay held for
// the whole desktop.
std::vector<KeyEvent> releases_owed(const std::vector<KeyEvent>& events,
                                    const std::vector<bool>& taken);

}  // namespace mx::shell
