/*
 * Builds the note a test prints when WebKitGTK ended a process at a web process start. It also
 * installs a GLib structured log writer that hands every message to the default writer. When an
 * error-level message contains kWebProcessStartFault, the writer then adds that note on standard
 * error.
 */
#include "web_process_fault.h"

#include <glib.h>
#include <unistd.h>

#include <cstring>

namespace mx::test {

std::string web_process_start_fault_note(const std::string& who) {
    return "[test] " + who + " was ended by WebKitGTK at a web process's start (\"" +
           std::string(kWebProcessStartFault) +
           "\", SIGTRAP): a fault of WebKitGTK's that a loaded machine brings about now and "
           "then and that the program cannot catch, not one of the behaviour under test; run "
           "the test again";
}

namespace {

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    if (level & G_LOG_LEVEL_ERROR) {
        for (gsize i = 0; i < n; ++i) {
            if (std::strcmp(fields[i].key, "MESSAGE") != 0) continue;
            // A negative length means the value is NUL-terminated.
            const std::string_view message =
                fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                     : std::string_view(static_cast<const char*>(fields[i].value),
                                                        static_cast<size_t>(fields[i].length));
            if (message.find(kWebProcessStartFault) == std::string_view::npos) continue;
            // The default writer runs first, so the note follows WebKit's message.
            GLogWriterOutput out = g_log_writer_default(level, fields, n, nullptr);
            // One write: the process ends right after.
            const std::string note = web_process_start_fault_note("this test process") + "\n";
            (void)!::write(2, note.data(), note.size());
            return out;
        }
    }
    // Every other message goes to GLib's default output unchanged.
    return g_log_writer_default(level, fields, n, nullptr);
}

}  // namespace

void note_web_process_start_faults() { g_log_set_writer_func(write_log, nullptr, nullptr); }

}  // namespace mx::test
