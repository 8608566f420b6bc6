#include "shell/command_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/main_thread.h"

namespace mx::shell {
namespace {

struct CommandQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool started = false;

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return !jobs.empty(); });
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            run_logged(job, "command");
        }
    }
};

// Never destroyed: the thread lives until the process ends.
CommandQueue& queue() {
    static auto* q = new CommandQueue;
    return *q;
}

}  // namespace

void post_command(std::function<void()> job) {
    auto& q = queue();
    std::lock_guard<std::mutex> g(q.m);
    q.jobs.push_back(std::move(job));
    if (!q.started) {
        q.started = true;
        std::thread([&q] { q.loop(); }).detach();
    }
    q.cv.notify_one();
}

}  // namespace mx::shell
