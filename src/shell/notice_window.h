// A small window of the program's own for what the pages cannot say (the page that would say
// it is down): one line of text above the other windows, shown without taking the keyboard from
// the window the user types in. It never waits for the user. Main thread.
#pragma once

#include <chrono>
#include <string>

namespace mx::shell {

// Shows `text` (in place of any shown before), and calls off a pending hide.
void show_notice(const std::string& text);
// Hides the notice `after` from now (at once for zero), unless it is shown again before then.
void hide_notice(std::chrono::milliseconds after = {});
// Whether it is on screen: the user may have closed it.
bool notice_is_visible();
std::string notice_text();

}  // namespace mx::shell
