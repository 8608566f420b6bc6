#include "shell/quit.h"

#include <glib-unix.h>
#include <signal.h>

#include <atomic>

#include "common/log.h"
#include "shell/clipboard_service.h"

namespace mx::shell {
namespace {
std::atomic<void (*)()> g_wait_before_quit{nullptr};
}  // namespace

void wait_before_quit(void (*wait)()) { g_wait_before_quit.store(wait); }

void quit_program(int code) {
    if (auto* wait = g_wait_before_quit.load()) wait();
    clipboard_hand_over();
    quit_process(code);
}

void quit_program_on_terminate() {
    // SIGINT and SIGHUP: Ctrl+C in the terminal the program was started from, or that terminal
    // closing. Without them the user's clipboard would end with the program unhanded.
    static constexpr struct {
        int signal;
        const char* line;
    } kEnds[] = {
        {SIGTERM, "[shell] Terminated: the program ends"},
        {SIGINT, "[shell] Interrupted: the program ends"},
        {SIGHUP, "[shell] The terminal hung up: the program ends"},
    };
    for (const auto& end : kEnds)
        g_unix_signal_add(
            end.signal,
            [](gpointer line) -> gboolean {
                log_line(static_cast<const char*>(line));
                quit_program(0);
            },
            const_cast<char*>(end.line));
}

}  // namespace mx::shell
