// Turning the default GLib main context from a test's own thread, so GTK windows, D-Bus calls
// and the shell's callbacks make progress while the test waits for something.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace mx::test {

// Turns the loop until `done` or the time-out; returns done().
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
}

// Turns the loop until `done` or the time-out, looking at `done` after each event the loop
// dispatches and sleeping in between: for what comes as an event to this process (GTK's window
// and focus state, a root window property GDK watches).
inline bool wait_on_loop(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = kWindowWaitLimit) {
    bool late = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(timeout.count()),
        [](gpointer late) {
            *static_cast<bool*>(late) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return done();
}

}  // namespace mx::test
