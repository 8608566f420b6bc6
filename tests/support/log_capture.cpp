#include "log_capture.h"

#include <mutex>

#include "common/log.h"

namespace mx::test {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;

void collect(std::string_view line) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_lines.emplace_back(line);
}
}  // namespace

LogCapture::LogCapture() {
    clear();
    set_log_sink(&collect);
}

LogCapture::~LogCapture() { set_log_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_lines;
}

std::vector<std::string> LogCapture::matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_lines.clear();
}

}  // namespace mx::test
