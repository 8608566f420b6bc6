// Ctrl+V into the application in front, through the X server's XTest extension.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace mx {

inline constexpr const char* kPasteFailed = "SendInput failed to send all key events";

struct PasteOptions {
    // Test seam: true keeps the event of that index (0 Ctrl down, 1 V down, 2 V up, 3 Ctrl up)
    // from being sent, as if the server had refused it.
    std::function<bool(std::size_t index)> drop_event;
};

// Resolves the Control and V keycodes, then sends Control down, V down, V up, Control up as
// one batch. When not all four were taken it fails with kPasteFailed, after releasing a key
// that went down but whose release did not, so no modifier stays held. When our text is on
// the clipboard, the next clipboard write waits until the application in front has asked for
// it (shell/clipboard_service.h). Any thread.
Status simulate_paste(const PasteOptions& options = {});

}  // namespace mx
