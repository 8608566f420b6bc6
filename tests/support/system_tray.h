// An XEmbed system tray on $DISPLAY, as an older panel has one: programs that show a status
// icon dock it here. Some quit when their icon has no tray to dock in (xfce4-clipman does,
// a minute after its start).
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace mx::test {

class SystemTray {
  public:
    // Returns once it owns the screen's tray selection, or could not (see started()).
    SystemTray();
    ~SystemTray();
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;

    bool started() const { return started_; }
    // The icons docked so far.
    std::size_t icons() const { return icons_.load(); }

  private:
    void serve();

    struct X;
    X* x_ = nullptr;
    int stop_[2] = {-1, -1};
    bool started_ = false;
    std::atomic<std::size_t> icons_{0};
    std::thread thread_;
};

}  // namespace mx::test
