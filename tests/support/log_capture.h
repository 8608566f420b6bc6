// Collects the program's log lines while alive (instead of standard error).
#pragma once

#include <string>
#include <vector>

namespace mx::test {

class LogCapture {
  public:
    LogCapture();  // starts empty
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The lines that start with `prefix`.
    std::vector<std::string> matching(const std::string& prefix) const;
    void clear();
};

}  // namespace mx::test
