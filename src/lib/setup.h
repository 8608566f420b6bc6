// The setup hook: runs on the main thread once both windows exist.
#pragma once

#include <string>

#include "common/result.h"

namespace mx {

Status setup();

// `AppError { message: "…" }`: how a command's error is written in a log line.
std::string app_error_debug(const std::string& message);

// The settings window hides on a close request instead of closing (main thread).
void hide_settings_on_close();

}  // namespace mx
