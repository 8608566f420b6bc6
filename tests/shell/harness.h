// The real shell started in this test process, with the test pages in place of
// the two documents and a few test commands in front of the program's own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "main_loop.h"
#include "shell/assets.h"

namespace mx::test {

extern const shell::EmbeddedAssets* test_assets();

// Starts the app once per process and waits until both test pages are ready.
void start_test_app();

// Runs the body of an async JS function in the window's page and returns the JSON text
// of its result ("<js error: …>" when it threw).
// A call made while the page is being replaced may never be answered, so polls give each
// call a short time and ask again.
std::string page_js(std::string_view label, const std::string& body,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
inline constexpr std::chrono::milliseconds kPollJs{2000};

// One poll of the window's page (page_js with kPollJs) read as JSON; the answer's text as a JSON
// string when it is not JSON (an error, or no answer in time).
json page_value(std::string_view label, const std::string& body);

// Waits until the window's page has loaded the test bridge (window.t).
bool wait_for_test_page(std::string_view label);

// test_hold, a test command, blocks its lane from hold_commands() until
// release_held_commands(); answered_holds() counts the answers it has given. test_task's own
// task waits the same way, without holding its lane.
void hold_commands();
void release_held_commands();
int answered_holds();

}  // namespace mx::test
