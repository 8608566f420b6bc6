// Ending the program as a desktop program ends: what it holds of the user's clipboard goes to
// the clipboard manager first (within a bound), then the process ends without running static
// destructors under live worker threads.
#pragma once

namespace mx::shell {

// Main thread. Runs the wait set with wait_before_quit first.
[[noreturn]] void quit_program(int code);

// What a quit waits for before the clipboard's hand-over, within its own bound (the words of a
// dictation under way). Set once, at start.
void wait_before_quit(void (*wait)());

// SIGTERM (the session ending, or `kill`), SIGINT and SIGHUP (a terminal it was started from)
// end the program that way, from the main loop.
void quit_program_on_terminate();

}  // namespace mx::shell
