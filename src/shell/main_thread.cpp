/*
 * Moves work from any thread onto the GLib main loop: post_to_main appends to a mutex-guarded FIFO
 * and, if no drain is pending, adds one idle source that runs the tasks in order until the queue
 * is empty.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace mx::shell {
namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;
std::thread::id g_main_id;

gboolean drain(gpointer) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            if (g_queue.empty()) {
                // Cleared under the same lock posters check, so any later post schedules a new
                // drain.
                g_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            // The task is moved out and run after the lock is released, so a task can post more
            // work without deadlocking.
            fn = std::move(g_queue.front());
            g_queue.pop_front();
        }
        run_logged(fn, "main-thread task");
    }
}

}  // namespace

void run_logged(const std::function<void()>& fn, const char* what) {
    try {
        fn();
    } catch (const std::exception& e) {
        log_line(std::string(what) + " failed: " + e.what());
    } catch (...) {
        log_line(std::string(what) + " failed");
    }
}

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_queue.push_back(std::move(fn));
    if (!g_scheduled) {
        g_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

}  // namespace mx::shell
