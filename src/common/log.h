// Single-line log output on standard error and the process exits.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace mx {

// Writes `line` plus a newline to standard error in one write, under a process-wide mutex.
void log_line(std::string_view line);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
    log_line(fmt::format(f, std::forward<A>(args)...));
}

// Sends every later log line to `sink` instead of standard error (tests); nullptr restores.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

// Ends the process at once with `message` on standard error and exit code `code`.
// Static destructors are not run: worker threads may still be live.
[[noreturn]] void fatal_exit(std::string_view message, int code = 1);

// Flushes standard streams and ends the process without static destructors.
[[noreturn]] void quit_process(int code);

// "<strerror> (os error N)"
std::string os_error_text(int errnum);

}  // namespace mx
