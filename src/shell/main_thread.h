// The GTK main thread and the one FIFO queue through which every other thread hands it work.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace mx::shell {

// Marks the calling thread as the GTK main thread (done once by the shell at start).
void mark_main_thread();
bool on_main_thread();

// Runs `fn`; an exception it throws is logged with `what` and goes no further.
void run_logged(const std::function<void()>& fn, const char* what);

// Runs `fn` on the main thread after everything posted before it. Safe from any thread.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result (directly when already there).
template <class F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    post_to_main([task] { (*task)(); });
    return fut.get();
}

}  // namespace mx::shell
