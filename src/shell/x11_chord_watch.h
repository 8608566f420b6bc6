// While a shortcut capture listens: the chords pressed that another program's key grab (or the
// desktop's own bindings) took, heard through the X input extension's raw key events, which
// arrive whoever holds a grab. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "shell/accelerator.h"

namespace mx::shell {

// Called on the main thread with a chord that went to another program, and its key's name.
// Keys that type are not told: taken from a program by a grab (a screen lock's, say), they are
// no shortcut the user tried.
using TakenChordHandler = std::function<void(const Shortcut& chord, const std::string& key)>;

// Starts watching, or goes on with `on_taken` in place of the handler before. The grab that
// takes such a chord takes the keyboard from our window for as long as it is down: our window
// keeps the focus meanwhile, so the capture goes on.
void watch_chords(TakenChordHandler on_taken);

// Ends the watch; nothing when none runs.
void stop_watching_chords();

// Whether a watch runs.
bool watching_chords();

}  // namespace mx::shell
