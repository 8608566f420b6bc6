/*
 * Sends each log line either to a function installed by set_log_sink or, by default, to standard
 * error with a newline added. Writes to standard error are serialized by one mutex so that lines
 * from different threads do not interleave. The exit helpers flush the C streams and then end the
 * process through _exit.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace mx {
namespace {
std::mutex g_log_mutex;
std::atomic<LogSink> g_sink{nullptr};

// Loops because write may accept fewer bytes than asked for. EINTR is retried, and any other error
// silently drops the rest of the line.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

void log_line(std::string_view line) {
    if (LogSink s = g_sink.load(std::memory_order_acquire)) {
        s(line);
        return;
    }
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard<std::mutex> g(g_log_mutex);
    write_all(STDERR_FILENO, buf.data(), buf.size());
}

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void fatal_exit(std::string_view message, int code) {
    log_line(message);
    quit_process(code);
}

void quit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be in buf.
    const char* text = ::strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace mx
