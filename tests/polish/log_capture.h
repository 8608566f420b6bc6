// Collects the log lines of a test instead of writing them to standard error. Captures nest:
// an inner one starts the shared list afresh, and the last one to end restores standard error.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace mx::test {

class LogCapture {
  public:
    LogCapture() {
        std::lock_guard<std::mutex> g(mutex());
        lines().clear();
        if (depth()++ == 0) set_log_sink(&LogCapture::sink);
    }
    ~LogCapture() {
        std::lock_guard<std::mutex> g(mutex());
        if (--depth() == 0) set_log_sink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far, with the seconds of "[perf]" lines written as "N" (they vary).
    std::vector<std::string> normalized() const {
        static const std::regex seconds(R"(^(\[perf\] .*): \d+\.\ds$)");
        std::vector<std::string> out;
        for (const auto& l : all()) out.push_back(std::regex_replace(l, seconds, "$1: Ns"));
        return out;
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(mutex());
        return lines();
    }
    // Lines beginning with `prefix`.
    std::vector<std::string> starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : all())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& depth() {
        static int d = 0;
        return d;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(std::string_view line) {
        std::lock_guard<std::mutex> g(mutex());
        lines().emplace_back(line);
    }
};

}  // namespace mx::test
