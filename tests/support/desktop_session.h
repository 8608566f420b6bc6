// The parts of a person's desktop a test can add to its own X server: a window manager
// (openbox), a compositing manager (xcompmgr), the keyboard, and what the screen shows.
// Each uses $DISPLAY as it is when called.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace mx::test {

// A desktop program started by a test, ended (by its process id) with the object.
class DesktopProgram {
  public:
    explicit DesktopProgram(const std::vector<std::string>& argv);
    ~DesktopProgram();
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;
    pid_t pid() const { return pid_; }
    // Whether it is still running (one that ended by itself is waited for).
    bool running();
    // Ends it now and waits for it.
    void stop();

  private:
    pid_t pid_ = -1;
};

// openbox, once it manages windows; nullptr when it did not come up in time. With a
// configuration file (rc.xml), its bindings in place of the default ones.
std::unique_ptr<DesktopProgram> start_window_manager(const std::string& config = {});

// Another window manager, started by `argv`, once it manages windows; nullptr when it did not
// come up in time.
std::unique_ptr<DesktopProgram> start_window_manager(const std::vector<std::string>& argv);

// xcompmgr, once the screen counts as composited; nullptr when it did not in time.
std::unique_ptr<DesktopProgram> start_compositor();
// Ends it and waits until the screen no longer counts as composited.
bool stop_compositor(std::unique_ptr<DesktopProgram>& compositor);

// Waits until the window manager has dealt with everything asked of it before the call
// (maps, focus requests): it answers a request of ours, and it takes them in order.
bool window_manager_caught_up(std::chrono::milliseconds timeout = kWindowWaitLimit);

// Waits until the program that made the window `id` has handled an X event sent now, so
// whatever it asked of the X server before (a window shown, say) has been done: it answers
// the window manager's ping (_NET_WM_PING), as GTK programs do.
bool program_caught_up(unsigned long id, std::chrono::milliseconds timeout = kWindowWaitLimit);

// The window manager's active window (_NET_ACTIVE_WINDOW), 0 when none.
unsigned long active_window();

// Presses and releases each key in turn through XTest, as a person types (keysyms).
void type_keys(const std::vector<unsigned long>& keysyms);

// Moves the pointer to the screen point and clicks its first button there through XTest.
void click_at(int x, int y);

// Presses a chord as a person does: each key down in turn, the last held for `hold`, then all
// up in reverse order (XTest, keysyms). Answers when the last key went down (sent to the
// server), or none without a display: what a timing from the press needs, which keyboard.h's
// presses through xdotool cannot tell.
std::optional<std::chrono::steady_clock::time_point> press_chord(
    const std::vector<unsigned long>& keysyms, std::chrono::milliseconds hold);

// The colour of one pixel of the screen as shown (0xRRGGBB).
unsigned long screen_pixel(int x, int y);

}  // namespace mx::test
