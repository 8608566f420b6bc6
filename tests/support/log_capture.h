// Collects the program's log lines while alive (instead of standard error).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mx::test {

class LogCapture {
  public:
    // A line and when it was written: the program writes its lines as it goes (in this
    // process), so that is when what it tells happened.
    struct Line {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    LogCapture();  // starts empty
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The lines that start with `prefix`.
    std::vector<std::string> matching(const std::string& prefix) const;
    // The same, each with its time.
    std::vector<Line> timed(const std::string& prefix) const;
    void clear();
    // Waits until `count` lines that start with `prefix` have come, at most `limit`; whether
    // they came.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds limit,
                  std::size_t count = 1) const;
};

}  // namespace mx::test
