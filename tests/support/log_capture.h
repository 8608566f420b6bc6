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
};

}  // namespace mx::test
