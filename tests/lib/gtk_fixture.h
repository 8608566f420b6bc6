// GTK on the test's X display, this thread as the main thread, and a recorder of the events
// and log lines the code under test emits.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/events.h"
#include "common/log.h"
#include "main_loop.h"
#include "shell/main_thread.h"

namespace mx::test {

// Collects the events and log lines the code under test emits. Both sinks lock m before every
// append.
struct Recorder {
    std::mutex m;
    std::vector<std::string> events, lines;
    // Hands over the events gathered so far and empties the list, so each call sees only what came
    // after the previous one.
    std::vector<std::string> take_events() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(events, {});
    }
    // Log lines are never cleared, so this also finds lines logged by earlier tests.
    bool has_line(const std::string& l) {
        std::lock_guard<std::mutex> g(m);
        for (auto& x : lines)
            if (x == l) return true;
        return false;
    }
};

// The log sink captures nothing and finds the recorder through this pointer.
inline Recorder*& recorder_ptr() {
    static Recorder* r = nullptr;
    return r;
}

inline Recorder& start_gtk() {
    // Runs once per process; later calls return the same recorder.
    static Recorder* r = [] {
        gdk_set_allowed_backends("x11");
        // Without a usable X display the process aborts.
        if (!gtk_init_check(nullptr, nullptr)) std::abort();
        shell::mark_main_thread();
        auto* rec = new Recorder;
        set_event_sink([rec](const std::string& target, const std::string& event,
                             const ordered_json& payload) {
            std::lock_guard<std::mutex> g(rec->m);
            // An empty target gives the bare event name, such as hotkeys:changed; a payload that
            // isn't null follows as JSON after a space.
            std::string e = target.empty() ? event : target + ">" + event;
            if (!payload.is_null()) e += " " + payload.dump();
            rec->events.push_back(e);
        });
        // Set before the log sink is installed, so the sink never reads a null pointer.
        recorder_ptr() = rec;
        set_log_sink([](std::string_view line) {
            Recorder* x = recorder_ptr();
            std::lock_guard<std::mutex> g(x->m);
            x->lines.emplace_back(line);
        });
        return rec;
    }();
    return *r;
}

}  // namespace mx::test
