#include "shell/quit.h"

#include <glib-unix.h>
#include <signal.h>

#include "common/log.h"
#include "shell/clipboard_service.h"

namespace mx::shell {

void quit_program(int code) {
    clipboard_hand_over();
    quit_process(code);
}

void quit_program_on_terminate() {
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            log_line("[shell] Terminated: the program ends");
            quit_program(0);
        },
        nullptr);
}

}  // namespace mx::shell
