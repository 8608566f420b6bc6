// The mouse and the keyboard on a test app's window as a person uses them: through XTest on the
// test's X server, so WebKitGTK gets them as it gets a user's.
#pragma once

#include <string>
#include <string_view>

namespace mx::test {

// The settings window shown and given the keyboard, as the tray's menu does.
void show_settings_with_keyboard();

// A click on the middle of the window's page element `element` (a script expression), on the
// screen, once the element is there and holds still; the button is held as a person holds it.
void click_element(std::string_view label, const std::string& element);

// The pointer moved onto the middle of `element` as for a click, then the mouse wheel turned
// `notches` notches, down when positive and up when negative, a short pause after each.
void turn_wheel_over(std::string_view label, const std::string& element, int notches);

}  // namespace mx::test
