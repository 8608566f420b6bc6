// What a shortcut capture hears of the keyboard beside its page: the X server gives a chord that
// another program grabbed to that program, so the page never hears it. While a capture listens,
// every key pressed is heard as raw input, whoever gets it; a chord whose key none of our windows
// got went to another program, and is told. No X or GTK here: the adapter (x11_chord_watch)
// turns X events into these events and carries out the actions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/accelerator.h"

namespace mx::shell {

class ChordWatch {
  public:
    enum class State {
        off,        // no capture listens
        listening,  // no key but modifiers down
        pressed,    // a key is down that none of our windows got (yet)
        heard,      // a key is down that one of our windows got
    };

    enum class On {
        start,          // a capture starts listening
        stop,           // it ends
        modifier_down,  // raw input: a modifier key went down (`modifiers`: what it holds)
        modifier_up,
        key_down,  // raw input: any other key went down (auto-repeat is no press)
        key_up,
        delivered,        // one of our windows got the press of `code`
        focus_to_grab,    // another program's grab took the keyboard from our focused window
        focus_from_grab,  // and gave it back
        focus_moved,      // the focus left our window while that grab held the keyboard
    };

    struct Event {
        On on;
        unsigned code = 0;       // the key (X keycode)
        unsigned modifiers = 0;  // Modifier bits of a modifier key
    };

    enum class Do {
        watch,       // hear raw input, and the focus changes of grabs
        unwatch,     // no more
        taken,       // tell `chord` as taken by another program
        hide,        // the focus change is not passed on: the window keeps the focus
        lose_focus,  // passed on as a plain loss of the focus
    };

    struct Action {
        Do what;
        unsigned modifiers = 0;  // of a taken chord
        unsigned code = 0;
        bool operator==(const Action&) const = default;
    };

    // Feeds one event in; the actions it asks for, in order.
    std::vector<Action> handle(const Event& e);

    State state() const { return state_; }

  private:
    State state_ = State::off;
    // Modifier keys down now, with what each holds.
    std::vector<std::pair<unsigned, unsigned>> held_;
    unsigned key_ = 0;  // the key down in `pressed` and `heard`
    unsigned key_modifiers_ = 0;
};

// The payload of "shortcut:taken" for a page: which modifiers were held and the key's name,
// {"ctrl": true, "alt": true, "shift": false, "super": false, "altgr": false, "key": "T"}.
ordered_json taken_chord_json(const Shortcut& chord, std::string_view key);

}  // namespace mx::shell
