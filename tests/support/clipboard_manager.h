// A clipboard manager as people run one, on a test's own display and bus.
#pragma once

#include <memory>
#include <string>

namespace mx::test {

class DesktopProgram;

// A clipboard manager (parcellite) on $DISPLAY and the session bus, with a home of its own,
// ended with the object. Like most, it reads the clipboard's text after every change (about
// every half second) and keeps what it read in its history.
class ClipboardManager {
  public:
    // Returns once it runs as the display's manager, or has given up (see started()).
    ClipboardManager();
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;
    // Whether `text` is in its history: it has read the clipboard while `text` was on it.
    bool has_read(const std::string& text) const;
    // Whether it runs as the display's manager: parcellite that takes another one for a manager
    // of the same display hands over to it and ends.
    bool started() const { return started_; }

  private:
    std::string home_;
    bool started_ = false;
    std::unique_ptr<DesktopProgram> program_;
};

}  // namespace mx::test
