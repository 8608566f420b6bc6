// What the test environment's sound server (PulseAudio, $PULSE_SERVER) sees of a process's
// recording: its capture streams as they open, start and close, told by the server's own
// change notices as they happen rather than by polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mx::test {

class CaptureWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // Watches the capture streams of process `pid`; error() tells why when it cannot.
    explicit CaptureWatch(pid_t pid);
    ~CaptureWatch();
    CaptureWatch(const CaptureWatch&) = delete;
    CaptureWatch& operator=(const CaptureWatch&) = delete;

    // Empty while the watch works.
    std::string error() const;

    // When a capture stream of the process started running (not corked) at `since` or later,
    // as the server announced it; none when none did within `timeout`.
    std::optional<Clock::time_point> wait_running(Clock::time_point since,
                                                  std::chrono::milliseconds timeout);

    // Waits until the process has no capture stream left.
    bool wait_closed(std::chrono::milliseconds timeout);

    struct State;

  private:
    std::unique_ptr<State> s_;
};

}  // namespace mx::test
