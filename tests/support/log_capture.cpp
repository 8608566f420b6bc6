/*
 * Keeps the program's log lines in one list shared by the whole process while a LogCapture is
 * alive, each stamped with a steady-clock time as it arrives. The sink appends under a mutex and
 * wakes every waiter. The readers copy out under that same mutex, and wait_for counts the whole
 * list again on each wake. Every LogCapture sees this one list, and destroying any of them sets
 * the sink back to null.
 */
#include "log_capture.h"

#include <condition_variable>
#include <mutex>

#include "common/log.h"

namespace mx::test {
namespace {
std::mutex g_mutex;
std::vector<LogCapture::Line> g_lines;
std::condition_variable g_added;

void collect(std::string_view line) {
    // The time is taken before the lock, so waiting for the mutex does not push the stamp later.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(g_mutex);
    g_lines.push_back({now, std::string(line)});
    g_added.notify_all();
}
}  // namespace

LogCapture::LogCapture() {
    // Cleared before the sink is set, so lines left from an earlier capture never count for this
    // one.
    clear();
    set_log_sink(&collect);
}

LogCapture::~LogCapture() { set_log_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    // An empty prefix matches every line, since rfind("", 0) is 0 for any string.
    for (auto& l : timed("")) out.push_back(std::move(l.text));
    return out;
}

std::vector<std::string> LogCapture::matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : timed(prefix)) out.push_back(std::move(l.text));
    return out;
}

std::vector<LogCapture::Line> LogCapture::timed(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(g_mutex);
    std::vector<Line> out;
    for (const auto& l : g_lines)
        if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

bool LogCapture::wait_for(const std::string& prefix, std::chrono::milliseconds limit,
                          std::size_t count) const {
    std::unique_lock<std::mutex> g(g_mutex);
    // Lines that came before the call count too, and a count of 0 is met at once.
    return g_added.wait_for(g, limit, [&] {
        std::size_t seen = 0;
        for (const auto& l : g_lines)
            if (l.text.rfind(prefix, 0) == 0) ++seen;
        return seen >= count;
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_lines.clear();
}

}  // namespace mx::test
