#include "shell/command_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/main_thread.h"

namespace mx::shell {
namespace {

struct Lane {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;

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

struct Lanes {
    std::mutex m;
    std::map<std::string, std::unique_ptr<Lane>, std::less<>> by_name;
};

// Never destroyed: the lanes' threads live until the process ends.
Lanes& lanes() {
    static auto* l = new Lanes;
    return *l;
}

Lane& lane_named(std::string_view name) {
    auto& all = lanes();
    std::lock_guard<std::mutex> g(all.m);
    auto it = all.by_name.find(name);
    if (it != all.by_name.end()) return *it->second;
    auto& lane = *all.by_name.emplace(std::string(name), std::make_unique<Lane>()).first->second;
    std::thread t([&lane] { lane.loop(); });
    // Thread names are at most 15 bytes; they only help reading a debugger's thread list.
    pthread_setname_np(t.native_handle(), std::string(name.substr(0, 15)).c_str());
    t.detach();
    return lane;
}

}  // namespace

void post_command(std::string_view lane, std::function<void()> job) {
    Lane& l = lane_named(lane);
    {
        std::lock_guard<std::mutex> g(l.m);
        l.jobs.push_back(std::move(job));
    }
    l.cv.notify_one();
}

}  // namespace mx::shell
