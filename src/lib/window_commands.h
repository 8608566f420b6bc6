// Window and system commands the pages call: the recorder overlay's placement, size and
// visibility, the platform key, the title of the window in front, and the desktop's settings
// pages. None of them fails; each is safe from any thread (GTK work hops to the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mx {

void show_recorder();
void hide_recorder();
// Keeps the left and bottom edges; the overlay grows or shrinks upward.
void resize_recorder(double height);

// "linux-x86_64"
std::string get_platform_key();
// The active window's title (EWMH), or "Unknown" when there is none.
std::string get_frontmost_app();

void open_microphone_settings();
void open_accessibility_settings();

// A monitor in physical pixels of the virtual screen.
struct MonitorInfo {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1.0;  // physical pixels per logical (the overlay page's) pixel
};

struct LogicalPoint {
    double x = 0, y = 0;
    double scale = 1.0;  // of the chosen monitor: physical pixels per logical pixel
};

// Where show_recorder puts the overlay's top-left corner (logical pixels), or none when no
// monitor can be chosen: the one holding the cursor, else the primary, else the first.
std::optional<LogicalPoint> recorder_position(std::int32_t cursor_x, std::int32_t cursor_y,
                                              const std::vector<MonitorInfo>& monitors,
                                              std::optional<MonitorInfo> primary);

}  // namespace mx
