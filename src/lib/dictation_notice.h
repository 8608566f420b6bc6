// Dictation while the recorder page cannot hear the shortcut (its web process ended too often
// and it is down for a while): the user is told on screen that dictation is off, and again once
// it is ready. Main thread.
#pragma once

#include <string>

namespace mx {

inline constexpr const char* kDictationOffText =
    "Dictation is off \u2014 the recorder stopped working. Trying again in {} s";
inline constexpr const char* kDictationStartingText =
    "Dictation is starting \u2014 a press of the shortcut now starts it once it is ready";
inline constexpr const char* kDictationReadyText =
    "Dictation is ready \u2014 press the shortcut to start";

// After the web process of `label`'s page ended: when the recorder page is left down, the
// user is told.
void tell_when_recorder_down(const std::string& label);
// For a press of the dictation shortcut: whether the recorder page hears it now. A press while
// the page is still loading (at a start, or again after its web process ended) waits for the
// page: it is handed to the page's first listener, and a second press before then takes it back.
// While the page is down the user is told instead. A program without a recorder window always
// hears it.
bool recorder_hears_shortcut();

}  // namespace mx
