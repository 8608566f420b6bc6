// The platform's audio capture service: PortAudio's default host API, its default input
// device, and input streams of 32-bit float samples delivered on PortAudio's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

struct PaStreamCallbackTimeInfo;

namespace mx {

// The device's default input configuration. On Linux the ALSA "default" and "pulse" devices
// report up to 32 input channels; we open min(channels, 2), since averaging up-mixed copies
// of the same signal would only waste work.
struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Called on the stream thread with one block of interleaved samples.
using BlockHandler = std::function<void(std::span<const float>)>;

class InputStream {
  public:
    ~InputStream();  // stops and releases the stream; no callback runs after it returns
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    const InputConfig& config() const { return config_; }

    // An error the running stream reported since the previous call, if any.
    std::optional<std::string> take_error();

  private:
    friend Result<std::unique_ptr<InputStream>> open_default_input(
        const std::function<BlockHandler(const InputConfig&)>& make_handler);
    InputStream() = default;
    // PortAudio's stream callback; catches everything, since no exception may leave it.
    static int on_block(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time_info, unsigned long status,
                        void* user) noexcept;

    void* stream_ = nullptr;  // PaStream
    InputConfig config_;
    BlockHandler handler_;
    std::atomic<bool> overflowed_{false};
    std::atomic<bool> handler_failed_{false};
    bool stopped_reported_ = false;
};

// Opens and starts a capture stream on the default input device of the default host, with
// the device's default configuration, the default buffer size and 32-bit float samples.
// `make_handler` gets the configuration and returns the block handler. The error text is the
// whole log line: "No input device available", "Failed to get input config: {}",
// "Failed to build input stream: {}" or "Failed to play stream: {}".
Result<std::unique_ptr<InputStream>> open_default_input(
    const std::function<BlockHandler(const InputConfig&)>& make_handler);

// Probes the devices now and keeps the probe, as a capture that opened does, so that the first
// capture opens as quickly as later ones (the probe takes tens of milliseconds, more on a busy
// machine). Nothing happens when they cannot be probed; the capture then tries again.
void probe_input_devices();

// Names of the input devices of the default host, in the host's order.
Result<std::vector<std::string>> input_device_names();

}  // namespace mx
