#include "lib/window_commands.h"

namespace mx {

void show_recorder() {}
void hide_recorder() {}
void resize_recorder(double) {}
std::string get_platform_key() { return "linux-x86_64"; }
std::string get_frontmost_app() { return "Unknown"; }
void open_microphone_settings() {}
void open_accessibility_settings() {}
std::optional<LogicalPoint> recorder_position(std::int32_t, std::int32_t,
                                              const std::vector<MonitorInfo>&,
                                              std::optional<MonitorInfo>) {
    return std::nullopt;
}

}  // namespace mx
